import { vi } from "vitest";
import type { AuthApi, HostPort, RootAuthContext, Session, SignInContext } from "../../src/auth/flow";
import { MemoryStorage, verifierStore, CODE_VERIFIER_KEY } from "../../src/auth/storage";

export function session(refreshToken: string): Session {
  return {
    access_token: `access-${refreshToken}`,
    refresh_token: refreshToken,
    token_type: "bearer",
    expires_in: 3600,
    user: { id: "u1" },
  } as unknown as Session;
}

type Result = { data: unknown; error: { message?: string; code?: string } | null };

/** An auth client stand-in whose answers the test sets. */
export function fakeAuth(storage: MemoryStorage) {
  const ok = (s: Session | null): Result => ({ data: { session: s }, error: null });
  const auth = {
    refreshSession: vi.fn(async (_current?: { refresh_token: string }): Promise<Result> => ok(session("rotated"))),
    exchangeCodeForSession: vi.fn(async (_code: string): Promise<Result> => ok(session("exchanged"))),
    signInWithPassword: vi.fn(async (_c: { email: string; password: string }): Promise<Result> => ok(session("pw"))),
    signInWithOAuth: vi.fn(async (): Promise<Result> => {
      storage.setItem(CODE_VERIFIER_KEY, "verifier");
      return {
        data: {
          url:
            "https://localhost:47820/auth/v1/authorize?provider=google&redirect_to=com.hourglade.desktop%3A%2F%2Fauth%2Fcallback&code_challenge=abc&code_challenge_method=s256",
        },
        error: null,
      };
    }),
    onAuthStateChange: vi.fn(() => ({ data: { subscription: { unsubscribe: vi.fn() } } })),
    signOut: vi.fn(async () => ({ error: null })),
  };
  return auth;
}

/** A host stand-in: commands answered from a table, deep links pushed by the test. */
export function fakeHost(options: { token?: string | null; launchUrls?: string[] | null } = {}) {
  const failing = new Set<string>();
  let deepLinkHandler: ((urls: string[]) => void) | null = null;
  let runtimeHandler: ((event: unknown) => void) | null = null;
  // One end per subscription, so that a test sees which subscription was ended.
  const unsubscribe = vi.fn();
  const endRuntimeEvents = vi.fn();
  const host = {
    invoke: vi.fn(async (command: string, _args?: Record<string, unknown>): Promise<unknown> => {
      if (failing.has(command)) throw new Error(`${command} failed`);
      if (command === "load_refresh_token") return options.token ?? null;
      return null;
    }),
    getLaunchUrls: vi.fn(async () => {
      if (failing.has("launch")) throw new Error("launch failed");
      return options.launchUrls ?? null;
    }),
    onDeepLinkUrls: vi.fn(async (handler: (urls: string[]) => void) => {
      if (failing.has("subscribe")) throw new Error("subscribe failed");
      deepLinkHandler = handler;
      return unsubscribe;
    }),
    onRuntimeEvent: vi.fn(async (handler: (event: unknown) => void) => {
      runtimeHandler = handler;
      return endRuntimeEvents;
    }),
    onTimerRequest: vi.fn(async () => () => undefined),
    openUrl: vi.fn(async (_url: string) => {
      if (failing.has("open")) throw new Error("open failed");
    }),
  };
  return {
    host,
    unsubscribe,
    endRuntimeEvents,
    fail: (what: string) => failing.add(what),
    pushDeepLink: (urls: string[]) => deepLinkHandler?.(urls),
    pushRuntimeEvent: (event: unknown) => runtimeHandler?.(event),
    commands: () => host.invoke.mock.calls.map((call) => call[0]),
  };
}

/** A root context that records the state it is given. */
export function rootContext(auth: ReturnType<typeof fakeAuth>, host: HostPort | null, storage: MemoryStorage) {
  const state = {
    session: null as Session | null,
    authError: null as string | null,
    oauthProcessing: false,
    booting: true,
    active: true,
    processingLog: [] as boolean[],
  };
  const ctx: RootAuthContext = {
    auth: auth as unknown as AuthApi,
    host,
    verifier: verifierStore(storage),
    handledCallbackUrls: new Set(),
    isActive: () => state.active,
    hasSession: () => state.session !== null,
    setSession: (s) => (state.session = s),
    setAuthError: (m) => (state.authError = m),
    setOauthProcessing: (p) => {
      state.oauthProcessing = p;
      state.processingLog.push(p);
    },
    setBooting: (b) => (state.booting = b),
    keepDeepLinkSubscription: vi.fn(),
  };
  return { ctx, state };
}

export function signInContext(auth: ReturnType<typeof fakeAuth>, host: HostPort | null, storage: MemoryStorage) {
  const state = {
    pending: null as string | null,
    pendingLog: [] as (string | null)[],
    signInError: null as string | null,
    authErrorCleared: 0,
    session: null as Session | null,
    oauthProcessing: false,
  };
  const ctx: SignInContext = {
    auth: auth as unknown as AuthApi,
    host,
    verifier: verifierStore(storage),
    isBusy: () => state.pending !== null || state.oauthProcessing,
    setPending: (p) => {
      state.pending = p;
      state.pendingLog.push(p);
    },
    setSignInError: (m) => (state.signInError = m),
    clearAuthError: () => state.authErrorCleared++,
    onSession: (s) => (state.session = s),
  };
  return { ctx, state };
}
