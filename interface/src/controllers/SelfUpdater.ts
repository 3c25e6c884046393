import { createLogger } from '../lib/diagnostics';
import type { LauncherIpc } from '../ipc/launcherIpc';
import type { UpdaterProgressEvent } from '../ipc/types';
import type { PreferencesStore } from '../storage/PreferencesStore';
import { Store } from './store';

const log = createLogger('self_update');

export interface SelfUpdateState {
  isUpdating: boolean;
  targetVersion: string | null;
  installed: boolean;
  /** Download percentage, null while the size is unknown. */
  percent: number | null;
  /** A newer version that only the system's package manager can install, when one is offered. */
  packageManagerVersion: string | null;
}

const IDLE: SelfUpdateState = {
  isUpdating: false,
  targetVersion: null,
  installed: false,
  percent: null,
  packageManagerVersion: null,
};

/** Checks once per start for a newer launcher, installs it and restarts into it. */
export class SelfUpdater extends Store<SelfUpdateState> {
  private started = false;

  constructor(
    private readonly ipc: LauncherIpc,
    private readonly prefs: PreferencesStore,
    private readonly clock: () => number = () => Date.now(),
  ) {
    super(IDLE);
  }

  async run(): Promise<void> {
    if (this.started) return;
    this.started = true;
    try {
      const update = await this.ipc.checkLauncherUpdate();
      if (!update || typeof update.version !== 'string') {
        this.prefs.removeLastUpdateAttempt();
        return;
      }
      if (update.packageManaged === true) {
        this.setState({ packageManagerVersion: update.version });
        return;
      }
      const last = this.prefs.getLastUpdateAttempt();
      if (last && last.version === update.version) {
        log.warn('restart_loop_prevented', {
          version: update.version,
          reason: `Target version ${update.version} was already installed and relaunched, but binary did not report the updated version. Skipping auto-update to prevent infinite restart loop.`,
        });
        return;
      }
      if (last) this.prefs.removeLastUpdateAttempt();

      this.setState({ ...IDLE, isUpdating: true, targetVersion: update.version });
      let length = 0;
      let downloaded = 0;
      await this.ipc.downloadAndInstallLauncherUpdate(update, (event: UpdaterProgressEvent) => {
        if (event.event === 'Started') {
          length = typeof event.contentLength === 'number' && event.contentLength > 0 ? event.contentLength : 0;
          downloaded = 0;
        } else if (event.event === 'Progress') {
          downloaded += Number(event.chunkLength) || 0;
          if (length > 0) this.setState({ percent: Math.round((downloaded / length) * 100) });
        } else if (event.event === 'Finished') {
          this.setState({ installed: true, percent: 100 });
        }
      });
      this.setState({ installed: true, percent: 100 });
      this.prefs.setLastUpdateAttempt({ version: update.version, timestamp: this.clock(), attempts: 1 });
      await this.ipc.restartLauncher();
    } catch (error) {
      log.warn('self_update_check_failed', { error });
      // The launcher keeps running in its current version and stays usable.
      this.setState(IDLE);
    }
  }
}
