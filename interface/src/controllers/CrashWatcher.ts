import { createLogger } from '../lib/diagnostics';
import { openExternal } from '../lib/openExternal';
import type { LauncherIpc } from '../ipc/launcherIpc';
import type { CrashReport } from '../ipc/types';
import { buildCrashReportText } from './crashReport';
import { Store } from './store';

const log = createLogger('crash');

export interface CrashState {
  activeCrash: CrashReport | null;
}

/** Shows crash reports: live ones from the client watcher and one left from an earlier session. */
export class CrashWatcher extends Store<CrashState> {
  private stops: (() => void)[] = [];
  private disposed = false;

  constructor(
    private readonly ipc: LauncherIpc,
    private readonly clipboard: () => Pick<Clipboard, 'writeText'> | undefined = () => navigator.clipboard,
  ) {
    super({ activeCrash: null });
  }

  async start(): Promise<void> {
    try {
      this.stops.push(this.ipc.subscribeClientCrashed((report) => !this.disposed && this.setState({ activeCrash: report })));
    } catch (error) {
      log.warn('subscribe_client_crashed_failed', { error });
    }
    try {
      const pending = await this.ipc.consumePendingCrashReport();
      if (pending && !this.disposed && this.getState().activeCrash === null) this.setState({ activeCrash: pending });
    } catch (error) {
      log.warn('consume_pending_crash_failed', { error });
    }
  }

  dispose(): void {
    this.disposed = true;
    for (const stop of this.stops.splice(0)) stop();
  }

  dismissCrash(): void {
    this.setState({ activeCrash: null });
  }

  async openLogsDir(): Promise<void> {
    try {
      await this.ipc.openCrashesDirectory();
    } catch (error) {
      log.warn('open_crashes_dir_failed', { error });
    }
  }

  async openLauncherLogDir(): Promise<void> {
    try {
      await this.ipc.openLogsDirectory();
    } catch (error) {
      log.warn('open_logs_dir_failed', { error });
    }
  }

  openExternalLink(url: string): Promise<void> {
    return openExternal(this.ipc, url);
  }

  /** Copies the text report; false when there is nothing to copy or the clipboard refuses. */
  async copyReportToClipboard(launcherVersion: string | null): Promise<boolean> {
    const report = this.getState().activeCrash;
    const clipboard = this.clipboard();
    if (!report || !clipboard) return false;
    try {
      await clipboard.writeText(buildCrashReportText(report, launcherVersion));
      return true;
    } catch (error) {
      log.warn('copy_crash_report_failed', { error });
      return false;
    }
  }
}
