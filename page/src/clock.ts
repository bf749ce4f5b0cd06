// The page's one-second clock for the running time. It lives in its own small store, so that a
// tick re-renders only what reads it, and it sleeps while the window is hidden (the tray keeps
// showing the time from the host), ticking at once when the page shows again.
import { useEffect } from "preact/hooks";
import { createStore, type Store } from "./store";
import { everyWhileVisible } from "./visible";

export interface ClockState {
  nowMs: number;
}

export type Clock = Store<ClockState>;

export function createClock(): Clock {
  return createStore<ClockState>({ nowMs: 0 });
}

export const TICK_MS = 1000;

/** Moves `clock` on to now; what reads it re-renders only if what it shows changed. */
export function tickClock(clock: Clock, now: () => number = Date.now): void {
  clock.update({ nowMs: now() });
}

/** Ticks `clock` every second from now on while the document is visible. */
export function startClock(clock: Clock, now: () => number = Date.now): () => void {
  const tick = () => tickClock(clock, now);
  return everyWhileVisible(tick, TICK_MS, () => {
    if (clock.getState().nowMs > 0) tick();
  });
}

export function useClockTicking(clock: Clock): void {
  useEffect(() => startClock(clock), [clock]);
}
