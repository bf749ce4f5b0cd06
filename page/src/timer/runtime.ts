// Keeping the host's guard in step with the page, and answering the host's runtime events.
import { API_ORIGIN } from "../config";
import type { PageContext } from "../context";
import { accessToken, isOwnTimer, type PageState } from "../state";
import { refreshAfterRuntimeChange, timerMessages } from "./actions";
import { notifiesDesktop } from "./notify";

export interface RuntimeConfig {
  accessToken: string | null;
  timerId: string | null;
  deviceId: string;
  apiBaseUrl: string;
  projectId: string | null;
  description: string | null;
  startedAtMs: number | null;
  /** A timer runs for this user on any device: the host's track reminder waits meanwhile. */
  timerRunning: boolean;
}

/**
 * The whole configuration the host guards with; it names a timer only when this device started
 * it. A start the page cannot read goes as none: the host then shows no running time, but
 * still guards the timer.
 */
export function runtimeConfig(state: PageState, deviceId: string): RuntimeConfig {
  const own = isOwnTimer(state.timer, deviceId) ? state.timer : null;
  const startedAtMs = own ? Date.parse(own.startedAt) : Number.NaN;
  return {
    accessToken: accessToken(state),
    timerId: own ? own.id : null,
    deviceId,
    apiBaseUrl: API_ORIGIN,
    projectId: state.projectDraft || null,
    description: state.descriptionDraft.trim() || null,
    startedAtMs: Number.isNaN(startedAtMs) ? null : startedAtMs,
    timerRunning: state.timer !== null,
  };
}

/** What the page does about one runtime event; the three parts are independent. */
export interface RuntimeEventResponse {
  /** Reload the timer and the day, with this notice when no timer is left; null: no reload. */
  reloadMessage: string | null;
  refreshSession: boolean;
  offline: boolean;
  /** The host stopped the timer because the user asked it to from the tray. */
  stoppedByUser: boolean;
}

function field(value: unknown, key: string): unknown {
  return value !== null && typeof value === "object" ? (value as Record<string, unknown>)[key] : undefined;
}

/**
 * The notice for an event that may have ended the timer. A stop from the tray that the service
 * took is the user's own "Stop timer" (a quit's stop ends the page with it), so it says what
 * the window's own stop says for the same answer.
 */
function endedMessage(kind: unknown, status: unknown, body: unknown): string {
  if (kind === "idle-stop") return timerMessages.idleStopped;
  if (kind === "shell-stop" && typeof status === "number" && status >= 200 && status <= 299) {
    return field(field(body, "data"), "discarded") === true ? timerMessages.discarded : timerMessages.stopped;
  }
  return timerMessages.stoppedAutomatically;
}

export function runtimeEventResponse(event: unknown): RuntimeEventResponse {
  const kind = field(event, "kind");
  const status = field(event, "status");
  const body = field(event, "body");
  const outcome = field(field(body, "data"), "outcome");
  const ended =
    kind !== "heartbeat" ||
    outcome === "timer_stopped" ||
    outcome === "timer_discarded_too_short" ||
    field(body, "code") === "timer_changed";
  return {
    reloadMessage: ended ? endedMessage(kind, status, body) : null,
    refreshSession: status === 401 || status === 403,
    offline: status === 0,
    stoppedByUser: kind === "shell-stop",
  };
}

/** Reloads after a host event, and tells the desktop what the reload found when it should. */
async function reloadAndTell(ctx: PageContext, message: string, stoppedByUser: boolean): Promise<void> {
  const reload = await refreshAfterRuntimeChange(ctx, message);
  const notifier = ctx.notifier;
  if (notifier && notifiesDesktop({ windowShown: notifier.windowShown(), stoppedByUser, reload })) notifier.notify(message);
}

/**
 * The retry of a reload after a host event that failed: what it finds is told as the first
 * reload would have told it (the window is often hidden and the network still down when the
 * guard stops a timer at wake-up). The user's own stop from the tray is the event whose
 * notice is the window stop's.
 */
export function retryRuntimeRefresh(ctx: PageContext, message: string): Promise<void> {
  return reloadAndTell(ctx, message, message === timerMessages.stopped || message === timerMessages.discarded);
}

export function handleRuntimeEvent(ctx: PageContext, event: unknown): void {
  const response = runtimeEventResponse(event);
  const message = response.reloadMessage;
  if (message !== null) void reloadAndTell(ctx, message, response.stoppedByUser);
  if (response.refreshSession) {
    // The new access token reaches the host through the next configuration.
    void ctx.auth
      .refreshSession()
      .then(({ error }) => {
        if (!error) return refreshAfterRuntimeChange(ctx);
      })
      .catch(() => undefined);
  }
  if (response.offline) ctx.store.update({ notice: timerMessages.offline });
}
