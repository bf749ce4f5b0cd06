import { useEffect, useState } from "preact/hooks";

export type Change<S> = Partial<S> | ((state: S) => Partial<S>);

/**
 * A small state container: the page's state lives here, changes are patches computed by pure
 * functions, and async actions read the current state with `getState()` after every await.
 */
export interface Store<S> {
  getState(): S;
  update(change: Change<S>): void;
  subscribe(listener: () => void): () => void;
}

export function createStore<S extends object>(initial: S): Store<S> {
  let state = initial;
  const listeners = new Set<() => void>();
  return {
    getState: () => state,
    update(change) {
      const patch = typeof change === "function" ? change(state) : change;
      let changed = false;
      for (const key of Object.keys(patch) as (keyof S)[]) {
        if (!Object.is(state[key], patch[key])) changed = true;
      }
      if (!changed) return;
      state = { ...state, ...patch };
      for (const listener of [...listeners]) listener();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

/** The selected part of a store's state; the component re-renders only when that part changes. */
export function useStore<S, T>(store: Store<S>, select: (state: S) => T): T {
  const [, force] = useState(0);
  const selected = select(store.getState());
  useEffect(() => {
    let last = selected;
    const check = () => {
      const next = select(store.getState());
      if (!Object.is(next, last)) {
        last = next;
        force((n) => n + 1);
      }
    };
    check();
    return store.subscribe(check);
  }, [store, select]);
  return selected;
}
