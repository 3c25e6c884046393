import { afterEach, describe, expect, it, vi } from 'vitest';
import { buildSettings } from '../config/settings';
import { setLogSink } from '../lib/diagnostics';
import { LauncherIpc } from '../ipc/launcherIpc';
import { PreferencesStore } from '../storage/PreferencesStore';
import { deferred, flush, memoryStorage, ScriptedTransport, type Handler } from '../testing/scriptedTransport';
import { getCatalog } from '../i18n/catalog';
import { PatchController, RATE_LIMIT_WAIT_MS } from './PatchController';
import { statusLineText } from './statusLine';

const settings = { ...buildSettings, CDN_URL: 'https://cdn.test/', API_LIVE_URL: 'https://api.test/realms/live', API_TEST_URL: 'https://api.test/realms/test' };

function setup(handlers: Record<string, Handler>, storage: Record<string, string> = {}) {
  const logs: string[] = [];
  setLogSink((_level, line) => logs.push(line.replace(/^\[Talvex Launcher\]/, '')));
  const transport = new ScriptedTransport({
    'platform.app_version': () => '0.16.5',
    get_default_install_dir: ({ channel }) => `/games/${channel}`,
    read_client_preferences: () => ({ fullscreen: false, vsync: false, locale: 'pt-BR', exists: false }),
    write_client_preferences: () => ({ fullscreen: false, vsync: false, locale: 'pt-BR', exists: true }),
    get_installed_game_version: () => null,
    get_remote_manifest_version: () => '1.0.0',
    ...handlers,
  });
  const backing = memoryStorage(storage);
  const prefs = new PreferencesStore(() => backing);
  const controller = new PatchController(new LauncherIpc(transport), prefs, null, settings);
  return { transport, controller, logs, prefs };
}

afterEach(() => setLogSink(null));

describe('installation refresh at start', () => {
  it('prompts for the install and shows the manifest version when nothing is installed', async () => {
    const { controller } = setup({ is_game_ready: () => false });
    controller.start();
    await flush();
    const s = controller.getState();
    expect(s).toMatchObject({ installDir: '/games/live', isGameInstalled: false, isReady: false, remoteVersion: '1.0.0', launcherVersion: '0.16.5' });
    expect(s.progress).toMatchObject({ status: 'idle', phase_key: 'install_prompt' });
  });

  it('is ready with the version when no update is needed', async () => {
    const { controller, transport } = setup({ is_game_ready: () => true, get_installed_game_version: () => '1.0.0', check_game_update_needed: () => false });
    controller.start();
    await flush();
    expect(controller.getState().progress).toMatchObject({ status: 'ready', phase_key: 'ready_to_launch_version', params: { version: '1.0.0' } });
    expect(transport.callsOf('check_game_update_needed')).toEqual([{ manifestUrl: 'https://cdn.test/live/manifest.json', installDir: '/games/live' }]);
  });

  it('says so when the update server cannot be reached, installed or not', async () => {
    const unreachable = () => Promise.reject(new Error('network_error: Network error: Could not resolve host: cdn.test'));
    const fresh = setup({ is_game_ready: () => false, get_remote_manifest_version: () => null });
    fresh.controller.start();
    await flush();
    expect(fresh.controller.getState()).toMatchObject({ isReady: false, remoteVersion: null, progress: { status: 'idle', phase_key: 'cdn_unreachable' } });

    const installed = setup({ is_game_ready: () => true, get_installed_game_version: () => '1.0.0', check_game_update_needed: unreachable });
    installed.controller.start();
    await flush();
    // Play stays possible; nothing claims the files were checked.
    expect(installed.controller.getState()).toMatchObject({ isReady: true, progress: { status: 'idle', phase_key: 'update_check_failed' } });
  });

  it('updates by itself and keeps Play possible when that fails', async () => {
    const { controller, logs } = setup({
      is_game_ready: () => true,
      get_installed_game_version: () => '0.9.0',
      check_game_update_needed: () => true,
      start_game_update: () => Promise.reject(new Error('checksum_mismatch: Checksum mismatch for game.zip: expected a, got b')),
    });
    controller.start();
    await flush();
    expect(controller.getState()).toMatchObject({ isReady: true, progress: { status: 'error', error_code: 'checksum_mismatch', params: { detail: 'Checksum mismatch for game.zip: expected a, got b' } } });
    expect(logs).toContain('[ERROR][patch] startup_auto_patch_failed');
  });

  it('ends the automatic update with the completion phase of the new version', async () => {
    const versions = ['0.9.0', '1.0.0'];
    const { controller } = setup({
      is_game_ready: () => true,
      get_installed_game_version: () => versions.shift(),
      check_game_update_needed: () => true,
      start_game_update: () => true,
    });
    controller.start();
    await flush();
    expect(controller.getState()).toMatchObject({ clientVersion: '1.0.0', isReady: true, progress: { status: 'ready', phase_key: 'update_complete', params: { version: '1.0.0' } } });
  });

  it('shows init_dir_failed when the folder cannot be had', async () => {
    const { controller } = setup({ get_default_install_dir: () => Promise.reject(new Error('no home')) });
    controller.start();
    await flush();
    expect(controller.getState().progress).toMatchObject({ status: 'error', error_code: 'init_dir_failed', params: { detail: 'no home' } });
  });

  it('takes the video settings from an existing client file and seeds a missing one', async () => {
    const existing = setup({ is_game_ready: () => false, read_client_preferences: () => ({ fullscreen: true, vsync: true, locale: 'en-US', exists: true }) });
    existing.controller.start();
    await flush();
    expect(existing.controller.getState()).toMatchObject({ fullscreen: true, vsync: true });
    expect(existing.prefs.getVsync()).toBe(true);
    expect(existing.transport.callsOf('write_client_preferences')).toEqual([]);

    const seeded = setup({ is_game_ready: () => false }, { talvex_vsync: 'true', talvex_launcher_locale: 'es-ES' });
    seeded.controller.start();
    await flush();
    expect(seeded.transport.callsOf('write_client_preferences')).toEqual([
      { preferences: { fullscreen: false, vsync: true, locale: 'es-ES' }, installDir: '/games/live' },
    ]);
  });
});

const record = (patch: Record<string, unknown>) => ({ progress_pct: 0, downloaded_bytes: 0, total_bytes: 0, current_file: '', message: '', ...patch });

/** A controller with nothing installed whose update run the test settles by hand, with the run started. */
async function startedRun() {
  const run = deferred<boolean>();
  const fixture = setup({ is_game_ready: () => false, start_game_update: () => run.promise, get_installed_game_version: () => '1.1.0' });
  fixture.controller.start();
  await flush();
  const update = fixture.controller.updateOrInstallGame(false);
  await flush();
  return { ...fixture, run, update };
}

describe('one operation at a time', () => {
  it('shows the events of the run it follows, refuses a channel change meanwhile, and ignores the run once over', async () => {
    const { controller, transport, prefs, run, update } = await startedRun();
    transport.emit('patch_progress', record({ status: 'downloading', progress_pct: 62, downloaded_bytes: 62, total_bytes: 100, current_file: 'g.zip' }));
    expect(controller.getState()).toMatchObject({ operation: 'update', progress: { status: 'downloading', progress_pct: 62 } });

    expect(controller.selectManifestChannel('test')).toBe(false);
    expect([controller.getState().manifestChannel, prefs.getChannel()]).toEqual(['live', 'live']);
    await controller.updateOrInstallGame(false);
    expect(transport.callsOf('start_game_update')).toHaveLength(1);

    run.resolve(true);
    await update;
    // Nothing was installed before the run: it ends as an installation, not an update.
    expect(controller.getState()).toMatchObject({ operation: null, progress: { status: 'ready', phase_key: 'install_complete' } });
    transport.emit('patch_progress', record({ status: 'downloading', progress_pct: 63, current_file: 'g.zip' }));
    expect(controller.getState().progress).toMatchObject({ status: 'ready', phase_key: 'install_complete' });
    expect(transport.callsOf('get_default_install_dir')).toEqual([{ channel: 'live' }]);
  });

  it('refuses a channel change while the game runs or a sign-in runs', async () => {
    const { controller } = setup({ is_game_ready: () => true, get_installed_game_version: () => '1.0.0', check_game_update_needed: () => false, launch_game: () => null });
    let signingIn = true;
    controller.watchSignIn(() => signingIn);
    controller.start();
    await flush();
    expect(controller.selectManifestChannel('test')).toBe(false);
    signingIn = false;
    await controller.playGame();
    expect(controller.getState().progress.status).toBe('running');
    expect(controller.selectManifestChannel('test')).toBe(false);
    expect(controller.getState().manifestChannel).toBe('live');
  });

  it('sends one launch for two PLAY clicks, and is busy until the launch has answered', async () => {
    const launched = deferred<null>();
    const { controller, transport } = setup({ is_game_ready: () => true, get_installed_game_version: () => '1.0.0', check_game_update_needed: () => false, launch_game: () => launched.promise });
    controller.start();
    await flush();
    const first = controller.playGame();
    const second = controller.playGame();
    await flush();
    expect(controller.getState().operation).toBe('launch');
    launched.resolve(null);
    await Promise.all([first, second]);
    expect(transport.callsOf('launch_game')).toHaveLength(1);
    expect(controller.getState()).toMatchObject({ operation: null, progress: { status: 'running' } });
    transport.emit('client_exited', null);
    expect(controller.getState().progress).toMatchObject({ status: 'ready', phase_key: 'ready_to_launch' });
  });

  it('a ready event of the run sets ready', async () => {
    const { controller, transport, run, update } = await startedRun();
    transport.emit('patch_progress', record({ status: 'ready', progress_pct: 100, phase_key: 'update_complete', params: { version: '1.0.0' } }));
    expect(controller.getState()).toMatchObject({ isReady: true, operation: 'update' });
    run.resolve(true);
    await update;
  });
});

describe('error records keep what the back end reported', () => {
  const checksumText = 'checksum_mismatch: Checksum mismatch for talvex-1.1.0-macos-arm64.tar.gz: expected aa, got bb';
  const checksumEvent = record({
    status: 'error',
    error_code: 'checksum_mismatch',
    message: 'Update error: Checksum mismatch for talvex-1.1.0-macos-arm64.tar.gz: expected aa, got bb',
    params: { detail: 'Checksum mismatch for talvex-1.1.0-macos-arm64.tar.gz: expected aa, got bb', file: 'talvex-1.1.0-macos-arm64.tar.gz' },
  });

  it.each([
    ['the error event comes before the failed answer', 'before'],
    ['the error event comes after the failed answer', 'after'],
  ])('keeps the file name when %s', async (_name, order) => {
    const { controller, transport, run, update } = await startedRun();
    if (order === 'before') transport.emit('patch_progress', checksumEvent);
    run.reject(new Error(checksumText));
    await update;
    if (order === 'after') transport.emit('patch_progress', checksumEvent);
    expect(controller.getState().progress).toMatchObject({
      status: 'error',
      error_code: 'checksum_mismatch',
      params: { file: 'talvex-1.1.0-macos-arm64.tar.gz', detail: 'Checksum mismatch for talvex-1.1.0-macos-arm64.tar.gz: expected aa, got bb' },
    });
  });

  it('takes no parameters from an error of another code', async () => {
    const { controller, transport, run, update } = await startedRun();
    transport.emit('patch_progress', checksumEvent);
    run.reject(new Error('network_error: Network error: connection refused'));
    await update;
    expect(controller.getState().progress.params).toEqual({ detail: 'Network error: connection refused' });
  });
});

describe('install, update and repair', () => {
  it('repairs with the force flag and reports the completion phase', async () => {
    const { controller, transport } = setup({ is_game_ready: () => true, check_game_update_needed: () => false, start_game_update: () => true, get_installed_game_version: () => '1.0.0' });
    controller.start();
    await flush();
    const run = controller.verifyAndRepairGame();
    expect(controller.getState().progress).toMatchObject({ status: 'checking', phase_key: 'preparing_repair' });
    await run;
    expect(transport.callsOf('start_game_update').at(-1)).toEqual({ manifestUrl: 'https://cdn.test/live/manifest.json', installDir: '/games/live', forceRepair: true, bandwidthLimitBytesPerSecond: null });
    expect(controller.getState()).toMatchObject({ isGameInstalled: true, isReady: true, progress: { phase_key: 'update_complete', params: { version: '1.0.0' } } });
  });

  it('keeps the bandwidth limit, applies it to the run in progress and passes it to the next run', async () => {
    const { controller, transport, prefs } = setup({ is_game_ready: () => false, start_game_update: () => true, set_update_bandwidth_limit: () => null });
    controller.start();
    await flush();
    await controller.saveBandwidthLimit(2.5);
    expect(transport.callsOf('set_update_bandwidth_limit').at(-1)).toEqual({ bytesPerSecond: 2500000 });
    expect(prefs.getBandwidthLimitMbps()).toBe(2.5);
    await controller.verifyAndRepairGame();
    expect(transport.callsOf('start_game_update').at(-1)).toMatchObject({ bandwidthLimitBytesPerSecond: 2500000 });
    await controller.saveBandwidthLimit(null);
    expect(transport.callsOf('set_update_bandwidth_limit').at(-1)).toEqual({ bytesPerSecond: null });
    expect(prefs.getBandwidthLimitMbps()).toBeNull();
  });

  it('keeps the previous version when nothing was installed and none is reported', async () => {
    const versions: (string | null)[] = ['1.0.0', null];
    const { controller } = setup({ is_game_ready: () => true, check_game_update_needed: () => false, get_installed_game_version: () => versions.shift() ?? null, start_game_update: () => false });
    controller.start();
    await flush();
    await controller.updateOrInstallGame(false);
    expect(controller.getState().progress).toMatchObject({ phase_key: 'up_to_date', params: { version: '1.0.0' } });
  });

  it('turns an uncoded failure into a generic error with the text as detail', async () => {
    const { controller } = setup({ is_game_ready: () => false, start_game_update: () => Promise.reject(new Error('disk full')) });
    controller.start();
    await flush();
    await controller.updateOrInstallGame(false);
    expect(controller.getState().progress).toMatchObject({ status: 'error', error_code: 'generic', params: { detail: 'disk full' } });
  });
});

describe('pause and resume', () => {
  it('pauses the run, says where it stopped, and resumes with a new run', async () => {
    const runs = [deferred<boolean>(), deferred<boolean>()];
    const calls = [...runs];
    const { controller, transport } = setup({
      is_game_ready: () => false,
      start_game_update: () => calls.shift()!.promise,
      cancel_game_update: () => null,
      get_installed_game_version: () => '1.1.0',
    });
    controller.start();
    await flush();
    const first = controller.updateOrInstallGame(false);
    await flush();
    transport.emit('patch_progress', record({ status: 'downloading', progress_pct: 30, downloaded_bytes: 30_000_000, total_bytes: 100_000_000, current_file: 'g.zip' }));
    await controller.pauseUpdate();
    // The run's closing record of a pause is not shown as an error; its answer ends it as paused.
    transport.emit('patch_progress', record({ status: 'error', error_code: 'update_cancelled', params: { detail: 'The update was paused.' } }));
    expect(controller.getState().progress).toMatchObject({ status: 'downloading', progress_pct: 30 });
    runs[0].reject(new Error('update_cancelled: The update was paused.'));
    await first;
    expect(transport.callsOf('cancel_game_update')).toEqual([{}]);
    expect(controller.getState()).toMatchObject({
      operation: null,
      progress: { status: 'idle', phase_key: 'update_paused', downloaded_bytes: 30_000_000, total_bytes: 100_000_000, progress_pct: 30 },
    });
    const notUpdating = { isUpdating: false, targetVersion: null, installed: false };
    expect(statusLineText(controller.getState().progress, notUpdating, getCatalog('en-US'))).toBe('Paused at 30.0\u00a0MB of 100.0\u00a0MB');

    const resumed = controller.resumeUpdate();
    await flush();
    expect(transport.callsOf('start_game_update')).toHaveLength(2);
    runs[1].resolve(true);
    await resumed;
    // Nothing was installed before the paused run: the resumed one completes a first install.
    expect(controller.getState().progress).toMatchObject({ status: 'ready', phase_key: 'install_complete' });
  });

  it('pauses nothing when no update runs', async () => {
    const { controller, transport } = setup({ is_game_ready: () => false, cancel_game_update: () => null });
    controller.start();
    await flush();
    await controller.pauseUpdate();
    expect(transport.callsOf('cancel_game_update')).toEqual([]);
  });
});

describe('release notices while open', () => {
  it('checks at the delay the back end names, turns PLAY into UPDATE for a new release, and asks for a notification only out of sight', async () => {
    vi.useFakeTimers();
    try {
      const answers = [
        { version: '1.0.0', downloadBytes: 1, updateAvailable: false, notModified: false, notified: false, nextCheckMs: 1_500_000 },
        { version: '1.2.4', downloadBytes: 740_000_000, updateAvailable: true, notModified: false, notified: true, nextCheckMs: 2_000_000 },
      ];
      const { controller, transport } = setup({
        is_game_ready: () => true,
        get_installed_game_version: () => '1.0.0',
        check_game_update_needed: () => false,
        check_release_notice: () => answers.shift(),
      });
      let outOfSight = false;
      controller.watchReleaseNotices(() => (outOfSight ? 'Talvex {version} is ready to download' : null));
      controller.start();
      await vi.advanceTimersByTimeAsync(0);
      expect(transport.callsOf('check_release_notice')).toEqual([
        { manifestUrl: 'https://cdn.test/live/manifest.json', installDir: '/games/live', notice: null },
      ]);
      expect(controller.getState().pendingRelease).toBeNull();

      outOfSight = true;
      await vi.advanceTimersByTimeAsync(1_499_000);
      expect(transport.callsOf('check_release_notice')).toHaveLength(1);
      await vi.advanceTimersByTimeAsync(1_000);
      expect(transport.callsOf('check_release_notice')[1]).toMatchObject({ notice: 'Talvex {version} is ready to download' });
      expect(controller.getState().pendingRelease).toEqual({ version: '1.2.4', downloadBytes: 740_000_000 });
      controller.dispose();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('play', () => {
  const installed = { is_game_ready: () => true, get_installed_game_version: () => '1.0.0' };

  it('runs the update a launch needs first and starts the game once it completed, not after a failure', async () => {
    const updated = setup({ ...installed, check_game_update_needed: (() => { const c = [false, true]; return () => c.shift(); })(), start_game_update: () => true, launch_game: () => null });
    updated.controller.start();
    await flush();
    await updated.controller.playGame();
    expect(updated.transport.callsOf('start_game_update')).toHaveLength(1);
    expect(updated.transport.callsOf('launch_game')).toHaveLength(1);
    expect(updated.controller.getState()).toMatchObject({ operation: null, progress: { status: 'running' } });

    const failed = setup({
      ...installed,
      check_game_update_needed: (() => { const c = [false, true]; return () => c.shift(); })(),
      start_game_update: () => Promise.reject(new Error('network_error: Network error: reset')),
      launch_game: () => null,
    });
    failed.controller.start();
    await flush();
    await failed.controller.playGame();
    expect(failed.transport.callsOf('launch_game')).toEqual([]);
    expect(failed.controller.getState().progress).toMatchObject({ status: 'error', error_code: 'network_error' });
  });

  it('launches with the channel arguments and waits in the running state until the client ends', async () => {
    const { controller, transport } = setup({ ...installed, check_game_update_needed: () => false, launch_game: () => null });
    controller.start();
    await flush();
    await controller.playGame(true);
    expect(transport.callsOf('launch_game')).toEqual([
      { installDir: '/games/live', args: ['--api', 'https://api.test/realms/live'], channel: 'live', safeMode: true, realm: 'live', apiUrl: 'https://api.test' },
    ]);
    expect(controller.getState().progress).toMatchObject({ status: 'running', phase_key: 'launching_game' });
    transport.emit('client_crashed', { crash_id: 'c' });
    expect(controller.getState().progress).toMatchObject({ status: 'ready', phase_key: 'ready_to_launch' });
  });

  it.each([
    ['client_already_running: Client is already running', 'client_already_running', 'Client is already running'],
    ['session_expired: Your session has expired or was revoked. Please sign in again.', 'session_expired', 'Your session has expired or was revoked. Please sign in again.'],
    ['api_error (502): Bad gateway', 'api_error', 'Bad gateway'],
    ['Failed to inspect installed game version: disk', 'launch_failed', 'Failed to inspect installed game version: disk'],
  ])('a refused launch (%s) becomes %s', async (text, code, detail) => {
    const { controller, logs } = setup({ ...installed, check_game_update_needed: () => false, launch_game: () => Promise.reject(new Error(text)) });
    controller.start();
    await flush();
    await controller.playGame();
    expect(controller.getState().progress).toMatchObject({ status: 'error', error_code: code, params: { detail } });
    expect(logs).toContain('[ERROR][patch] launch_game_failed');
  });

  it('shows maintenance and a rate limit as a wait, with the game still ready', async () => {
    const answers = ['realm_closed: Realm live is closed for maintenance', 'rate_limited: Too many requests'];
    const { controller } = setup({ ...installed, check_game_update_needed: () => false, launch_game: () => Promise.reject(new Error(answers.shift())) });
    controller.start();
    await flush();
    await controller.playGame();
    expect(controller.getState()).toMatchObject({ isReady: true, progress: { status: 'idle', error_code: 'realm_closed', params: { channel: 'live', detail: 'Realm live is closed for maintenance' } } });
    const before = Date.now();
    await controller.playGame();
    const { progress } = controller.getState();
    expect(progress).toMatchObject({ status: 'idle', error_code: 'rate_limited' });
    expect(Number(progress.params?.retry_at) - before).toBeGreaterThanOrEqual(RATE_LIMIT_WAIT_MS);
  });
});

describe('channel change', () => {
  it('stores the channel, forgets the installation and drops late answers of the old channel', async () => {
    const liveReady = deferred<boolean>();
    const { controller, transport, prefs } = setup({
      is_game_ready: ({ installDir }) => (installDir === '/games/live' ? liveReady.promise : false),
    });
    controller.start();
    await flush();
    controller.selectManifestChannel('test');
    expect(prefs.getChannel()).toBe('test');
    expect(controller.getState()).toMatchObject({ manifestChannel: 'test', installDir: '', isGameInstalled: false, env: { manifestUrl: 'https://cdn.test/test/manifest.json' } });
    await flush();
    liveReady.resolve(true);
    await flush();
    const s = controller.getState();
    expect(s).toMatchObject({ installDir: '/games/test', isGameInstalled: false, progress: { phase_key: 'install_prompt' } });
    expect(transport.callsOf('check_game_update_needed')).toEqual([]);
  });

  it('ignores the same or an unknown channel', async () => {
    const { controller, transport } = setup({ is_game_ready: () => false });
    controller.start();
    await flush();
    controller.selectManifestChannel('live');
    controller.selectManifestChannel('beta');
    await flush();
    expect(transport.callsOf('get_default_install_dir')).toHaveLength(1);
  });
});

describe('saveVideoSettings', () => {
  it('stores, shows and writes the switches; a failed write is only logged', async () => {
    const { controller, transport, prefs, logs } = setup({ is_game_ready: () => false, write_client_preferences: () => Promise.reject(new Error('io')) });
    controller.start();
    await flush();
    await controller.saveVideoSettings(true, false);
    expect([prefs.getFullscreen(), prefs.getVsync(), controller.getState().fullscreen]).toEqual([true, false, true]);
    expect(transport.callsOf('write_client_preferences').at(-1)).toEqual({ preferences: { fullscreen: true, vsync: false, locale: null }, installDir: '/games/live' });
    expect(logs).toContain('[WARN][patch] persist_video_settings_failed');
  });
});
