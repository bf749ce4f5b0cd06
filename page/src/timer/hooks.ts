import { useEffect } from "preact/hooks";
import type { PageContext } from "../context";
import { endSubscription, type Unsubscribe } from "../host";
import { accessToken, type PageState } from "../state";
import { TIMER_POLL_MS } from "../workspace/hooks";
import { handleRuntimeEvent, retryRuntimeRefresh, runtimeConfig } from "./runtime";

/** Sends the whole runtime configuration at first show and whenever what the host needs changes. */
export function useRuntimeConfigSync(ctx: PageContext, state: PageState): void {
  const { timer } = state;
  useEffect(() => {
    ctx.host?.invoke("configure_runtime", { config: runtimeConfig(ctx.store.getState(), ctx.deviceId) }).catch(() => {
      // The next change sends the whole configuration again.
    });
  }, [state.session?.access_token, state.descriptionDraft, state.projectDraft, timer?.id, timer?.originDeviceId, timer?.startedAt]);
}

/**
 * Holds one subscription for the life of the page: `subscribe` is called once, and a
 * subscription that settles after the page has gone is ended at once.
 */
export function usePageSubscription(subscribe: () => Promise<Unsubscribe> | undefined): void {
  useEffect(() => {
    const subscribing = subscribe();
    if (!subscribing) return;
    let active = true;
    let unsubscribe: Unsubscribe | null = null;
    subscribing
      .then((end) => {
        if (active) unsubscribe = end;
        else endSubscription(end);
      })
      .catch(() => undefined);
    return () => {
      active = false;
      endSubscription(unsubscribe);
    };
  }, []);
}

/** One subscription to the host's runtime events for the life of the page. */
export function useRuntimeEvents(ctx: PageContext): void {
  usePageSubscription(() => ctx.host?.onRuntimeEvent((event) => handleRuntimeEvent(ctx, event)));
}

/** A reload after a host event that failed is tried again at the timer poll's spacing until it succeeds. */
export function useRuntimeRefreshRetry(ctx: PageContext, state: PageState): void {
  const token = accessToken(state);
  const pending = state.runtimeRefreshPending;
  useEffect(() => {
    if (!token || pending === null) return;
    const interval = setInterval(() => void retryRuntimeRefresh(ctx, pending), TIMER_POLL_MS);
    return () => clearInterval(interval);
  }, [token, pending]);
}
