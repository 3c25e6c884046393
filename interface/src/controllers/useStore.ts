import { useMemo, useRef, useSyncExternalStore } from 'react';
import type { Store } from './store';

/** Equal when both are the same value, or plain objects whose members are the same values. */
export function shallowEqual(a: unknown, b: unknown): boolean {
  if (Object.is(a, b)) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  const keysA = Object.keys(a);
  if (keysA.length !== Object.keys(b).length) return false;
  return keysA.every((key) => Object.prototype.hasOwnProperty.call(b, key) && Object.is((a as never)[key], (b as never)[key]));
}

/**
 * The part of a store's state that `select` picks. The component renders again only when that
 * part changes (compared member by member), not on every change of the store.
 */
export function useStore<T extends object, S>(store: Store<T>, select: (state: T) => S, options: { throttleMs?: number } = {}): S {
  const { throttleMs = 0 } = options;
  const subscribe = useMemo(() => (throttleMs > 0 ? throttled(store.subscribe, throttleMs) : store.subscribe), [store, throttleMs]);
  const cache = useRef<{ state: T; value: S } | null>(null);
  const snapshot = (): S => {
    const state = store.getState();
    const cached = cache.current;
    if (cached && cached.state === state) return cached.value;
    const value = select(state);
    const kept = cached && shallowEqual(cached.value, value) ? cached.value : value;
    cache.current = { state, value: kept };
    return kept;
  };
  return useSyncExternalStore(subscribe, snapshot, snapshot);
}

type Subscribe = (listener: () => void) => () => void;

/**
 * A subscription that passes on at most one change per `ms`: the first at once, later ones
 * together at the end of the interval, so that the last state always arrives.
 */
export function throttled(subscribe: Subscribe, ms: number): Subscribe {
  return (listener) => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    let pending = false;
    const flush = () => {
      timer = undefined;
      if (!pending) return;
      pending = false;
      timer = setTimeout(flush, ms);
      listener();
    };
    const stop = subscribe(() => {
      pending = true;
      if (timer === undefined) flush();
    });
    return () => {
      clearTimeout(timer);
      stop();
    };
  };
}
