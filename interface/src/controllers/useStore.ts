import { useRef, useSyncExternalStore } from 'react';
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
export function useStore<T extends object, S>(store: Store<T>, select: (state: T) => S): S {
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
  return useSyncExternalStore(store.subscribe, snapshot, snapshot);
}
