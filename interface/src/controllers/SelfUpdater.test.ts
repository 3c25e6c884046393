import { afterEach, describe, expect, it } from 'vitest';
import { setLogSink } from '../lib/diagnostics';
import { LauncherIpc } from '../ipc/launcherIpc';
import { PreferencesStore } from '../storage/PreferencesStore';
import { deferred, flush, memoryStorage, ScriptedTransport } from '../testing/scriptedTransport';
import { SelfUpdater } from './SelfUpdater';

const RECORD_KEY = '__talvex_launcher_last_update_attempt';

function setup(initial: Record<string, string> = {}) {
  const logs: [string, unknown][] = [];
  setLogSink((_l, line, context) => logs.push([line, context]));
  const storage = memoryStorage(initial);
  const transport = new ScriptedTransport({ 'platform.restart': () => null });
  const updater = new SelfUpdater(new LauncherIpc(transport), new PreferencesStore(() => storage), () => 1700000000000);
  return { storage, transport, updater, logs };
}

afterEach(() => setLogSink(null));

describe('SelfUpdater', () => {
  it('removes the attempt record when no update is offered', async () => {
    const { storage, transport, updater } = setup({ [RECORD_KEY]: '{"version":"0.16.6","timestamp":1,"attempts":1}' });
    transport.on('platform.updater_check', () => null);
    await updater.run();
    expect(storage.getItem(RECORD_KEY)).toBeNull();
    expect(transport.callsOf('platform.updater_download_and_install')).toEqual([]);
  });

  it('does not update again into a version it already restarted into', async () => {
    const { transport, updater, logs } = setup({ [RECORD_KEY]: '{"version":"0.17.0","timestamp":1,"attempts":1}' });
    transport.on('platform.updater_check', () => ({ version: '0.17.0', currentVersion: '0.16.5' }));
    await updater.run();
    expect(transport.callsOf('platform.updater_download_and_install')).toEqual([]);
    expect(updater.getState().isUpdating).toBe(false);
    expect(logs[0][0]).toBe('[Talvex Launcher][WARN][self_update] restart_loop_prevented');
    expect(logs[0][1]).toMatchObject({
      reason: 'Target version 0.17.0 was already installed and relaunched, but binary did not report the updated version. Skipping auto-update to prevent infinite restart loop.',
    });
  });

  it('leaves an update of a package-managed launcher to the package manager', async () => {
    const { storage, transport, updater } = setup();
    transport.on('platform.updater_check', () => ({ version: '0.17.0', handle: 3, packageManaged: true }));
    await updater.run();
    expect(updater.getState()).toMatchObject({ isUpdating: false, packageManagerVersion: '0.17.0' });
    expect(transport.callsOf('platform.updater_download_and_install')).toEqual([]);
    expect(transport.callsOf('platform.restart')).toEqual([]);
    expect(storage.getItem(RECORD_KEY)).toBeNull();
  });

  it('downloads with progress, records the attempt and restarts', async () => {
    const { storage, transport, updater } = setup({ [RECORD_KEY]: '{"version":"0.16.9","timestamp":1,"attempts":1}' });
    const finish = deferred<null>();
    const percents: (number | null)[] = [];
    updater.subscribe(() => percents.push(updater.getState().percent));
    transport.on('platform.updater_check', () => ({ version: '0.17.0', handle: 'h1' }));
    transport.on('platform.updater_download_and_install', () => {
      transport.emit('platform.updater_progress', { event: 'Started', contentLength: 400 });
      transport.emit('platform.updater_progress', { event: 'Progress', chunkLength: 100 });
      transport.emit('platform.updater_progress', { event: 'Progress', chunkLength: 150 });
      return finish.promise;
    });
    const run = updater.run();
    await flush();
    expect(updater.getState()).toMatchObject({ isUpdating: true, targetVersion: '0.17.0', percent: 63, installed: false });
    expect(storage.getItem(RECORD_KEY)).toBeNull();
    transport.emit('platform.updater_progress', { event: 'Finished' });
    expect(updater.getState().installed).toBe(true);
    finish.resolve(null);
    await run;
    expect(percents).toContain(25);
    expect(JSON.parse(storage.getItem(RECORD_KEY)!)).toEqual({ version: '0.17.0', timestamp: 1700000000000, attempts: 1 });
    expect(transport.callsOf('platform.restart')).toHaveLength(1);
  });

  it('logs a failure and leaves the launcher usable', async () => {
    const { transport, updater, logs } = setup();
    transport.on('platform.updater_check', () => ({ version: '0.17.0' }));
    transport.on('platform.updater_download_and_install', () => Promise.reject(new Error('signature mismatch')));
    await updater.run();
    expect(updater.getState()).toEqual({ isUpdating: false, targetVersion: null, installed: false, percent: null, packageManagerVersion: null });
    expect(logs.map((l) => l[0])).toEqual(['[Talvex Launcher][WARN][self_update] self_update_check_failed']);
    expect(transport.callsOf('platform.restart')).toEqual([]);
  });
});
