import { afterEach, describe, expect, it, vi } from 'vitest';
import { buildEnvironmentConfig } from '../config/environment';
import { buildSettings } from '../config/settings';
import { setLogSink } from '../lib/diagnostics';
import { ScriptedTransport } from '../testing/scriptedTransport';
import { LauncherIpc } from './launcherIpc';

afterEach(() => {
  setLogSink(null);
  vi.useRealTimers();
});

describe('LauncherIpc', () => {
  it('sends the argument keys of each command, absent values as null', async () => {
    const t = new ScriptedTransport({
      get_default_install_dir: () => '/games/live',
      is_game_ready: () => true,
      start_game_update: () => true,
      launch_game: () => null,
      write_client_preferences: () => ({ fullscreen: false, vsync: false, locale: 'en-US', exists: true }),
      open_install_directory: () => null,
      auth_start_login: () => ({ authenticated: false, persistedInKeyring: false }),
    });
    const ipc = new LauncherIpc(t, (channel) => buildEnvironmentConfig(channel, { ...buildSettings, API_TEST_URL: 'https://api.test/realms/test/' }));
    await ipc.getDefaultInstallDir(null);
    await ipc.isGameReady('');
    await ipc.startGameUpdate('https://cdn/live/manifest.json', '/g');
    await ipc.launchGame({ installDir: '/g', args: ['--api', 'x'], channel: 'test' });
    await ipc.writeClientPreferences({ locale: 'en-US' }, null);
    await ipc.openInstallDirectory(null, 'live');
    await ipc.startOidcLogin(null, 'https://api', 'es-ES');
    expect(t.calls).toEqual([
      { cmd: 'get_default_install_dir', args: { channel: null } },
      { cmd: 'is_game_ready', args: { installDir: null } },
      { cmd: 'start_game_update', args: { manifestUrl: 'https://cdn/live/manifest.json', installDir: '/g', forceRepair: false, bandwidthLimitBytesPerSecond: null } },
      { cmd: 'launch_game', args: { installDir: '/g', args: ['--api', 'x'], channel: 'test', safeMode: false, realm: 'test', apiUrl: 'https://api.test' } },
      { cmd: 'write_client_preferences', args: { preferences: { fullscreen: null, vsync: null, locale: 'en-US' }, installDir: null } },
      { cmd: 'open_install_directory', args: { installDir: null, channel: 'live' } },
      { cmd: 'auth_start_login', args: { issuerUrl: null, apiResource: 'https://api', locale: 'es-ES' } },
    ]);
  });

  it.each([
    ['a failing call', () => Promise.reject(new Error('no such command'))],
    ['an empty answer', () => '   '],
    ['a non-text answer', () => 5],
  ])('falls back to the built-in launcher version on %s', async (_name, handler) => {
    const ipc = new LauncherIpc(new ScriptedTransport({ 'platform.app_version': handler }));
    expect(await ipc.getLauncherVersion()).toBe('0.16.5');
  });

  it('trims the reported launcher version', async () => {
    const ipc = new LauncherIpc(new ScriptedTransport({ 'platform.app_version': () => ' 0.17.1\n' }));
    expect(await ipc.getLauncherVersion()).toBe('0.17.1');
  });

  it('filters and normalises event payloads', () => {
    const t = new ScriptedTransport();
    const ipc = new LauncherIpc(t);
    const crashes: unknown[] = [];
    const urls: unknown[] = [];
    let exits = 0;
    ipc.subscribeClientCrashed((r) => crashes.push(r));
    const stopUrls = ipc.subscribeAuthLoginUrl((p) => urls.push(p.authorizationUrl));
    ipc.subscribeClientExited(() => exits++);
    t.emit('client_crashed', 'segfault');
    t.emit('client_crashed', [1, 2]);
    t.emit('client_crashed', { crash_id: ' c1 ', kind: 'MISSING_ASSETS' });
    t.emit('auth_login_url', { authorizationUrl: '' });
    t.emit('auth_login_url', { authorizationUrl: 42 });
    t.emit('auth_login_url', { authorizationUrl: 'https://idp/auth?x' });
    t.emit('client_exited', null);
    stopUrls();
    t.emit('auth_login_url', { authorizationUrl: 'https://idp/late' });
    expect(crashes).toHaveLength(1);
    expect(crashes[0]).toMatchObject({ crash_id: 'c1', kind: 'missing_assets', os: 'unknown' });
    expect(urls).toEqual(['https://idp/auth?x']);
    expect(exits).toBe(1);
  });

  it('normalises a pending crash report and answers null for anything else', async () => {
    const t = new ScriptedTransport({ consume_pending_crash_report: () => null });
    const ipc = new LauncherIpc(t);
    expect(await ipc.consumePendingCrashReport()).toBeNull();
    t.on('consume_pending_crash_report', () => ({ message: '' }));
    expect(await ipc.consumePendingCrashReport()).toMatchObject({ message: 'Unexpected client termination.', crash_id: 'unknown' });
  });

  it('closes through the window service and falls back to the launcher command', async () => {
    const t = new ScriptedTransport({ 'platform.window_close': () => Promise.reject(new Error('refused')), close_launcher: () => null });
    await new LauncherIpc(t).closeLauncher();
    expect(t.calls.map((c) => c.cmd)).toEqual(['platform.window_close', 'close_launcher']);
  });

  it('asks for notification permission before notifying and stays silent when refused', async () => {
    const answers = ['default', 'denied'];
    const t = new ScriptedTransport({ 'platform.notification_permission': () => answers.shift(), 'platform.notify': () => null });
    const ipc = new LauncherIpc(t);
    await ipc.notifyOsUpdateComplete('T', 'B');
    expect(t.callsOf('platform.notification_permission')).toEqual([{ request: false }, { request: true }]);
    expect(t.callsOf('platform.notify')).toEqual([]);
    t.on('platform.notification_permission', () => 'granted');
    await ipc.notifyOsUpdateComplete('T', 'B');
    expect(t.callsOf('platform.notify')).toEqual([{ title: 'T', body: 'B' }]);
  });

  it('logs a notification failure instead of throwing', async () => {
    const lines: string[] = [];
    setLogSink((_l, line) => lines.push(line));
    const ipc = new LauncherIpc(new ScriptedTransport({ 'platform.notification_permission': () => Promise.reject(new Error('no')) }));
    await expect(ipc.notifyOsUpdateComplete('T', 'B')).resolves.toBeUndefined();
    expect(lines).toEqual(['[Talvex Launcher][WARN][ipc] os_notification_failed']);
  });

  it('sets the document title when the window refuses', async () => {
    const lines: string[] = [];
    setLogSink((_l, line) => lines.push(line));
    const doc = { title: '' };
    vi.stubGlobal('document', doc);
    const ipc = new LauncherIpc(new ScriptedTransport({ 'platform.window_set_title': () => Promise.reject(new Error('no window')) }));
    await ipc.setWindowTitle('[5%] Talvex Launcher');
    vi.unstubAllGlobals();
    expect(doc.title).toBe('[5%] Talvex Launcher');
    expect(lines).toEqual(['[Talvex Launcher][WARN][ipc] set_window_title_failed']);
  });

  it('gives up on a command that never answers', async () => {
    vi.useFakeTimers();
    const ipc = new LauncherIpc(new ScriptedTransport({ is_game_ready: () => new Promise(() => undefined) }));
    const answer = ipc.isGameReady('/g');
    const check = expect(answer).rejects.toThrow(/timeout: is_game_ready did not answer within 20000 ms/);
    await vi.advanceTimersByTimeAsync(20000);
    await check;
  });

  it.each<[string, (ipc: LauncherIpc) => Promise<unknown>, unknown]>([
    ['a folder that is not text', (ipc) => ipc.getDefaultInstallDir('live'), { path: '/g' }],
    ['a readiness that is not a boolean', (ipc) => ipc.isGameReady('/g'), 'yes'],
    ['a version that is a number', (ipc) => ipc.getInstalledGameVersion('/g'), 1],
    ['an update result that is missing', (ipc) => ipc.startGameUpdate('https://cdn/m.json', '/g'), null],
    ['a session without its flag', (ipc) => ipc.getAuthSession(null, null), { user: null }],
    ['preferences without the exists flag', (ipc) => ipc.readClientPreferences('/g'), { fullscreen: true, vsync: false, locale: 'en-US' }],
    ['a content body that is not text', (ipc) => ipc.fetchCmsJson('https://cms/api', 3500), { docs: [] }],
  ])('refuses %s', async (_name, call, result) => {
    const ipc = new LauncherIpc(new ScriptedTransport({
      get_default_install_dir: () => result,
      is_game_ready: () => result,
      get_installed_game_version: () => result,
      start_game_update: () => result,
      auth_get_session: () => result,
      read_client_preferences: () => result,
      fetch_cms_json: () => result,
    }));
    await expect(call(ipc)).rejects.toThrow(/^malformed result of /);
  });

  it('waits for an update run as long as it lasts: its events tell how it goes', async () => {
    vi.useFakeTimers();
    const ipc = new LauncherIpc(new ScriptedTransport({ start_game_update: () => new Promise((resolve) => setTimeout(() => resolve(true), 7 * 60 * 60 * 1000)) }));
    const answer = ipc.startGameUpdate('https://cdn/m.json', '/g');
    await vi.advanceTimersByTimeAsync(7 * 60 * 60 * 1000);
    await expect(answer).resolves.toBe(true);
  });

  it('reports self-update progress only while the download runs', async () => {
    const t = new ScriptedTransport();
    const seen: unknown[] = [];
    t.on('platform.updater_download_and_install', () => {
      t.emit('platform.updater_progress', { event: 'Started', contentLength: 10 });
      t.emit('platform.updater_progress', 'garbage');
      t.emit('platform.updater_progress', { event: 'Finished' });
      return null;
    });
    const ipc = new LauncherIpc(t);
    await ipc.downloadAndInstallLauncherUpdate({ version: '1.0.0', handle: 7 }, (e) => seen.push(e));
    t.emit('platform.updater_progress', { event: 'Progress', chunkLength: 1 });
    expect(seen).toEqual([{ event: 'Started', contentLength: 10 }, { event: 'Finished' }]);
    expect(t.callsOf('platform.updater_download_and_install')).toEqual([{ handle: 7 }]);
  });
});
