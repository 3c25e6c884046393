import { BUILT_IN_LAUNCHER_VERSION } from '../config/settings';
import { buildEnvironmentConfig, type Channel, type EnvironmentConfig } from '../config/environment';
import { buildSettings } from '../config/settings';
import { normalizeCrashReport } from '../controllers/crashReport';
import { createLogger } from '../lib/diagnostics';
import { PlatformCommand, PlatformEvent } from './platform';
import { isObject } from '../lib/text';
import { isAnything, isAuthSession, isBoolean, isClientPreferences, isLauncherUpdateOrNull, isNull, isString, isReleaseNotice, isStringOrNull, isUninstallReport, MalformedResultError, type Guard } from './guards';
import { withTimeout, type Transport } from './transport';
import type {
  AuthSession,
  ClientPreferences,
  ClientPreferencesUpdate,
  CrashReport,
  LauncherUpdate,
  MoveProgress,
  PatchProgress,
  ReleaseNotice,
  UninstallReport,
  UpdaterProgressEvent,
} from './types';

const log = createLogger('ipc');

const SECOND = 1000;
const MINUTE = 60 * SECOND;
const DEFAULT_TIMEOUT_MS = 20 * SECOND;
// Commands that wait on the network or the browser get more time. Runs that last as long as
// their work (an update, a sign-in in the browser, the launcher's own download) have no time-out
// here: they report through their events, and giving up on the answer while the back end goes on
// would let a second run start beside the first.
const TIMEOUTS_MS: Record<string, number | null> = {
  get_installed_game_version: MINUTE,
  get_remote_manifest_version: MINUTE,
  check_game_update_needed: 2 * MINUTE,
  start_game_update: null,
  uninstall_game: 5 * MINUTE,
  check_release_notice: MINUTE,
  launch_game: 3 * MINUTE,
  auth_get_session: MINUTE,
  auth_start_login: null,
  auth_logout: MINUTE,
  [PlatformCommand.updaterCheck]: MINUTE,
  [PlatformCommand.updaterDownloadAndInstall]: null,
  [PlatformCommand.notificationPermission]: 2 * MINUTE,
  // The player takes as long as they like in the folder chooser; a move as long as its files.
  [PlatformCommand.chooseFolder]: null,
  move_game_install: null,
};

export const NEWS_TIMEOUT_MS = 3500;

type Unsubscribe = () => void;

/** MB/s (10^6 bytes) as whole bytes per second; null (no limit) for none or nothing positive. */
function bytesPerSecond(mbps: number | null): number | null {
  return mbps !== null && Number.isFinite(mbps) && mbps > 0 ? Math.max(1, Math.round(mbps * 1e6)) : null;
}

/** The interface's only way to the back end: one method per command, event or platform service. */
export class LauncherIpc {
  constructor(
    private readonly transport: Transport,
    private readonly environmentFor: (channel: Channel) => EnvironmentConfig = (channel) =>
      buildEnvironmentConfig(channel, buildSettings),
  ) {}

  /** True inside the launcher window. */
  get embedded(): boolean {
    return this.transport.embedded;
  }

  /** One command; its result must pass `guard`. */
  async call<T>(cmd: string, args: Record<string, unknown>, guard: Guard<T>, timeoutMs?: number): Promise<T> {
    const ms = timeoutMs ?? (cmd in TIMEOUTS_MS ? TIMEOUTS_MS[cmd] : DEFAULT_TIMEOUT_MS);
    const answer = this.transport.invoke(cmd, args);
    const result = await (ms === null ? answer : withTimeout(answer, ms, cmd));
    if (!guard(result)) {
      log.warn('malformed_result', { cmd });
      throw new MalformedResultError(cmd);
    }
    return result;
  }

  async getLauncherVersion(): Promise<string> {
    try {
      const version = await this.call(PlatformCommand.appVersion, {}, isAnything);
      const text = typeof version === 'string' ? version.trim() : '';
      return text || BUILT_IN_LAUNCHER_VERSION;
    } catch {
      return BUILT_IN_LAUNCHER_VERSION;
    }
  }

  getDefaultInstallDir(channel: Channel | null): Promise<string> {
    return this.call('get_default_install_dir', { channel: channel ?? null }, isString);
  }

  isGameReady(installDir: string | null): Promise<boolean> {
    return this.call('is_game_ready', { installDir: installDir || null }, isBoolean);
  }

  getInstalledGameVersion(installDir: string | null): Promise<string | null> {
    return this.call('get_installed_game_version', { installDir: installDir || null }, isStringOrNull);
  }

  getRemoteManifestVersion(manifestUrl: string | null): Promise<string | null> {
    return this.call('get_remote_manifest_version', { manifestUrl: manifestUrl ?? null }, isStringOrNull);
  }

  checkGameUpdateNeeded(manifestUrl: string | null, installDir: string | null): Promise<boolean> {
    return this.call('check_game_update_needed', { manifestUrl: manifestUrl ?? null, installDir: installDir || null }, isBoolean);
  }

  /** `bandwidthLimitMbps`: the run's download limit in MB/s (10^6 bytes); null for none. */
  startGameUpdate(
    manifestUrl: string | null,
    installDir: string | null,
    forceRepair = false,
    bandwidthLimitMbps: number | null = null,
  ): Promise<boolean> {
    return this.call('start_game_update', {
      manifestUrl: manifestUrl ?? null,
      installDir: installDir || null,
      forceRepair,
      bandwidthLimitBytesPerSecond: bytesPerSecond(bandwidthLimitMbps),
    }, isBoolean);
  }

  /** Pauses the update run in progress: it ends with update_cancelled and keeps what it fetched. */
  cancelGameUpdate(): Promise<null> {
    return this.call('cancel_game_update', {}, isNull);
  }

  /** Removes what the launcher installed in the folder; with `dryRun`, only tells what it would. */
  uninstallGame(installDir: string, dryRun = false): Promise<UninstallReport> {
    return this.call('uninstall_game', { installDir, dryRun }, isUninstallReport);
  }

  /**
   * Asks the channel's manifest whether a newer release is out (conditionally: unchanged costs a
   * 304). `notice`, given while the window is out of sight, is the notification's title with
   * "{version}"; the back end sends it once per version.
   */
  checkReleaseNotice(manifestUrl: string, installDir: string, notice: string | null): Promise<ReleaseNotice> {
    return this.call('check_release_notice', { manifestUrl, installDir: installDir || null, notice }, isReleaseNotice);
  }

  /** The platform's folder chooser; null when the player cancelled. */
  chooseFolder(title: string, startDir: string): Promise<string | null> {
    return this.call(PlatformCommand.chooseFolder, { title, startDir }, isStringOrNull);
  }

  /** Free bytes on the file system that holds (or will hold) the folder. */
  getFreeSpace(path: string): Promise<number> {
    return this.call('get_free_space', { path }, (v): v is number => typeof v === 'number' && v >= 0);
  }

  /** Moves the installation's files to `targetDir` (an empty or new folder). */
  moveGameInstall(installDir: string, targetDir: string): Promise<{ files: number; bytes: number; renamed: boolean }> {
    return this.call('move_game_install', { installDir, targetDir }, (v): v is { files: number; bytes: number; renamed: boolean } =>
      isObject(v) && typeof v.files === 'number' && typeof v.bytes === 'number' && typeof v.renamed === 'boolean');
  }

  /** Changes the download limit of the update run in progress. */
  setUpdateBandwidthLimit(bandwidthLimitMbps: number | null): Promise<null> {
    return this.call('set_update_bandwidth_limit', { bytesPerSecond: bytesPerSecond(bandwidthLimitMbps) }, isNull);
  }

  launchGame(options: {
    installDir: string | null;
    args: string[];
    channel: Channel;
    safeMode?: boolean;
    realm?: string | null;
    apiUrl?: string | null;
  }): Promise<null> {
    const config = this.environmentFor(options.channel);
    return this.call('launch_game', {
      installDir: options.installDir || null,
      args: options.args,
      channel: options.channel,
      safeMode: options.safeMode ?? false,
      realm: options.realm ?? config.realm,
      apiUrl: options.apiUrl ?? config.apiResourceUrl,
    }, isNull);
  }

  getAuthSession(issuerUrl: string | null, apiResource: string | null): Promise<AuthSession> {
    return this.call('auth_get_session', { issuerUrl: issuerUrl ?? null, apiResource: apiResource ?? null }, isAuthSession);
  }

  /** `locale`: the interface's locale tag, for the pages the browser shows when the sign-in ends. */
  startOidcLogin(issuerUrl: string | null, apiResource: string | null, locale: string | null = null): Promise<AuthSession> {
    return this.call('auth_start_login', { issuerUrl: issuerUrl ?? null, apiResource: apiResource ?? null, locale }, isAuthSession);
  }

  cancelOidcLogin(): Promise<null> {
    return this.call('auth_cancel_login', {}, isNull);
  }

  logout(issuerUrl: string | null): Promise<null> {
    return this.call('auth_logout', { issuerUrl: issuerUrl ?? null }, isNull);
  }

  readClientPreferences(installDir: string | null): Promise<ClientPreferences> {
    return this.call('read_client_preferences', { installDir: installDir || null }, isClientPreferences);
  }

  writeClientPreferences(preferences: ClientPreferencesUpdate, installDir: string | null): Promise<ClientPreferences> {
    return this.call('write_client_preferences', {
      preferences: {
        fullscreen: preferences.fullscreen ?? null,
        vsync: preferences.vsync ?? null,
        locale: preferences.locale ?? null,
      },
      installDir: installDir || null,
    }, isClientPreferences);
  }

  async consumePendingCrashReport(): Promise<CrashReport | null> {
    const report = await this.call('consume_pending_crash_report', {}, isAnything);
    return isObject(report) ? normalizeCrashReport(report) : null;
  }

  openInstallDirectory(installDir: string | null, channel: Channel | null): Promise<null> {
    return this.call('open_install_directory', { installDir: installDir || null, channel: channel ?? null }, isNull);
  }

  openCrashesDirectory(): Promise<null> {
    return this.call('open_crashes_directory', {}, isNull);
  }

  /** One line of the interface's own log into the launcher's log file. */
  writeLog(level: string, scope: string, message: string): Promise<null> {
    return this.call('write_log', { level, scope, message }, isNull);
  }

  openLogsDirectory(): Promise<null> {
    return this.call('open_logs_directory', {}, isNull);
  }

  async closeLauncher(): Promise<void> {
    try {
      await this.call(PlatformCommand.windowClose, {}, isNull);
    } catch {
      await this.call('close_launcher', {}, isNull);
    }
  }

  fetchCmsJson(url: string, timeoutMs: number): Promise<string> {
    return this.call('fetch_cms_json', { url, timeoutMs }, isString, timeoutMs);
  }

  subscribePatchProgress(handler: (progress: PatchProgress) => void): Unsubscribe {
    return this.transport.listen('patch_progress', (payload) => {
      if (isObject(payload)) handler(payload as unknown as PatchProgress);
    });
  }

  /** Progress of a move of the installation; events with other than byte counts are dropped. */
  subscribeMoveProgress(handler: (progress: MoveProgress) => void): Unsubscribe {
    return this.transport.listen('move_progress', (payload) => {
      if (!isObject(payload)) return;
      const { doneBytes, totalBytes } = payload;
      if (typeof doneBytes === 'number' && typeof totalBytes === 'number') handler({ doneBytes, totalBytes });
    });
  }

  subscribeClientCrashed(handler: (report: CrashReport) => void): Unsubscribe {
    return this.transport.listen('client_crashed', (payload) => {
      if (isObject(payload)) handler(normalizeCrashReport(payload));
    });
  }

  /** The window was asked to close while an update runs; the back end holds it open. */
  subscribeCloseRequested(handler: () => void): Unsubscribe {
    return this.transport.listen('close_requested', () => handler());
  }

  subscribeClientExited(handler: () => void): Unsubscribe {
    return this.transport.listen('client_exited', () => handler());
  }

  subscribeAuthLoginUrl(handler: (payload: { authorizationUrl: string }) => void): Unsubscribe {
    return this.transport.listen('auth_login_url', (payload) => {
      if (isObject(payload) && typeof payload.authorizationUrl === 'string' && payload.authorizationUrl !== '') {
        handler({ authorizationUrl: payload.authorizationUrl });
      }
    });
  }

  /** The browser could not be opened for this sign-in page; the sign-in goes on waiting. */
  subscribeAuthBrowserOpenFailed(handler: (payload: { authorizationUrl: string }) => void): Unsubscribe {
    return this.transport.listen('auth_browser_open_failed', (payload) => {
      if (isObject(payload) && typeof payload.authorizationUrl === 'string' && payload.authorizationUrl !== '') {
        handler({ authorizationUrl: payload.authorizationUrl });
      }
    });
  }

  /** A sign-in succeeded that no keyring keeps: it ends with the launcher. */
  subscribeAuthKeyringUnavailable(handler: () => void): Unsubscribe {
    return this.transport.listen('auth_keyring_unavailable', () => handler());
  }

  openExternalUrl(url: string): Promise<null> {
    return this.call(PlatformCommand.openUrl, { url }, isNull);
  }

  async setWindowTitle(title: string): Promise<void> {
    try {
      await this.call(PlatformCommand.windowSetTitle, { title }, isNull);
    } catch (error) {
      if (typeof document !== 'undefined') document.title = title;
      log.warn('set_window_title_failed', { title, error });
    }
  }

  async notifyOsUpdateComplete(title: string, body: string): Promise<void> {
    try {
      let permission = await this.call(PlatformCommand.notificationPermission, { request: false }, isString);
      if (permission === 'default') {
        permission = await this.call(PlatformCommand.notificationPermission, { request: true }, isString);
      }
      if (permission !== 'granted') return;
      await this.call(PlatformCommand.notify, { title, body }, isNull);
    } catch (error) {
      log.warn('os_notification_failed', { error });
    }
  }

  checkLauncherUpdate(): Promise<LauncherUpdate | null> {
    return this.call(PlatformCommand.updaterCheck, {}, isLauncherUpdateOrNull);
  }

  async downloadAndInstallLauncherUpdate(
    update: LauncherUpdate,
    onProgress: (event: UpdaterProgressEvent) => void,
  ): Promise<void> {
    const stop = this.transport.listen(PlatformEvent.updaterProgress, (payload) => {
      if (isObject(payload) && typeof payload.event === 'string') onProgress(payload as unknown as UpdaterProgressEvent);
    });
    try {
      await this.call(PlatformCommand.updaterDownloadAndInstall, { handle: update.handle ?? null }, isNull);
    } finally {
      stop();
    }
  }

  restartLauncher(): Promise<null> {
    return this.call(PlatformCommand.restart, {}, isNull);
  }
}
