import type { Catalog } from '../i18n/catalog';
import type { PatchProgress } from '../ipc/types';
import { formatMegabytes, formatSpeed } from '../i18n/format';
import { pad2 } from '../lib/text';
import { clampPercent } from './progress';

const MIN_SAMPLE_SECONDS = 0.25;

/** Seconds left at the current speed (at least 1), or null when it cannot be told. */
export function remainingSeconds(progress: PatchProgress, bytesPerSecond: number): number | null {
  const left = progress.total_bytes - progress.downloaded_bytes;
  if (!(bytesPerSecond > 0) || !(left > 0)) return null;
  return Math.max(1, Math.ceil(left / bytesPerSecond));
}

export function formatRemaining(seconds: number | null): string {
  if (seconds === null) return '--';
  const minutes = Math.floor(seconds / 60);
  const hours = Math.floor(minutes / 60);
  return hours > 0 ? `${hours}:${pad2(minutes % 60)}:${pad2(seconds % 60)}` : `${minutes}:${pad2(seconds % 60)}`;
}

/**
 * Download speed from successive progress records: samples at least 0.25 s apart, smoothed as
 * 0.7 × previous + 0.3 × new, reset when the run is over.
 */
export class SpeedMeter {
  private sample: { at: number; bytes: number } | null = null;
  private speed = 0;
  private measured = false;

  get bytesPerSecond(): number {
    return this.speed;
  }

  /** Takes a record seen at `atMs` and answers the smoothed speed in bytes per second. */
  update(progress: PatchProgress, atMs: number): number {
    if (progress.status === 'ready' || progress.status === 'idle' || progress.status === 'error') {
      this.reset();
      return this.speed;
    }
    const bytes = Number.isFinite(progress.downloaded_bytes) ? progress.downloaded_bytes : 0;
    if (this.sample === null || bytes < this.sample.bytes) {
      // First record, or a new file started counting from zero: only a new baseline.
      this.sample = { at: atMs, bytes };
      return this.speed;
    }
    const seconds = (atMs - this.sample.at) / 1000;
    if (seconds < MIN_SAMPLE_SECONDS) return this.speed;
    const current = (bytes - this.sample.bytes) / seconds;
    this.speed = this.measured ? 0.7 * this.speed + 0.3 * current : current;
    this.measured = true;
    this.sample = { at: atMs, bytes };
    return this.speed;
  }

  reset(): void {
    this.sample = null;
    this.speed = 0;
    this.measured = false;
  }
}

export interface TelemetryView {
  percent: number;
  indeterminate: boolean;
  verified: boolean;
  danger: boolean;
  pulsing: boolean;
  valueText: string;
  speedText: string;
  remainingText: string;
}

/**
 * The figures under the bar while a download runs, each shown once: when the status line's own
 * text already carries the sizes and the percentage, only the speed is added; for a count of
 * files (the sprite step) there is nothing left to add.
 */
function downloadFigures(progress: PatchProgress, speedText: string, percent: number, locale: string): string {
  const params = progress.params ?? {};
  if (params.downloadedMb !== undefined || params.resumedMb !== undefined) return speedText;
  if (params.percent !== undefined) return '';
  return `${formatMegabytes(progress.downloaded_bytes, locale)} / ${formatMegabytes(progress.total_bytes, locale)} · ${speedText} · ${percent}%`;
}

export function telemetryView(
  progress: PatchProgress,
  bytesPerSecond: number,
  catalog: Catalog,
  selfUpdatePercent: number | null,
): TelemetryView {
  const percent = clampPercent(selfUpdatePercent ?? progress.progress_pct);
  const { status } = progress;
  const knownTotal = progress.total_bytes > 0;
  const indeterminate =
    selfUpdatePercent === null &&
    (status === 'checking' || status === 'verifying' || status === 'extracting' || (status === 'downloading' && !knownTotal));
  // Verified means checked against the manifest: a ready installation, or a download at its end.
  // Idle claims nothing (at a first start nothing is installed, so nothing was verified).
  const verified = status === 'ready' || (status === 'downloading' && percent === 100);
  const locale = catalog.meta.code;
  const speedText = formatSpeed(bytesPerSecond, locale);
  const t = catalog.deck.telemetry;
  let valueText: string;
  if (selfUpdatePercent !== null) valueText = `${percent}%`;
  else if (status === 'downloading' && knownTotal) valueText = downloadFigures(progress, speedText, percent, locale);
  else if (status === 'verifying') valueText = t.verifyingHash;
  else if (verified) valueText = `✓ ${t.hashVerified.replace(/^\s*✓\s*/, '')}`;
  else if (status === 'idle' || status === 'running' || status === 'error') valueText = '';
  else valueText = `${percent}%`;
  return {
    percent,
    indeterminate,
    verified,
    danger: status === 'error',
    pulsing: selfUpdatePercent === null && status === 'verifying',
    valueText,
    speedText,
    remainingText: formatRemaining(remainingSeconds(progress, bytesPerSecond)),
  };
}

/** The quarter of a download reached so far (25, 50 or 75), 0 outside a download with a known size. */
export function announcedQuarter(progress: PatchProgress): number {
  if (progress.status !== 'downloading' || !(progress.total_bytes > 0)) return 0;
  const pct = Number.isFinite(progress.progress_pct) ? Math.min(100, Math.max(0, progress.progress_pct)) : 0;
  const quarter = Math.floor(pct / 25) * 25;
  return quarter === 100 ? 75 : quarter;
}

/**
 * What a screen reader is told for a record: during a download the status and the quarter reached
 * (not the figures, which change all the time), otherwise the status line.
 */
export function announcementText(progress: PatchProgress, statusText: string, catalog: Catalog): string {
  const quarter = announcedQuarter(progress);
  return quarter > 0 ? `${catalog.deck.status.downloading} ${quarter}%` : statusText;
}
