import type { PatchProgress, ProgressStatus } from '../ipc/types';

type Params = Record<string, string>;

export const INITIAL_PROGRESS: PatchProgress = Object.freeze({
  status: 'idle',
  progress_pct: 0,
  downloaded_bytes: 0,
  total_bytes: 0,
  current_file: '',
  message: '',
  phase_key: 'initializing',
}) as PatchProgress;

const blank = (status: ProgressStatus, progress_pct: number): PatchProgress => ({
  status,
  progress_pct,
  downloaded_bytes: 0,
  total_bytes: 0,
  current_file: '',
  message: '',
});

export function idleRecord(phaseKey: string, params?: Params): PatchProgress {
  return { ...blank('idle', 0), phase_key: phaseKey, ...(params ? { params } : {}) };
}

export function readyRecord(phaseKey: string, params?: Params): PatchProgress {
  return { ...blank('ready', 100), phase_key: phaseKey, ...(params ? { params } : {}) };
}

export function errorRecord(errorCode: string, params?: Params): PatchProgress {
  return { ...blank('error', 0), error_code: errorCode, ...(params ? { params } : {}) };
}

/** A refusal that asks the player to wait (maintenance, a rate limit): idle, with the code to explain it. */
export function noticeRecord(errorCode: string, params?: Params): PatchProgress {
  return { ...blank('idle', 0), error_code: errorCode, ...(params ? { params } : {}) };
}

export function checkingRecord(phaseKey: string): PatchProgress {
  return { ...blank('checking', 0), phase_key: phaseKey };
}

export function runningRecord(phaseKey: string): PatchProgress {
  return { ...blank('running', 0), phase_key: phaseKey };
}

const BUSY_STATUSES: readonly ProgressStatus[] = ['checking', 'downloading', 'verifying', 'extracting'];

export function isBusyStatus(status: ProgressStatus): boolean {
  return BUSY_STATUSES.includes(status);
}

/** The percentage shown by the bar and the title: rounded and held between 0 and 100. */
export function clampPercent(value: unknown): number {
  const number = typeof value === 'number' && Number.isFinite(value) ? value : 0;
  return Math.min(100, Math.max(0, Math.round(number)));
}

/** "[42%] Talvex Launcher" while files move, the plain name otherwise. */
export function windowTitleFor(progress: PatchProgress): string {
  if (progress.status === 'downloading' || progress.status === 'verifying' || progress.status === 'extracting') {
    return `[${clampPercent(progress.progress_pct)}%] Talvex Launcher`;
  }
  return 'Talvex Launcher';
}
