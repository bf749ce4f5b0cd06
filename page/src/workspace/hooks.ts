import { useEffect } from "preact/hooks";
import type { PageContext } from "../context";
import { accessToken, isOwnTimer, timeZoneOf, type PageState } from "../state";
import { everyWhileVisible } from "../visible";
import { loadAccount, pollDay, pollTimer } from "./data";

export const DAY_POLL_MS = 60_000;
export const TIMER_POLL_MS = 30_000;

function useInterval(run: (() => void) | null, periodMs: number, keys: unknown[]): void {
  useEffect(() => {
    if (!run) return;
    const interval = setInterval(run, periodMs);
    return () => clearInterval(interval);
  }, [run !== null, ...keys]);
}

/** The account load: for each new access token while the account is not loaded for this sign-in. */
export function useAccountLoad(ctx: PageContext, state: PageState): void {
  const token = accessToken(state);
  useEffect(() => {
    if (token) void loadAccount(ctx);
  }, [token]);
}

/**
 * Every 60 s while the window shows: reload the selected workspace when the day it holds is not
 * today any more. Nobody reads the day while the window is hidden, so the check sleeps then and
 * looks once as soon as the window shows again.
 */
export function useDayPoll(ctx: PageContext, state: PageState): void {
  const token = accessToken(state);
  const active = Boolean(token && state.account && state.workspaceId);
  useEffect(() => {
    if (!active) return;
    const check = () => void pollDay(ctx);
    return everyWhileVisible(check, DAY_POLL_MS, check);
  }, [active, token, state.account, state.workspaceId]);
}

/** Every 30 s while no timer of this device runs (the host follows that one): look for other devices' timers. */
export function useTimerPoll(ctx: PageContext, state: PageState): void {
  const token = accessToken(state);
  const { timer } = state;
  const knownTimerId = timer?.id ?? null;
  const active = Boolean(token && state.account) && !isOwnTimer(timer, ctx.deviceId);
  useInterval(active ? () => void pollTimer(ctx, knownTimerId) : null, TIMER_POLL_MS, [
    token,
    state.account,
    knownTimerId,
    timer?.originDeviceId,
    timeZoneOf(state),
    state.workspaceId,
  ]);
}
