import type { PatchProgress } from '../ipc/types';

/** The speed is what arrived over this last stretch of time. */
export const SPEED_WINDOW_MS = 5000;
/** No time left is told before the current download has been measured this long. */
export const MIN_MEASURED_MS = 3000;

interface Sample {
  at: number;
  bytes: number;
}

/**
 * Download speed from successive progress records: the bytes that arrived over the last 5 s. Each
 * download starts its own measurement, so the bytes a resumed download already had on disk never
 * count as speed.
 */
export class SpeedMeter {
  private samples: Sample[] = [];
  private startedAt = 0;
  private download = '';
  private speed = 0;

  get bytesPerSecond(): number {
    return this.speed;
  }

  /** Takes a record seen at `atMs` and answers the speed in bytes per second. */
  update(progress: PatchProgress, atMs: number): number {
    if (progress.status !== 'downloading') {
      this.reset();
      return this.speed;
    }
    const bytes = Number.isFinite(progress.downloaded_bytes) ? progress.downloaded_bytes : 0;
    const download = `${progress.current_file}\u0000${progress.total_bytes}`;
    const last = this.samples[this.samples.length - 1];
    const startsOver =
      last === undefined ||
      download !== this.download ||
      bytes < last.bytes ||
      progress.phase_key === 'downloading_file' ||
      progress.phase_key === 'resuming_download';
    if (startsOver) {
      this.samples = [{ at: atMs, bytes }];
      this.startedAt = atMs;
      this.download = download;
      this.speed = 0;
      return this.speed;
    }
    this.samples.push({ at: atMs, bytes });
    // The oldest sample kept is the last one at or before the window's start.
    while (this.samples.length > 2 && this.samples[1].at <= atMs - SPEED_WINDOW_MS) this.samples.shift();
    const first = this.samples[0];
    if (atMs > first.at) this.speed = ((bytes - first.bytes) * 1000) / (atMs - first.at);
    return this.speed;
  }

  /** Seconds left of the download at the current speed (at least 1); null until 3 s were measured. */
  remainingSeconds(progress: PatchProgress): number | null {
    const last = this.samples[this.samples.length - 1];
    if (last === undefined || last.at - this.startedAt < MIN_MEASURED_MS || !(this.speed > 0)) return null;
    const left = progress.total_bytes - progress.downloaded_bytes;
    return left > 0 ? Math.max(1, Math.ceil(left / this.speed)) : null;
  }

  reset(): void {
    this.samples = [];
    this.download = '';
    this.speed = 0;
  }
}

export interface TimeLeftTexts {
  lessThanMinute: string;
  minutes: string;
  hoursMinutes: string;
}

/** "about 2 min left", or nothing when it cannot be told yet. */
export function timeLeftText(seconds: number | null, texts: TimeLeftTexts): string {
  if (seconds === null) return '';
  if (seconds < 60) return texts.lessThanMinute;
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return texts.minutes.replace('{minutes}', String(minutes));
  return texts.hoursMinutes.replace('{hours}', String(Math.floor(minutes / 60))).replace('{minutes}', String(minutes % 60));
}
