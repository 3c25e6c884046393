// A transport for tests: answers commands from handlers the test gives and records every call.
import { EventHub, type EventHandler, type Transport } from '../ipc/transport';

export type Handler = (args: Record<string, unknown>) => unknown;

export class ScriptedTransport implements Transport {
  readonly calls: { cmd: string; args: Record<string, unknown> }[] = [];
  private readonly hub = new EventHub();

  constructor(
    private handlers: Record<string, Handler> = {},
    readonly embedded = true,
  ) {}

  on(cmd: string, handler: Handler): this {
    this.handlers[cmd] = handler;
    return this;
  }

  async invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ cmd, args });
    const handler = this.handlers[cmd];
    if (!handler) throw new Error(`unknown command ${cmd}`);
    return await handler(args);
  }

  listen(event: string, handler: EventHandler): () => void {
    return this.hub.add(event, handler);
  }

  emit(event: string, payload: unknown): void {
    this.hub.emit(event, payload);
  }

  callsOf(cmd: string) {
    return this.calls.filter((call) => call.cmd === cmd).map((call) => call.args);
  }
}

/** A promise the test settles by hand. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Lets pending promise callbacks run. */
export const flush = async (rounds = 5) => {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
  await new Promise((r) => setTimeout(r, 0));
};

/** A Storage whose every access throws, as when the web view refuses local storage. */
export const throwingStorage = (): Storage => {
  const fail = () => {
    throw new Error('SecurityError: storage disabled');
  };
  return { getItem: fail, setItem: fail, removeItem: fail, clear: fail, key: fail, get length(): number { return fail(); } } as Storage;
};

export function memoryStorage(initial: Record<string, string> = {}): Storage {
  const map = new Map(Object.entries(initial));
  return {
    getItem: (k) => (map.has(k) ? map.get(k)! : null),
    setItem: (k, v) => void map.set(k, String(v)),
    removeItem: (k) => void map.delete(k),
    clear: () => map.clear(),
    key: (i) => [...map.keys()][i] ?? null,
    get length() {
      return map.size;
    },
  };
}
