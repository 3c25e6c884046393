import { HttpTransport } from './httpTransport';
import { LauncherIpc } from './launcherIpc';
import type { Transport } from './transport';
import { WebKitTransport, findBridge, type BridgeWindow } from './webkitTransport';

/** Picks the launcher's WebKit bridge when present, else the development host over HTTP. */
export function chooseTransport(win: Window & BridgeWindow): Transport {
  const bridge = findBridge(win);
  if (bridge) return new WebKitTransport(bridge, win);
  const token = new URLSearchParams(win.location.search).get('token') ?? '';
  return new HttpTransport(win.location.origin, token);
}

export function connectLauncherIpc(win: Window & BridgeWindow = window): LauncherIpc {
  return new LauncherIpc(chooseTransport(win));
}
