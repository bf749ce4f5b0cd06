// Requests about the timer from outside the window: the desktop's shortcut toggles the timer,
// the track reminder starts one or asks for the work field. They act on the card as the window's
// own buttons do (its drafts, its rules); whatever needs the user's eyes (no sign-in yet, the
// finish reminder, a failure) brings the window forward.
import type { PageContext } from "../context";
import { canEdit, timerWorkspaceMatches } from "../state";
import { startTimer, stopTimer } from "./actions";
import { usePageSubscription } from "./hooks";

export type TimerRequest = "toggle" | "start" | "focus-work";

const WORK_FIELD = ".work-description input";

export function timerRequestOf(payload: unknown): TimerRequest | null {
  const action = (payload as { action?: unknown } | null)?.action;
  return action === "toggle" || action === "start" || action === "focus-work" ? action : null;
}

function showWindow(ctx: PageContext): void {
  ctx.host?.invoke("focus_main_window", {}).catch(() => undefined);
}

function focusWorkField(): void {
  setTimeout(() => document.querySelector<HTMLInputElement>(WORK_FIELD)?.focus(), 0);
}

export async function handleTimerRequest(ctx: PageContext, request: TimerRequest): Promise<void> {
  const { store } = ctx;
  const state = store.getState();
  if (request === "focus-work") {
    showWindow(ctx);
    store.update({ view: "timer" });
    focusWorkField();
    return;
  }
  // An action already under way settles on its own; a second press changes nothing.
  if (state.busy) return;
  if (state.timer && request === "toggle") {
    if (!timerWorkspaceMatches(state)) return showWindow(ctx);
    await stopTimer(ctx);
  } else if (!state.timer) {
    if (!state.session || state.booting || state.loading || !canEdit(state)) return showWindow(ctx);
    await startTimer(ctx);
  } else {
    return;
  }
  const after = store.getState();
  if (after.finishReminderOpen || after.errorMessage) showWindow(ctx);
}

/** One subscription to the host's timer requests for the life of the page. */
export function useTimerRequests(ctx: PageContext): void {
  usePageSubscription(() =>
    ctx.host?.onTimerRequest((payload) => {
      const request = timerRequestOf(payload);
      if (request) void handleTimerRequest(ctx, request);
    }),
  );
}
