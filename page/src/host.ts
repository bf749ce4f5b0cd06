// The page's side of the desktop host bridge. The host installs `window.__HOURGLADE__` in the
// app's own window only; everything here degrades to "no host" in an ordinary browser.

export interface HostEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export interface HostBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: HostEvent) => void): Promise<() => void>;
}

export type Unsubscribe = () => void | Promise<void>;

/** Ends a subscription; the host's unsubscribe may be asynchronous and its failure is moot. */
export function endSubscription(unsubscribe: Unsubscribe | null | undefined): void {
  try {
    const result = unsubscribe?.();
    if (result && typeof result.catch === "function") result.catch(() => undefined);
  } catch {
    // Nothing left to end.
  }
}

declare global {
  interface Window {
    __HOURGLADE__?: HostBridge;
  }
}

export const DEEP_LINK_EVENT = "deep-link://new-url";

function findBridge(): HostBridge | null {
  if (typeof window === "undefined") return null;
  const bridge = window.__HOURGLADE__;
  return bridge && typeof bridge.invoke === "function" ? bridge : null;
}

/** Whether the page runs inside the desktop host; decided once when the page loads. */
export const hasHost: boolean = findBridge() !== null;

function bridge(): HostBridge {
  const found = hasHost ? findBridge() : null;
  if (!found) throw new Error("The desktop host is not available.");
  return found;
}

/** Runs a host command; rejects with the host's error message. */
export async function invokeHost<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return (await bridge().invoke(command, args)) as T;
}

/** Subscribes to a host event; resolves to the unsubscribe operation once it is in place. */
export async function listenHost<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unsubscribe> {
  return bridge().listen(event, (emitted) => handler(emitted.payload as T));
}

/** The deep-link URLs the application was opened with, or null. */
export async function getLaunchUrls(): Promise<string[] | null> {
  const urls = await invokeHost<unknown>("deep_link.get_current", {});
  return Array.isArray(urls) ? urls.filter((url): url is string => typeof url === "string") : null;
}

/** Calls `handler` with each list of deep-link URLs that reaches the running application. */
export function onDeepLinkUrls(handler: (urls: string[]) => void): Promise<Unsubscribe> {
  return listenHost<unknown>(DEEP_LINK_EVENT, (payload) => {
    if (Array.isArray(payload)) handler(payload.filter((url): url is string => typeof url === "string"));
  });
}

export const RUNTIME_EVENT = "timer-runtime-event";

/** Calls `handler` with the payload of each runtime event of the host's timer guard. */
export function onRuntimeEvent(handler: (event: unknown) => void): Promise<Unsubscribe> {
  return listenHost<unknown>(RUNTIME_EVENT, handler);
}

export const TIMER_REQUEST_EVENT = "timer-request";

/** Calls `handler` with the payload of each timer request from the desktop (shortcut, reminder). */
export function onTimerRequest(handler: (request: unknown) => void): Promise<Unsubscribe> {
  return listenHost<unknown>(TIMER_REQUEST_EVENT, handler);
}

/** What the page needs of the desktop host. */
export interface HostPort {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  getLaunchUrls(): Promise<string[] | null>;
  onDeepLinkUrls(handler: (urls: string[]) => void): Promise<Unsubscribe>;
  onRuntimeEvent(handler: (event: unknown) => void): Promise<Unsubscribe>;
  onTimerRequest(handler: (request: unknown) => void): Promise<Unsubscribe>;
  openUrl(url: string): Promise<void>;
}

/** The host's operations, or null outside the desktop host. */
export function hostPort(): HostPort | null {
  return hasHost ? { invoke: invokeHost, getLaunchUrls, onDeepLinkUrls, onRuntimeEvent, onTimerRequest, openUrl: openUrlWithHost } : null;
}

/** Hands a URL to the host's opener (the system browser); rejects when the opener fails. */
export async function openUrlWithHost(url: string): Promise<void> {
  await invokeHost("opener.open_url", { url });
}
