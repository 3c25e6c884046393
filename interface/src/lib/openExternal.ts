import type { LauncherIpc } from '../ipc/launcherIpc';
import { createLogger } from './diagnostics';

const log = createLogger('webview');

/**
 * Opens an address in the player's browser through the shell; when the shell cannot, in a new
 * browser window of the web view (a plain browser during development has no shell opener).
 */
export async function openExternal(
  ipc: Pick<LauncherIpc, 'openExternalUrl'>,
  url: string,
  openWindow: (url: string) => void = (target) => void window.open(target, '_blank', 'noopener'),
): Promise<void> {
  try {
    await ipc.openExternalUrl(url);
  } catch (error) {
    log.warn('open_external_link_failed', { url, error });
    openWindow(url);
  }
}
