import { buildEnvironmentConfig, isChannel, type Channel, type EnvironmentConfig } from '../config/environment';
import { buildSettings, type BuildSettings } from '../config/settings';
import { createLogger } from '../lib/diagnostics';
import { errorText, splitErrorCode } from '../lib/errors';
import type { LauncherIpc } from '../ipc/launcherIpc';
import type { PatchProgress } from '../ipc/types';
import type { PreferencesStore } from '../storage/PreferencesStore';
import { checkingRecord, errorRecord, idleRecord, INITIAL_PROGRESS, readyRecord, runningRecord } from './progress';
import type { SelfUpdater } from './SelfUpdater';
import { Store } from './store';
import { SpeedMeter } from './telemetry';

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
  env: EnvironmentConfig;
  downloadSpeed: number;
  generation: number;
}

/** The ready phase after an update run. */
export function completionPhase(installed: boolean, version: string | null): [string, Record<string, string>?] {
  if (installed) return version ? ['update_complete', { version }] : ['update_complete_generic'];
  return version ? ['up_to_date', { version }] : ['up_to_date_generic'];
}

/** Keeps the installation current and starts the game: install, automatic update, repair, play. */
export class PatchController extends Store<PatchState> {
  private disposed = false;
  private stops: (() => void)[] = [];
  private readonly speed = new SpeedMeter();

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
      env: buildEnvironmentConfig(channel, settings),
      downloadSpeed: 0,
      generation: 0,
    });
  }

  /** Current channel configuration (read by the other controllers). */
  environment = (): EnvironmentConfig => this.getState().env;

  private update(patch: Partial<PatchState>): void {
    if (!this.disposed) this.setState(patch);
  }

  private setProgress(progress: PatchProgress, extra: Partial<PatchState> = {}): void {
    const downloadSpeed = this.speed.update(progress, this.now());
    this.update({ ...extra, progress, downloadSpeed });
  }

  private stale(generation: number): boolean {
    return this.disposed || generation !== this.getState().generation;
  }

  start(): void {
    this.stops.push(
      this.ipc.subscribePatchProgress((progress) => {
        this.setProgress(progress, progress.status === 'ready' ? { isReady: true } : {});
      }),
      this.ipc.subscribeClientCrashed(() => this.onClientEnded()),
      this.ipc.subscribeClientExited(() => this.onClientEnded()),
    );
    void this.ipc.getLauncherVersion().then((launcherVersion) => this.update({ launcherVersion }));
    void this.selfUpdater?.run();
    void this.loadChannel();
  }

  dispose(): void {
    this.disposed = true;
    for (const stop of this.stops.splice(0)) stop();
  }

  private onClientEnded(): void {
    if (this.getState().progress.status === 'running') this.setProgress(readyRecord('ready_to_launch'));
  }

  /** Fetches the channel's folder, then syncs the video settings and refreshes the installation. */
  private async loadChannel(): Promise<void> {
    const generation = this.getState().generation + 1;
    this.update({ generation });
    const { manifestChannel } = this.getState();
    let installDir: string;
    try {
      installDir = await this.ipc.getDefaultInstallDir(manifestChannel);
    } catch (error) {
      if (this.stale(generation)) return;
      log.error('init_dir_failed', { error });
      this.setProgress(errorRecord('init_dir_failed', { detail: errorText(error) }));
      return;
    }
    if (this.stale(generation)) return;
    await Promise.all([this.syncVideoPreferences(installDir, generation), this.refresh(installDir, generation)]);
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
        const remoteVersion = await this.ipc.getRemoteManifestVersion(env.manifestUrl).catch(() => null);
        if (!this.stale(generation)) this.update({ remoteVersion });
      }
      return;
    }

    this.setProgress(checkingRecord('checking_updates'));
    const needed = await this.ipc.checkGameUpdateNeeded(env.manifestUrl, installDir).catch((error: unknown) => {
      log.warn('update_check_failed', { error });
      return false;
    });
    if (this.stale(generation)) return;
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
      log.error('startup_auto_patch_failed', { error });
      const { code, detail } = splitErrorCode(error);
      // Play stays possible with the files already on disk.
      this.setProgress(errorRecord(code ?? 'update_failed', { detail }), { isReady: true });
    }
  }

  /** Runs one patch run and shows how it ended; rejects with the back end's error text. */
  private async runUpdate(installDir: string, repair: boolean, generation: number): Promise<void> {
    const { env, clientVersion } = this.getState();
    const installed = await this.ipc.startGameUpdate(env.manifestUrl, installDir, repair);
    const version = (await this.ipc.getInstalledGameVersion(installDir).catch(() => null)) ?? clientVersion;
    if (this.stale(generation)) return;
    this.setProgress(readyRecord(...completionPhase(Boolean(installed), version)), {
      clientVersion: version,
      isGameInstalled: true,
      isReady: true,
    });
  }

  private async installDirOrDefault(): Promise<string> {
    const { installDir, manifestChannel } = this.getState();
    if (installDir) return installDir;
    const dir = await this.ipc.getDefaultInstallDir(manifestChannel);
    this.update({ installDir: dir });
    return dir;
  }

  /** Installs, updates or (with `repair`) verifies every file. */
  async updateOrInstallGame(repair = false): Promise<void> {
    const generation = this.getState().generation;
    this.setProgress(checkingRecord(repair ? 'preparing_repair' : 'checking_manifest'));
    try {
      await this.runUpdate(await this.installDirOrDefault(), repair, generation);
    } catch (error) {
      if (this.stale(generation)) return;
      log.error('game_update_failed', { error });
      const { code, detail } = splitErrorCode(error);
      this.setProgress(errorRecord(code ?? 'generic', { detail }));
    }
  }

  verifyAndRepairGame(): Promise<void> {
    return this.updateOrInstallGame(true);
  }

  /** Starts the game, running a pending update instead when the check finds one. */
  async playGame(safeMode = false): Promise<void> {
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
      await this.updateOrInstallGame(false);
      return;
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
      const text = errorText(error);
      const { code, detail } = splitErrorCode(text);
      this.setProgress(
        code === 'client_already_running'
          ? errorRecord('client_already_running', { detail })
          : errorRecord('launch_failed', { detail: text }),
      );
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

  /** Switches to another channel and loads its installation as at start-up. */
  selectManifestChannel(channel: string): void {
    if (!isChannel(channel) || channel === this.getState().manifestChannel) return;
    this.prefs.setChannel(channel);
    this.setProgress(INITIAL_PROGRESS, {
      manifestChannel: channel,
      env: buildEnvironmentConfig(channel, this.settings),
      installDir: '',
      clientVersion: null,
      remoteVersion: null,
      isGameInstalled: false,
      isReady: false,
    });
    void this.loadChannel();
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
