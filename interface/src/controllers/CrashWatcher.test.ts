import { afterEach, describe, expect, it } from 'vitest';
import { setLogSink } from '../lib/diagnostics';
import { LauncherIpc } from '../ipc/launcherIpc';
import { deferred, ScriptedTransport } from '../testing/scriptedTransport';
import { CrashWatcher } from './CrashWatcher';

afterEach(() => setLogSink(null));

describe('CrashWatcher', () => {
  it('keeps a live crash shown over a pending report that arrives later', async () => {
    const pending = deferred<unknown>();
    const transport = new ScriptedTransport({ consume_pending_crash_report: () => pending.promise });
    const watcher = new CrashWatcher(new LauncherIpc(transport), () => undefined);
    const started = watcher.start();
    transport.emit('client_crashed', { crash_id: 'live-1', kind: 'native_crash' });
    pending.resolve({ crash_id: 'old-1', kind: 'panic' });
    await started;
    expect(watcher.getState().activeCrash?.crash_id).toBe('live-1');
  });

  it('shows a pending report when nothing else is shown, and logs a failed pickup', async () => {
    const lines: string[] = [];
    setLogSink((_l, line) => lines.push(line));
    const transport = new ScriptedTransport({ consume_pending_crash_report: () => ({ crash_id: 'old-1', kind: 'missing_assets' }) });
    const watcher = new CrashWatcher(new LauncherIpc(transport), () => undefined);
    await watcher.start();
    expect(watcher.getState().activeCrash).toMatchObject({ crash_id: 'old-1', kind: 'missing_assets' });
    watcher.dismissCrash();
    expect(watcher.getState().activeCrash).toBeNull();

    const failing = new CrashWatcher(new LauncherIpc(new ScriptedTransport({ consume_pending_crash_report: () => Promise.reject(new Error('x')) })), () => undefined);
    await failing.start();
    expect(lines).toEqual(['[Talvex Launcher][WARN][crash] consume_pending_crash_failed']);
  });

  it('copies the text report and reports false when the clipboard refuses', async () => {
    const written: string[] = [];
    let refuse = false;
    const transport = new ScriptedTransport({ consume_pending_crash_report: () => ({ crash_id: 'c-9', message: 'boom --password=pw' }) });
    const clipboard = { writeText: async (text: string) => (refuse ? Promise.reject(new Error('denied')) : void written.push(text)) };
    const watcher = new CrashWatcher(new LauncherIpc(transport), () => clipboard);
    setLogSink(() => undefined);
    expect(await watcher.copyReportToClipboard('0.16.5')).toBe(false);
    await watcher.start();
    expect(await watcher.copyReportToClipboard('0.16.5')).toBe(true);
    expect(written[0]).toContain('- **Crash ID:** `c-9`');
    expect(written[0]).toContain('boom --password=<REDACTED>');
    refuse = true;
    expect(await watcher.copyReportToClipboard('0.16.5')).toBe(false);
  });
});
