import type { Catalog } from '../i18n/catalog';
import type { PatchProgress } from '../ipc/types';
import { formatMegabytes, formatSpeed } from '../i18n/format';
import { clampPercent } from './progress';

export interface TelemetryView {
  percent: number;
  indeterminate: boolean;
  verified: boolean;
  danger: boolean;
  pulsing: boolean;
  valueText: string;
  speedText: string;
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
