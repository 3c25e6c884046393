import type { Catalog } from '../i18n/catalog';
import type { PatchProgress } from '../ipc/types';
import { clampPercent } from './progress';

const MEBIBYTE = 1048576;

/** "12.3 MB" with one decimal; zero or invalid sizes give "0.0 MB". */
export function formatMegabytes(bytes: unknown): string {
  const value = typeof bytes === 'number' && Number.isFinite(bytes) && bytes > 0 ? bytes / MEBIBYTE : 0;
  return `${value.toFixed(1)} MB`;
}

export function formatSpeed(bytesPerSecond: number): string {
  const value = Number.isFinite(bytesPerSecond) && bytesPerSecond > 0 ? bytesPerSecond / MEBIBYTE : 0;
  return `${value.toFixed(1)} MB/s`;
}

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
function downloadFigures(progress: PatchProgress, speedText: string, percent: number): string {
  const params = progress.params ?? {};
  if (params.downloadedMb !== undefined) return speedText;
  if (params.percent !== undefined) return '';
  return `${formatMegabytes(progress.downloaded_bytes)} / ${formatMegabytes(progress.total_bytes)} · ${speedText} · ${percent}%`;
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
  const speedText = formatSpeed(bytesPerSecond);
  const t = catalog.deck.telemetry;
  let valueText: string;
  if (selfUpdatePercent !== null) valueText = `${percent}%`;
  else if (status === 'downloading' && knownTotal) valueText = downloadFigures(progress, speedText, percent);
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
