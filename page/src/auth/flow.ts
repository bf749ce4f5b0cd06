import type { Session } from "@supabase/auth-js";
import { AUTH_CALLBACK_URL, AUTH_URL, REQUEST_TIMEOUT_MS } from "../config";
import { endSubscription, type HostPort, type Unsubscribe } from "../host";
import { isTrustedAuthorizeUrl, parseAuthCallback } from "./callback";
import { messages } from "./messages";
import type { VerifierStore } from "./storage";

export type { Session };

type Outcome<T> = Promise<{ data: T; error: { message?: string; code?: string } | null }>;

/** The operations of the auth client that the page uses. */
export interface AuthApi {
  onAuthStateChange(callback: (event: string, session: Session | null) => void): {
    data: { subscription: { unsubscribe(): void } };
  };
  signInWithOAuth(credentials: {
    provider: "google";
    options: { redirectTo: string; skipBrowserRedirect: boolean };
  }): Outcome<{ url?: string | null } | null>;
  exchangeCodeForSession(code: string): Outcome<{ session: Session | null } | null>;
  signInWithPassword(credentials: { email: string; password: string }): Outcome<{ session: Session | null } | null>;
  refreshSession(current?: { refresh_token: string }): Outcome<{ session: Session | null } | null>;
  signOut(options: { scope: "local" }): Promise<{ error: unknown }>;
}

export type { HostPort };

/** `AppRoot`'s part of the sign-in state. Setters change nothing once the root is gone. */
export interface RootAuthContext {
  auth: AuthApi;
  host: HostPort | null;
  verifier: VerifierStore;
  handledCallbackUrls: Set<string>;
  isActive(): boolean;
  /** Whether the user is signed in now. */
  hasSession(): boolean;
  setSession(session: Session | null): void;
  setAuthError(message: string | null): void;
  setOauthProcessing(processing: boolean): void;
  setBooting(booting: boolean): void;
  /** Keeps the deep-link subscription so the root can end it when it is torn down. */
  keepDeepLinkSubscription(unsubscribe: Unsubscribe): void;
}

const FATAL_REFRESH_CODES = new Set(["refresh_token_not_found", "refresh_token_already_used", "bad_jwt"]);
const HANDLED_CALLBACK_LIMIT = 20;

/** Whether a refresh error means the saved login is dead. */
export function isFatalRefreshError(error: unknown): boolean {
  if (error === null || typeof error !== "object") return false;
  const code = (error as { code?: unknown }).code;
  return typeof code === "string" && FATAL_REFRESH_CODES.has(code);
}

/**
 * Handles deep links one after the other; resolves to whether any of them was an auth
 * callback. A URL already handled is not exchanged again.
 */
export async function handleCallbackUrls(ctx: RootAuthContext, urls: string[]): Promise<boolean> {
  let sawCallback = false;
  for (const url of urls) {
    const parsed = parseAuthCallback(url);
    if (!parsed) continue;
    sawCallback = true;
    if (ctx.handledCallbackUrls.has(url)) continue;
    if (ctx.handledCallbackUrls.size >= HANDLED_CALLBACK_LIMIT) ctx.handledCallbackUrls.clear();
    ctx.handledCallbackUrls.add(url);
    if (ctx.hasSession()) {
      // A callback of a Google start left open in the browser while the user signed in another
      // way: its code is not exchanged, so the signed-in session and its data stay one account's.
      ctx.verifier.clearCodeVerifier();
      continue;
    }

    ctx.setOauthProcessing(true);
    ctx.setAuthError(null);
    try {
      await ctx.host?.invoke("focus_main_window", {});
    } catch {
      // Bringing the window forward is a courtesy; the sign-in goes on without it.
    }

    if ("error" in parsed) {
      ctx.verifier.clearCodeVerifier();
      ctx.setAuthError(parsed.error);
      ctx.setOauthProcessing(false);
      continue;
    }
    if (!ctx.verifier.hasCodeVerifier()) {
      ctx.setAuthError(messages.googleExpired);
      ctx.setOauthProcessing(false);
      continue;
    }

    let session: Session | null = null;
    try {
      const { data, error } = await ctx.auth.exchangeCodeForSession(parsed.code);
      session = error ? null : (data?.session ?? null);
    } catch {
      session = null;
    }
    ctx.verifier.clearCodeVerifier();
    ctx.setOauthProcessing(false);
    if (session) ctx.setSession(session);
    else ctx.setAuthError(messages.googleNotCompleted);
  }
  return sawCallback;
}

async function restoreFromToken(ctx: RootAuthContext, host: HostPort): Promise<void> {
  let token: unknown;
  try {
    token = await host.invoke("load_refresh_token", {});
  } catch {
    ctx.setAuthError(messages.keychainUnavailable);
    return;
  }
  if (typeof token !== "string" || token === "") return;

  try {
    // The auth client retries a refresh that gets no answer for up to 30 s; the start screen
    // waits no longer than any other request. A later success still arrives through the
    // auth-state notification.
    let limit: ReturnType<typeof setTimeout> | undefined;
    const outcome = await Promise.race([
      ctx.auth.refreshSession({ refresh_token: token }),
      new Promise<null>((resolve) => (limit = setTimeout(resolve, REQUEST_TIMEOUT_MS, null))),
    ]).finally(() => clearTimeout(limit));
    if (outcome === null) {
      ctx.setAuthError(messages.restoreFailed);
      return;
    }
    const { data, error } = outcome;
    if (!error && data?.session) {
      ctx.setSession(data.session);
      return;
    }
    if (isFatalRefreshError(error)) {
      await host.invoke("delete_refresh_token", {}).catch(() => undefined);
      ctx.setAuthError(null);
      return;
    }
  } catch {
    // A failure of the call itself is treated like any other non-fatal refresh error.
  }
  ctx.setAuthError(messages.restoreFailed);
}

/**
 * Start-up: sets up deep-link intake, handles the launch URLs, and otherwise restores the
 * login from the refresh token the host keeps. Ends the start screen in every case.
 */
export async function restoreSavedLogin(ctx: RootAuthContext): Promise<void> {
  const host = ctx.host;
  if (!host) {
    ctx.setBooting(false);
    return;
  }

  let handled = false;
  try {
    const unsubscribe = await host.onDeepLinkUrls((urls) => {
      void handleCallbackUrls(ctx, urls);
    });
    if (!ctx.isActive()) {
      endSubscription(unsubscribe);
      return;
    }
    ctx.keepDeepLinkSubscription(unsubscribe);
    const launchUrls = await host.getLaunchUrls();
    handled = launchUrls && launchUrls.length > 0 ? await handleCallbackUrls(ctx, launchUrls) : false;
  } catch {
    ctx.setAuthError(messages.googleInitFailed);
    handled = false;
  }

  if (!handled) await restoreFromToken(ctx, host);
  ctx.setBooting(false);
}

/**
 * Keeps the host's saved refresh token in step with the auth client's sessions. The client
 * announces the same session again whenever the window is shown; only a new refresh token is
 * written (and a failed write is not repeated for the same token, so its notice shows once).
 */
export function refreshTokenSaver(host: HostPort | null, onFailure: () => void): (session: Session | null) => void {
  let written: string | null = null;
  return (session) => {
    const token = session?.refresh_token || null;
    if (!host || token === written) return;
    written = token;
    if (token) host.invoke("save_refresh_token", { refreshToken: token }).catch(onFailure);
  };
}

export type SignInPending = "google" | "password" | null;

/** The sign-in screen's part of the sign-in state. */
export interface SignInContext {
  auth: AuthApi;
  host: HostPort | null;
  verifier: VerifierStore;
  /** True while a sign-in is starting or a Google callback is being handled. */
  isBusy(): boolean;
  setPending(pending: SignInPending): void;
  setSignInError(message: string | null): void;
  clearAuthError(): void;
  onSession(session: Session): void;
}

function beginSignIn(ctx: SignInContext, pending: Exclude<SignInPending, null>): boolean {
  if (ctx.isBusy()) return false;
  ctx.setPending(pending);
  ctx.setSignInError(null);
  ctx.clearAuthError();
  return true;
}

async function openAuthorizeUrl(ctx: SignInContext): Promise<boolean> {
  try {
    const { data, error } = await ctx.auth.signInWithOAuth({
      provider: "google",
      options: { redirectTo: AUTH_CALLBACK_URL, skipBrowserRedirect: true },
    });
    const url = data?.url;
    if (error || !url || !isTrustedAuthorizeUrl(url, AUTH_URL)) return false;
    if (!ctx.host) throw new Error("The desktop host is not available.");
    await ctx.host.openUrl(url);
    return true;
  } catch {
    return false;
  }
}

/** Starts Google sign-in in the system browser; the callback deep link finishes it. */
export async function startGoogleSignIn(ctx: SignInContext): Promise<void> {
  if (!beginSignIn(ctx, "google")) return;
  const opened = await openAuthorizeUrl(ctx);
  if (!opened) {
    ctx.verifier.clearCodeVerifier();
    ctx.setSignInError(messages.googleStartFailed);
  }
  ctx.setPending(null);
}

/** Signs in with the e-mail and password exactly as typed. */
export async function submitPasswordSignIn(ctx: SignInContext, email: string, password: string): Promise<void> {
  if (!beginSignIn(ctx, "password")) return;
  let session: Session | null = null;
  let message: string | undefined;
  try {
    const { data, error } = await ctx.auth.signInWithPassword({ email, password });
    if (error) message = error.message;
    else session = data?.session ?? null;
  } catch (thrown) {
    message = thrown instanceof Error ? thrown.message : undefined;
  }
  ctx.setPending(null);
  if (session) ctx.onSession(session);
  else ctx.setSignInError(message || messages.signInFailed);
}
