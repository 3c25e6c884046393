import { describe, expect, it } from 'vitest';
import { getCatalog } from '../i18n/catalog';
import type { PatchProgress } from '../ipc/types';
import { INITIAL_PROGRESS } from './progress';
import { announcedQuarter, announcementText, telemetryView } from './telemetry';

const MB = 1_000_000;
const en = getCatalog('en-US');
const downloading = (downloaded: number, total = 100 * MB, pct = (downloaded / total) * 100): PatchProgress => ({
  ...INITIAL_PROGRESS,
  status: 'downloading',
  downloaded_bytes: downloaded,
  total_bytes: total,
  progress_pct: pct,
});

describe('derived figures', () => {
  it('builds the value text per state', () => {
    expect(telemetryView(downloading(25 * MB), 2.5 * MB, en, null).valueText).toBe('25.0\u00a0MB / 100.0\u00a0MB · 2.5\u00a0MB/s · 25%');
    const verifying = telemetryView({ ...INITIAL_PROGRESS, status: 'verifying', progress_pct: 100 }, 0, en, null);
    expect(verifying).toMatchObject({ valueText: 'Verifying integrity (SHA-256)...', pulsing: true, indeterminate: true });
    const ready = telemetryView({ ...INITIAL_PROGRESS, status: 'ready', progress_pct: 100 }, 0, en, null);
    expect(ready).toMatchObject({ valueText: '✓ Integrity verified', verified: true, indeterminate: false, percent: 100 });
    expect(telemetryView(downloading(0, 0, 0), 0, en, null)).toMatchObject({ indeterminate: true, valueText: '0%' });
    expect(telemetryView(downloading(100 * MB), 0, en, null).verified).toBe(true);
    expect(telemetryView({ ...INITIAL_PROGRESS, status: 'error' }, 0, en, null).danger).toBe(true);
  });

  it.each<[string, Partial<PatchProgress>, string]>([
    ['nothing verified at a first start', { status: 'idle', phase_key: 'install_prompt' }, ''],
    ['no percentage while the game runs', { status: 'running' }, ''],
    ['no percentage beside an error', { status: 'error', error_code: 'network_error' }, ''],
    ['only the speed when the status line has the sizes', { status: 'downloading', downloaded_bytes: MB, total_bytes: 2 * MB, params: { downloadedMb: '1.0', totalMb: '2.0', percent: '50' } }, '1.5\u00a0MB/s'],
    ['nothing more when the status line counts files', { status: 'downloading', downloaded_bytes: 3, total_bytes: 9, params: { current: '3', total: '9', percent: '33' } }, ''],
  ])('claims nothing it does not know: %s', (_name, patch, valueText) => {
    expect(telemetryView({ ...INITIAL_PROGRESS, ...patch }, 1.5 * MB, en, null).valueText).toBe(valueText);
  });

  it('writes the figures in the locale of the catalog', () => {
    expect(telemetryView(downloading(25 * MB), 2.5 * MB, getCatalog('pt-BR'), null).valueText).toBe('25,0\u00a0MB / 100,0\u00a0MB · 2,5\u00a0MB/s · 25%');
  });

  it('shows the self-update percentage while the launcher updates itself', () => {
    const view = telemetryView({ ...INITIAL_PROGRESS, status: 'checking' }, 0, en, 63.4);
    expect(view).toMatchObject({ percent: 63, indeterminate: false, valueText: '63%' });
  });
});

describe('screen reader announcements', () => {
  it.each<[number, number]>([
    [0, 0],
    [24.9, 0],
    [25, 25],
    [49, 25],
    [50, 50],
    [75.2, 75],
    [99, 75],
    [100, 75],
  ])('a download at %s percent is announced at quarter %s', (pct, quarter) => {
    expect(announcedQuarter(downloading(pct * MB, 100 * MB, pct))).toBe(quarter);
  });

  it('names the quarter, not the changing figures, and nothing outside a sized download', () => {
    expect(announcementText(downloading(50 * MB), 'Downloading: 50.0 MB / 100.0 MB (50%)', en)).toBe('Downloading game files... 50%');
    expect(announcedQuarter(downloading(50 * MB, 0, 50))).toBe(0);
    expect(announcementText({ ...INITIAL_PROGRESS, status: 'verifying', progress_pct: 60 }, 'Verifying', en)).toBe('Verifying');
  });
});
