import { EventHub, type EventHandler, type Transport } from './transport';

interface BridgeHandler {
  postMessage(message: string): Promise<unknown>;
}

export interface BridgeWindow {
  webkit?: { messageHandlers?: { bridge?: BridgeHandler } };
  __talvex?: { emit(name: string, payload: unknown): void };
}

export function findBridge(win: BridgeWindow): BridgeHandler | null {
  return win.webkit?.messageHandlers?.bridge ?? null;
}

/**
 * Transport inside the launcher window: calls go to the shell's script message handler as JSON
 * text; the shell delivers events by calling `window.__talvex.emit(name, payload)`.
 */
export class WebKitTransport implements Transport {
  readonly embedded = true;
  private readonly hub = new EventHub();

  constructor(private readonly bridge: BridgeHandler, win: BridgeWindow) {
    win.__talvex = {
      emit: (name, payload) => this.hub.emit(name, typeof payload === 'string' ? parseMaybeJson(payload) : payload),
    };
  }

  async invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    const reply = await this.bridge.postMessage(JSON.stringify({ cmd, args }));
    return reply === undefined ? null : reply;
  }

  listen(event: string, handler: EventHandler): () => void {
    return this.hub.add(event, handler);
  }
}

// The shell sends payloads as JSON values; a payload that arrives as JSON text is read the same way.
function parseMaybeJson(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}
