type Listener = () => void;

/** A small observable state holder; React reads it through useSyncExternalStore. */
export class Store<T extends object> {
  private listeners = new Set<Listener>();

  constructor(private state: T) {}

  getState = (): T => this.state;

  setState(patch: Partial<T> | ((state: T) => Partial<T> | T)): void {
    const next = typeof patch === 'function' ? patch(this.state) : patch;
    if (next === this.state) return;
    this.state = { ...this.state, ...next };
    for (const listener of [...this.listeners]) listener();
  }

  subscribe = (listener: Listener): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };
}
