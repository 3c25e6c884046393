import { buildEnvironmentConfig, isChannel, type Channel, type EnvironmentConfig } from '../config/environment';
import { buildSettings, type BuildSettings } from '../config/settings';
import { createLogger } from '../lib/diagnostics';
import { errorText, splitErrorCode } from '../lib/errors';
import type { LauncherIpc } from '../ipc/launcherIpc';
import type { PatchProgress, UninstallReport } from '../ipc/types';
import type { PreferencesStore } from '../storage/PreferencesStore';
import { channelChangeRefused, operationRefused, type BusyInput, type Operation } from './mainAction';
import { checkingRecord, errorRecord, idleRecord, INITIAL_PROGRESS, noticeRecord, readyRecord, runningRecord } from './progress';
import type { SelfUpdater } from './SelfUpdater';
import { Store } from './store';
import { SpeedMeter } from './downloadRate';

const log = createLogger('patch');

export interface PatchState {
  installDir: string;
  launcherVersion: string | null;
  clientVersion: string | null;
  /** Version offered by the channel's manifest while nothing is installed. */
  remoteVersion: string | null;
  isGameInstalled: boolean;
  isReady: boolean;
  progress: PatchProgress;
  manifestChannel: Channel;
  fullscreen: boolean;
  vsync: boolean;
  /** Download speed limit of update runs in MB/s; null for none. */
  bandwidthLimitMbps: number | null;
  env: EnvironmentConfig;
  downloadSpeed: number;
  /** Seconds left of the download in progress; null until it has been measured long enough. */
  etaSeconds: number | null;
  generation: number;
  /** The update or launch under way; none other starts beside it. */
  operation: Operation | null;
  /** A release published while the launcher is open, not yet installed. */
  pendingRelease: { version: string; downloadBytes: number } | null;
}

/** When a release check fails, the next one comes after this long. */
export const RELEASE_RETRY_MS = 30 * 60 * 1000;

/** The ready phase after an update run; `firstInstall` when nothing was installed before it. */
export function completionPhase(installed: boolean, version: string | null, firstInstall = false): [string, Record<string, string>?] {
  if (installed && firstInstall) return version ? ['install_complete', { version }] : ['install_complete_generic'];
  if (installed) return version ? ['update_complete', { version }] : ['update_complete_generic'];
  return version ? ['up_to_date', { version }] : ['up_to_date_generic'];
}

// How long PLAY waits after the game API asked the launcher to slow down (it names no time).
export const RATE_LIMIT_WAIT_MS = 30_000;

/**
 * The status record of a refused launch. Maintenance and a rate limit are notices to wait, not
 * failures: the game stays ready. Codes the interface does not know are a launch failure with the
 * whole text as detail.
 */
export function launchErrorRecord(text: string, channel: Channel, nowMs: number): PatchProgress {
  const { code, detail, status } = splitErrorCode(text);
  if (code === null || code === 'generic') return errorRecord('launch_failed', { detail: text });
  const params: Record<string, string> = { detail };
  if (status !== undefined) params.status = String(status);
  if (code === 'realm_closed') return noticeRecord(code, { ...params, channel });
  if (code === 'rate_limited') return noticeRecord(code, { ...params, retry_at: String(nowMs + RATE_LIMIT_WAIT_MS) });
  return errorRecord(code, params);
}

/** The error code of a run the player paused. */
export const PAUSED_CODE = 'update_cancelled';

function isPause(error: unknown): boolean {
  return splitErrorCode(error).code === PAUSED_CODE;
}

/**
 * "Paused at X of Y": where the paused run's download stopped; its bytes stay for the next run.
 * The status line shows the sizes from the record's byte counts.
 */
export function pausedRecord(last: PatchProgress | null): PatchProgress {
  return {
    ...idleRecord('update_paused'),
    progress_pct: last?.progress_pct ?? 0,
    downloaded_bytes: last?.downloaded_bytes ?? 0,
    total_bytes: last?.total_bytes ?? 0,
  };
}

/** Keeps the installation current and starts the game: install, automatic update, repair, play. */
export class PatchController extends Store<PatchState> {
  private disposed = false;
  private stops: (() => void)[] = [];
  private readonly speed = new SpeedMeter();
  private signingIn: () => boolean = () => false;
  // The notification title for a new release while the window is out of sight; null while in view.
  private releaseNotice: () => string | null = () => null;
  private releaseTimer: ReturnType<typeof setTimeout> | null = null;
  // Progress events belong to the update run with this number; 0 while none is followed.
  private runCounter = 0;
  private followedRun = 0;
  // The last error record the followed run reported, and the record a failed run ended with.
  private runError: PatchProgress | null = null;
  private failedRunRecord: PatchProgress | null = null;
  // Settles when the operation under way has ended.
  private running: Promise<void> = Promise.resolve();
  // The last download record of the run, for where a pause stopped it.
  private lastTransfer: PatchProgress | null = null;

  constructor(
    private readonly ipc: LauncherIpc,
    private readonly prefs: PreferencesStore,
    private readonly selfUpdater: SelfUpdater | null,
    private readonly settings: BuildSettings = buildSettings,
    private readonly now: () => number = () => performance.now(),
  ) {
    const channel = prefs.getChannel();
    super({
      installDir: '',
      launcherVersion: null,
      clientVersion: null,
      remoteVersion: null,
      isGameInstalled: false,
      isReady: false,
      progress: INITIAL_PROGRESS,
      manifestChannel: channel,
      fullscreen: prefs.getFullscreen(),
      vsync: prefs.getVsync(),
      bandwidthLimitMbps: prefs.getBandwidthLimitMbps(),
      env: buildEnvironmentConfig(channel, settings),
      downloadSpeed: 0,
      etaSeconds: null,
      generation: 0,
      operation: null,
      pendingRelease: null,
    });
  }

  /** Current channel configuration (read by the other controllers). */
  environment = (): EnvironmentConfig => this.getState().env;

  private update(patch: Partial<PatchState>): void {
    if (!this.disposed) this.setState(patch);
  }

  private setProgress(progress: PatchProgress, extra: Partial<PatchState> = {}): void {
    const downloadSpeed = this.speed.update(progress, this.now());
    if (progress.status === 'downloading') this.lastTransfer = progress;
    this.update({ ...extra, progress, downloadSpeed, etaSeconds: this.speed.remainingSeconds(progress) });
  }

  private stale(generation: number): boolean {
    return this.disposed || generation !== this.getState().generation;
  }

  /** Tells the controller how to learn whether a sign-in runs (it refuses channel changes then). */
  watchSignIn(isSigningIn: () => boolean): void {
    this.signingIn = isSigningIn;
  }

  /** Tells the controller which notification title to ask for (null: the window is in view). */
  watchReleaseNotices(notice: () => string | null): void {
    this.releaseNotice = notice;
  }

  private scheduleReleaseCheck(delayMs: number): void {
    if (this.disposed) return;
    if (this.releaseTimer !== null) clearTimeout(this.releaseTimer);
    this.releaseTimer = setTimeout(() => void this.checkRelease(), delayMs);
  }

  /** One release check, then the next at the delay the back end names. */
  private async checkRelease(): Promise<void> {
    this.releaseTimer = null;
    const { env, installDir, isGameInstalled, generation } = this.getState();
    if (this.disposed || !isGameInstalled) return;
    try {
      const answer = await this.ipc.checkReleaseNotice(env.manifestUrl, installDir, this.releaseNotice());
      if (this.stale(generation)) return;
      this.update({ pendingRelease: answer.updateAvailable ? { version: answer.version, downloadBytes: answer.downloadBytes } : null });
      this.scheduleReleaseCheck(answer.nextCheckMs);
    } catch (error) {
      log.debug('release_check_failed', { error });
      if (!this.stale(generation)) this.scheduleReleaseCheck(RELEASE_RETRY_MS);
    }
  }

  /** What the busy rules look at, now. */
  busyInput(): BusyInput {
    const { operation, progress } = this.getState();
    return {
      operation,
      status: progress.status,
      isSelfUpdating: this.selfUpdater?.getState().isUpdating ?? false,
      isSigningIn: this.signingIn(),
    };
  }

  private begin(operation: Operation): boolean {
    if (this.disposed || operationRefused(this.busyInput())) {
      log.info('operation_refused', { operation, running: this.getState().operation, status: this.getState().progress.status });
      return false;
    }
    this.failedRunRecord = null;
    this.update({ operation });
    return true;
  }

  /** Runs `work` as the one operation under way; does nothing when another one runs. */
  private async exclusive(operation: Operation, work: () => Promise<void>): Promise<void> {
    if (!this.begin(operation)) return;
    const running = (async () => {
      try {
        await work();
      } finally {
        this.update({ operation: null });
      }
    })();
    this.running = running.catch(() => undefined);
    await running;
  }

  private onProgress(progress: PatchProgress): void {
    if (this.followedRun === 0) {
      this.onUnfollowedProgress(progress);
      return;
    }
    if (progress.status === 'error') this.runError = progress;
    // A pause is no error to show: the paused record follows when the run has answered.
    if (progress.error_code === PAUSED_CODE) return;
    this.setProgress(progress, progress.status === 'ready' ? { isReady: true } : {});
  }

  // Nothing is followed: the record belongs to a run that is over. Only the closing error of the
  // run that just failed is still of use, for the parameters its own answer lacks (the file name).
  private onUnfollowedProgress(progress: PatchProgress): void {
    const current = this.getState().progress;
    if (current === this.failedRunRecord && progress.status === 'error' && progress.error_code === current.error_code) {
      const merged = { ...current, params: { ...progress.params, ...current.params } };
      this.failedRunRecord = merged;
      this.setProgress(merged);
      return;
    }
    log.debug('stale_progress_ignored', { status: progress.status, phase: progress.phase_key });
  }

  /** The error record of a failed run: the code of the answer, with what the run itself reported. */
  private failedRun(error: unknown, fallbackCode: string): PatchProgress {
    const { code, detail } = splitErrorCode(error);
    const errorCode = code ?? fallbackCode;
    const reported = this.runError?.error_code === errorCode ? this.runError.params : undefined;
    this.failedRunRecord = errorRecord(errorCode, { ...reported, detail });
    return this.failedRunRecord;
  }

  start(): void {
    this.stops.push(
      this.ipc.subscribePatchProgress((progress) => this.onProgress(progress)),
      this.ipc.subscribeClientCrashed(() => this.onClientEnded()),
      this.ipc.subscribeClientExited(() => this.onClientEnded()),
    );
    void this.ipc.getLauncherVersion().then((launcherVersion) => this.update({ launcherVersion }));
    void this.selfUpdater?.run();
    void this.loadChannel();
  }

  dispose(): void {
    this.disposed = true;
    if (this.releaseTimer !== null) clearTimeout(this.releaseTimer);
    for (const stop of this.stops.splice(0)) stop();
  }

  // The game has gone: back to ready, also after a refusal because it was still running.
  private onClientEnded(): void {
    const { progress } = this.getState();
    if (progress.status === 'running' || progress.error_code === 'client_already_running') {
      this.setProgress(readyRecord('ready_to_launch'));
    }
  }

  /** Fetches the channel's folder, then syncs the video settings and refreshes the installation. */
  private async loadChannel(): Promise<void> {
    const generation = this.getState().generation + 1;
    this.update({ generation });
    const { manifestChannel } = this.getState();
    let installDir: string;
    try {
      installDir = this.prefs.getInstallDir(manifestChannel) ?? (await this.ipc.getDefaultInstallDir(manifestChannel));
    } catch (error) {
      if (this.stale(generation)) return;
      log.error('init_dir_failed', { error });
      this.setProgress(errorRecord('init_dir_failed', { detail: errorText(error) }));
      return;
    }
    if (this.stale(generation)) return;
    await Promise.all([this.syncVideoPreferences(installDir, generation), this.refresh(installDir, generation)]);
    // From here on a release published while the launcher is open is noticed.
    if (!this.stale(generation)) void this.checkRelease();
  }

  refreshInstalledState(): Promise<void> {
    return this.loadChannel();
  }

  /** The client file is the authority once it exists; otherwise it is seeded from the launcher. */
  private async syncVideoPreferences(installDir: string, generation: number): Promise<void> {
    try {
      const current = await this.ipc.readClientPreferences(installDir);
      if (this.stale(generation)) return;
      if (current.exists) {
        this.prefs.setFullscreen(Boolean(current.fullscreen));
        this.prefs.setVsync(Boolean(current.vsync));
        this.update({ fullscreen: Boolean(current.fullscreen), vsync: Boolean(current.vsync) });
      } else if (this.prefs.hasStoredClientPreferences()) {
        await this.ipc.writeClientPreferences(
          { fullscreen: this.prefs.getFullscreen(), vsync: this.prefs.getVsync(), locale: this.prefs.getLocale() },
          installDir,
        );
      }
    } catch (error) {
      log.debug('video_preferences_sync_failed', { error });
    }
  }

  private async refresh(installDir: string, generation: number): Promise<void> {
    this.update({ installDir });
    const env = this.getState().env;
    const isGameInstalled = await this.ipc.isGameReady(installDir).catch((error: unknown) => {
      log.warn('is_game_ready_failed', { error });
      return false;
    });
    const clientVersion = await this.ipc.getInstalledGameVersion(installDir).catch(() => null);
    if (this.stale(generation)) return;
    this.update({ isGameInstalled, clientVersion });

    if (!isGameInstalled) {
      this.setProgress(idleRecord('install_prompt'), { isReady: false });
      if (!clientVersion) {
        // No version means the manifest could not be fetched: INSTALL would fail the same way.
        const remoteVersion = await this.ipc.getRemoteManifestVersion(env.manifestUrl).catch(() => null);
        if (this.stale(generation)) return;
        this.update({ remoteVersion });
        if (remoteVersion === null) this.setProgress(idleRecord('cdn_unreachable'), { isReady: false });
      }
      return;
    }

    await this.exclusive('update', () => this.checkAndUpdate(installDir, clientVersion, generation));
  }

  private async checkAndUpdate(installDir: string, clientVersion: string | null, generation: number): Promise<void> {
    this.setProgress(checkingRecord('checking_updates'));
    const needed = await this.ipc.checkGameUpdateNeeded(this.getState().env.manifestUrl, installDir).catch((error: unknown) => {
      log.warn('update_check_failed', { error });
      return null;
    });
    if (this.stale(generation)) return;
    if (needed === null) {
      // Nothing was checked, so nothing is claimed verified; the files on disk still play.
      this.setProgress(idleRecord('update_check_failed'), { isReady: true });
      return;
    }
    if (!needed) {
      this.setProgress(
        clientVersion ? readyRecord('ready_to_launch_version', { version: clientVersion }) : readyRecord('ready_to_launch'),
        { isReady: true },
      );
      return;
    }

    this.setProgress(checkingRecord('update_found'));
    try {
      await this.runUpdate(installDir, false, generation);
    } catch (error) {
      if (this.stale(generation)) return;
      if (isPause(error)) {
        this.setProgress(pausedRecord(this.lastTransfer), { isReady: true });
        return;
      }
      log.error('startup_auto_patch_failed', { error });
      // Play stays possible with the files already on disk.
      this.setProgress(this.failedRun(error, 'update_failed'), { isReady: true });
    }
  }

  /** Runs one patch run and shows how it ended; rejects with the back end's error text. */
  private async runUpdate(installDir: string, repair: boolean, generation: number): Promise<void> {
    const { env, clientVersion, bandwidthLimitMbps, isGameInstalled } = this.getState();
    const run = ++this.runCounter;
    this.followedRun = run;
    this.runError = null;
    let installed: boolean;
    try {
      installed = await this.ipc.startGameUpdate(env.manifestUrl, installDir, repair, bandwidthLimitMbps);
    } finally {
      if (this.followedRun === run) this.followedRun = 0;
    }
    const version = (await this.ipc.getInstalledGameVersion(installDir).catch(() => null)) ?? clientVersion;
    if (this.stale(generation)) return;
    this.setProgress(readyRecord(...completionPhase(Boolean(installed), version, !isGameInstalled)), {
      clientVersion: version,
      isGameInstalled: true,
      isReady: true,
      pendingRelease: null,
    });
  }

  private async installDirOrDefault(): Promise<string> {
    const { installDir, manifestChannel } = this.getState();
    if (installDir) return installDir;
    const dir = this.prefs.getInstallDir(manifestChannel) ?? (await this.ipc.getDefaultInstallDir(manifestChannel));
    this.update({ installDir: dir });
    return dir;
  }

  /** Installs, updates or (with `repair`) verifies every file; refused while anything else runs. */
  updateOrInstallGame(repair = false): Promise<void> {
    return this.exclusive('update', async () => {
      await this.installOrUpdate(repair);
    });
  }

  /** True when the run completed. */
  private async installOrUpdate(repair: boolean): Promise<boolean> {
    const generation = this.getState().generation;
    this.setProgress(checkingRecord(repair ? 'preparing_repair' : 'checking_manifest'));
    try {
      await this.runUpdate(await this.installDirOrDefault(), repair, generation);
      return !this.stale(generation);
    } catch (error) {
      if (this.stale(generation)) return false;
      if (isPause(error)) {
        this.setProgress(pausedRecord(this.lastTransfer));
        return false;
      }
      log.error('game_update_failed', { error });
      this.setProgress(this.failedRun(error, 'generic'));
      return false;
    }
  }

  /** Pauses the update run in progress; it ends as paused, and RESUME continues from its bytes. */
  async pauseUpdate(): Promise<void> {
    if (this.getState().operation !== 'update') return;
    try {
      await this.ipc.cancelGameUpdate();
    } catch (error) {
      log.warn('pause_update_failed', { error });
    }
  }

  /** Quit during an update: pauses it, waits until it has ended (nothing is lost), then closes. */
  async pauseAndClose(): Promise<void> {
    await this.pauseUpdate();
    await this.running;
    await this.ipc.closeLauncher();
  }

  /** Starts the paused run again; the download continues where it stopped. */
  resumeUpdate(): Promise<void> {
    return this.updateOrInstallGame(false);
  }

  /**
   * Makes `dir` the channel's installation folder. With `move`, the installation's files go there
   * first (refused unless the folder is empty or new); otherwise the folder is taken as it is, and
   * the check that follows repairs what differs from the release.
   */
  async useInstallDir(dir: string, move: boolean): Promise<void> {
    const { installDir, manifestChannel } = this.getState();
    if (move) {
      let outcome: { moved: boolean; error?: unknown } = { moved: false };
      await this.exclusive('move', async () => {
        try {
          await this.ipc.moveGameInstall(installDir, dir);
          outcome = { moved: true };
        } catch (error) {
          outcome = { moved: false, error };
        }
      });
      if (!outcome.moved) throw outcome.error ?? new Error('update_running: busy');
    }
    this.prefs.setInstallDir(manifestChannel, dir);
    await this.loadChannel();
  }

  /** What uninstalling the current folder would remove and keep. */
  previewUninstall(): Promise<UninstallReport> {
    return this.ipc.uninstallGame(this.getState().installDir, true);
  }

  /** Removes what the launcher installed in the current folder, then shows the folder as it is now. */
  async uninstallGame(): Promise<UninstallReport | null> {
    let report: UninstallReport | null = null;
    await this.exclusive('uninstall', async () => {
      report = await this.ipc.uninstallGame(this.getState().installDir);
    });
    if (report !== null) await this.loadChannel();
    return report;
  }

  verifyAndRepairGame(): Promise<void> {
    return this.updateOrInstallGame(true);
  }

  /**
   * Starts the game, running a pending update instead when the check finds one. From the call
   * until `launch_game` has answered, the launch is the operation under way: a second PLAY is refused.
   */
  playGame(safeMode = false): Promise<void> {
    return this.exclusive('launch', () => this.launch(safeMode));
  }

  private async launch(safeMode: boolean): Promise<void> {
    const generation = this.getState().generation;
    let installDir: string;
    try {
      installDir = await this.installDirOrDefault();
    } catch (error) {
      log.error('launch_game_failed', { error });
      this.setProgress(errorRecord('launch_failed', { detail: errorText(error) }));
      return;
    }
    const { env, manifestChannel } = this.getState();
    const needed = await this.ipc.checkGameUpdateNeeded(env.manifestUrl, installDir).catch((error: unknown) => {
      log.warn('update_check_failed', { error });
      return false;
    });
    if (this.stale(generation)) return;
    if (needed) {
      // PLAY means play: the game starts once the update it needs has completed.
      this.update({ operation: 'update' });
      const updated = await this.installOrUpdate(false);
      if (!updated || this.stale(generation)) return;
      this.update({ operation: 'launch' });
    }
    this.setProgress(runningRecord('launching_game'));
    try {
      await this.ipc.launchGame({
        installDir,
        args: env.launchArgs,
        channel: manifestChannel,
        safeMode,
        realm: env.realm,
        apiUrl: env.apiResourceUrl,
      });
    } catch (error) {
      log.error('launch_game_failed', { error });
      this.setProgress(launchErrorRecord(errorText(error), manifestChannel, Date.now()));
    }
  }

  async openInstallDir(): Promise<void> {
    const { installDir, manifestChannel } = this.getState();
    try {
      await this.ipc.openInstallDirectory(installDir || null, manifestChannel);
    } catch (error) {
      log.warn('open_install_dir_failed', { error });
    }
  }

  /** Switches to another channel and loads its installation as at start-up; false when refused. */
  selectManifestChannel(channel: string): boolean {
    if (!isChannel(channel) || channel === this.getState().manifestChannel) return false;
    if (channelChangeRefused(this.busyInput())) {
      log.info('channel_change_refused', { channel, operation: this.getState().operation, status: this.getState().progress.status });
      return false;
    }
    this.followedRun = 0;
    this.prefs.setChannel(channel);
    this.setProgress(INITIAL_PROGRESS, {
      manifestChannel: channel,
      env: buildEnvironmentConfig(channel, this.settings),
      installDir: '',
      clientVersion: null,
      remoteVersion: null,
      isGameInstalled: false,
      isReady: false,
      pendingRelease: null,
    });
    void this.loadChannel();
    return true;
  }

  /** Keeps the download limit and applies it to the run in progress, if any. */
  async saveBandwidthLimit(mbps: number | null): Promise<void> {
    const limit = mbps !== null && Number.isFinite(mbps) && mbps > 0 ? mbps : null;
    this.prefs.setBandwidthLimitMbps(limit);
    this.update({ bandwidthLimitMbps: limit });
    try {
      await this.ipc.setUpdateBandwidthLimit(limit);
    } catch (error) {
      log.warn('apply_bandwidth_limit_failed', { error });
    }
  }

  async saveVideoSettings(fullscreen: boolean, vsync: boolean): Promise<void> {
    this.prefs.setFullscreen(fullscreen);
    this.prefs.setVsync(vsync);
    this.update({ fullscreen, vsync });
    try {
      await this.ipc.writeClientPreferences({ fullscreen, vsync }, this.getState().installDir || null);
    } catch (error) {
      log.warn('persist_video_settings_failed', { error });
    }
  }
}
