import { describe, expect, it } from 'vitest';
import { getCatalog } from '../i18n/catalog';
import type { PatchProgress } from '../ipc/types';
import { INITIAL_PROGRESS } from './progress';
import { SpeedMeter, timeLeftText } from './downloadRate';

const MB = 1048576;
const record = (downloaded: number, patch: Partial<PatchProgress> = {}): PatchProgress => ({
  ...INITIAL_PROGRESS,
  status: 'downloading',
  phase_key: 'downloading_package_progress',
  current_file: 'game.zip',
  downloaded_bytes: downloaded,
  total_bytes: 100 * MB,
  ...patch,
});

describe('SpeedMeter', () => {
  it('averages what arrived over the last 5 s only', () => {
    const meter = new SpeedMeter();
    meter.update(record(0, { phase_key: 'downloading_file' }), 0);
    // 10 MB/s for 5 s, then 2 MB/s: after 5 s more only the slow stretch counts.
    for (let s = 1; s <= 5; s++) meter.update(record(s * 10 * MB), s * 1000);
    expect(meter.bytesPerSecond).toBeCloseTo(10 * MB);
    for (let s = 6; s <= 10; s++) meter.update(record(50 * MB + (s - 5) * 2 * MB), s * 1000);
    expect(meter.bytesPerSecond).toBeCloseTo(2 * MB);
  });

  it('does not count the bytes a resumed download had on disk', () => {
    const meter = new SpeedMeter();
    meter.update({ ...INITIAL_PROGRESS, status: 'checking' }, 0);
    expect(meter.update(record(60 * MB, { phase_key: 'resuming_download' }), 100)).toBe(0);
    expect(meter.update(record(61 * MB), 1100)).toBeCloseTo(1 * MB);
  });

  it('starts over for another file, a counter that goes back, and ends outside downloads', () => {
    const meter = new SpeedMeter();
    meter.update(record(0), 0);
    meter.update(record(8 * MB), 1000);
    expect(meter.update(record(1 * MB, { current_file: 'minimap.zip' }), 1500)).toBe(0);
    expect(meter.update(record(3 * MB, { current_file: 'minimap.zip' }), 2500)).toBeCloseTo(2 * MB);
    expect(meter.update(record(0, { current_file: 'minimap.zip' }), 3000)).toBe(0);
    expect(meter.update({ ...INITIAL_PROGRESS, status: 'verifying' }, 3500)).toBe(0);
  });

  it('tells the time left only after 3 s of the download were measured', () => {
    const meter = new SpeedMeter();
    meter.update(record(0, { phase_key: 'downloading_file' }), 0);
    meter.update(record(10 * MB), 2000);
    expect(meter.remainingSeconds(record(10 * MB))).toBeNull();
    meter.update(record(15 * MB), 3000);
    expect(meter.remainingSeconds(record(15 * MB))).toBe(17); // 85 MB at 5 MB/s
    meter.update(record(100 * MB), 4000);
    expect(meter.remainingSeconds(record(100 * MB))).toBeNull();
  });
});

describe('timeLeftText', () => {
  const texts = getCatalog('en-US').playerControls.timeLeft;
  it.each<[number | null, string]>([
    [null, ''],
    [42, 'less than a minute left'],
    [130, 'about 2 min left'],
    [3725, 'about 1 h 2 min left'],
  ])('%s s reads %j', (seconds, text) => {
    expect(timeLeftText(seconds, texts)).toBe(text);
  });
});
