// Starting, stopping and reusing work from the timer card, and signing out (which first stops
// this device's timer). Every mutating action takes `busy` synchronously before its first await.
import type { PageContext } from "../context";
import { ApiError } from "../api";
import {
  clockOffsetFrom,
  isTimer,
  messageOf,
  startTimer as postStart,
  stopTimer as postStop,
  type Entry,
  type Timer,
} from "../service";
import { accessToken, canEdit, isOwnTimer, timeZoneOf, type PageState } from "../state";
import {
  applyOwnTimer,
  followTimerWorkspace,
  forThisSignIn,
  inOtherListedWorkspace,
  loadWorkspace,
  reloadTimer,
  StaleLoad,
  withClockOffset,
  withSelection,
  withSession,
} from "../workspace/data";
import type { ReloadResult } from "./notify";

export const timerMessages = {
  started: "Timer started.",
  startFailed: "Timer could not start.",
  stopped: "Timer stopped and entry saved.",
  discarded: "Stopped. A sub-minute timer was not added to your entries.",
  stopFailed: "Timer could not stop.",
  idleStopped: "Stopped after 5 minutes idle, the idle time wasn't counted.",
  stoppedAutomatically: "Timer stopped automatically.",
  offline: "Offline - the server will recover this timer from its last heartbeat.",
  refreshFailed: "Timer state changed, but the app could not refresh it.",
} as const;

function drafts(state: PageState) {
  return { description: state.descriptionDraft, projectId: state.projectDraft };
}

/** The finish reminder's sentence for the drafts, before " You can add them above or stop anyway.". */
export function finishReminderText(descriptionDraft: string, projectDraft: string): string {
  const noDescription = descriptionDraft.trim() === "";
  if (noDescription && !projectDraft) return "A description and project are still empty.";
  return noDescription ? "The description is still empty." : "The project is still empty.";
}

export async function startTimer(ctx: PageContext): Promise<void> {
  const { store } = ctx;
  const state = store.getState();
  const token = accessToken(state);
  if (!token || !state.workspaceId || state.busy) return;
  store.update({ busy: true, errorMessage: null, notice: null });
  let shown: Timer | null = null;
  try {
    // An answer after the session ended (the auth client can end it on its own) brings back nothing.
    const { timer, envelope } = await forThisSignIn(ctx, postStart(token, ctx.deviceId, state.workspaceId, drafts(state)));
    const offset = clockOffsetFrom(envelope, ctx.now());
    shown = timer;
    store.update((current) => ({
      ...applyOwnTimer(current, timer),
      ...withClockOffset(offset, current.clockOffsetMs),
      notice: timerMessages.started,
      busy: false,
    }));
  } catch (error) {
    if (error instanceof StaleLoad) return store.update({ busy: false });
    // The service names the timer that already runs; the card shows it in place of the start.
    const active = error instanceof ApiError ? error.problem.activeTimer : undefined;
    shown = isTimer(active) ? active : null;
    store.update((current) => ({
      ...(shown ? applyOwnTimer(current, shown) : {}),
      errorMessage: messageOf(error, timerMessages.startFailed),
      busy: false,
    }));
  }
  // A timer of another workspace than the selected one (one that already ran there, or this
  // start's own when the user changed workspace while it was on its way) could be neither
  // stopped nor left: its workspace is selected and loaded, as the timer poll does for one
  // found there.
  if (shown?.workspaceId && shown.workspaceId !== store.getState().workspaceId) await followTimerWorkspace(ctx, token, shown);
}

export async function stopTimer(ctx: PageContext, force = false): Promise<void> {
  const { store } = ctx;
  const state = store.getState();
  const token = accessToken(state);
  const timer = state.timer;
  if (!token || !timer || state.busy) return;
  if (!force && (state.descriptionDraft.trim() === "" || state.projectDraft === "")) {
    store.update({ finishReminderOpen: true });
    return;
  }
  store.update({ busy: true, errorMessage: null, notice: null });
  try {
    const { discarded } = await forThisSignIn(ctx, postStop(token, ctx.deviceId, timer.id, "user", drafts(state)));
    store.update((current) => ({
      ...applyOwnTimer(current, null),
      notice: discarded ? timerMessages.discarded : timerMessages.stopped,
    }));
    const { workspaceId } = store.getState();
    if (workspaceId) await loadWorkspace(ctx, token, workspaceId, timeZoneOf(store.getState()));
  } catch (error) {
    if (!(error instanceof StaleLoad)) store.update({ errorMessage: messageOf(error, timerMessages.stopFailed) });
    // The timer on the card is not the service's any more (stopped or replaced elsewhere):
    // read what runs now, so the card does not keep offering a stop that cannot succeed.
    if (error instanceof ApiError && error.code === "timer_changed") await reloadTimerAndDay(ctx, token).catch(() => undefined);
  }
  store.update({ busy: false });
}

/** Copies a recent entry into the drafts; nothing is started. */
export function reuseRecentWork(ctx: PageContext, entry: Entry): void {
  const state = ctx.store.getState();
  if (state.timer || !canEdit(state)) return;
  ctx.store.update({ descriptionDraft: entry.description ?? "", projectDraft: entry.projectId ?? "" });
}

/**
 * Reads the timer and reloads the day; a timer found in another workspace (started elsewhere
 * meanwhile) brings its workspace with it, so that it can be stopped.
 */
async function reloadTimerAndDay(ctx: PageContext, token: string): Promise<Timer | null> {
  const { store } = ctx;
  const generation = store.getState().signInGeneration;
  const found = await reloadTimer(ctx, token);
  // Moving the selection makes this the foreground load, as for the timer poll: a load of the
  // workspace left behind is then dropped, and `loading` ends with this one.
  const moves = found !== null && inOtherListedWorkspace(store.getState(), found);
  if (moves) store.update((current) => ({ ...withSelection(current, found.workspaceId), loading: true }));
  const { workspaceId } = store.getState();
  try {
    if (workspaceId) await loadWorkspace(ctx, token, workspaceId, timeZoneOf(store.getState()));
  } catch (error) {
    // Within the same sign-in a dropped day means the user chose another workspace meanwhile,
    // which loads its own day: the timer read stands, and with it what it found.
    if (!(error instanceof StaleLoad) || store.getState().signInGeneration !== generation) throw error;
  } finally {
    if (moves) store.update({ loading: false });
  }
  return found;
}

/**
 * Reloads the timer and the day after the host reported a change; says what the reload found.
 * The host has forgotten a timer it ended and the timer poll leaves this device's timer to the
 * host, so a failed reload stays pending and is tried again (`useRuntimeRefreshRetry`) until
 * one succeeds; else the ended timer would stay on the card for good.
 */
export async function refreshAfterRuntimeChange(
  ctx: PageContext,
  message: string = timerMessages.stoppedAutomatically,
): Promise<ReloadResult> {
  const { store } = ctx;
  const token = accessToken(store.getState());
  if (!token) return "skipped";
  const pendingBefore = store.getState().runtimeRefreshPending;
  const generation = store.getState().signInGeneration;
  try {
    const found = await reloadTimerAndDay(ctx, token);
    // A later event's reload failed while this one was on its way: that event is newer than
    // this read, so its retry stays and has the last word.
    if (store.getState().runtimeRefreshPending !== pendingBefore) return "skipped";
    store.update((current) => ({
      runtimeRefreshPending: null,
      ...(current.errorMessage === timerMessages.refreshFailed ? { errorMessage: null } : {}),
      ...(found ? {} : { notice: message }),
    }));
    return found ? "timer-left" : "no-timer";
  } catch (error) {
    if (error instanceof StaleLoad) {
      // The page's own start was applied while this read was on its way. Its answer may be
      // older than the host's change (a start answered late, after the host stopped the timer
      // that a poll had meanwhile found, which the start's answer brings back): the read is
      // made again, after it, so that the card does not keep a timer the service and the host
      // have ended. A sign-out, or the user's own stop, is newer than what this read could say.
      const state = store.getState();
      if (state.signInGeneration === generation && state.timer !== null) {
        return refreshAfterRuntimeChange(ctx, message);
      }
      store.update({ runtimeRefreshPending: null });
      return "skipped";
    }
    store.update({ errorMessage: timerMessages.refreshFailed, runtimeRefreshPending: message });
    return "failed";
  }
}

/** Signs out: stops this device's timer first (a failure does not keep the user signed in). */
export async function handleSignOut(ctx: PageContext): Promise<void> {
  const { store } = ctx;
  const state = store.getState();
  if (state.busy) return;
  store.update({ busy: true });
  const token = accessToken(state);
  if (token && isOwnTimer(state.timer, ctx.deviceId)) {
    try {
      await postStop(token, ctx.deviceId, state.timer.id, "logout", drafts(state));
      store.update((current) => applyOwnTimer(current, null));
    } catch {
      // The service keeps the timer; the sign-out goes on.
    }
  }
  try {
    await ctx.auth.signOut({ scope: "local" });
  } catch {
    // The local session is gone either way.
  }
  if (ctx.host) await ctx.host.invoke("delete_refresh_token", {}).catch(() => undefined);
  store.update((current) => ({ ...withSession(current, null), busy: false }));
}
