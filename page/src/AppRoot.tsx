import type { ComponentChildren } from "preact";
import { useEffect, useErrorBoundary, useRef, useState } from "preact/hooks";
import { refreshTokenSaver, restoreSavedLogin, type AuthApi, type RootAuthContext } from "./auth/flow";
import { messages } from "./auth/messages";
import { guardSignOut } from "./auth/session";
import type { ClientStorage } from "./auth/storage";
import { createClock, useClockTicking } from "./clock";
import type { PageContext } from "./context";
import { pageStorage } from "./device";
import { endSubscription, type HostPort, type Unsubscribe } from "./host";
import { BootScreen } from "./screens/BootScreen";
import { MainScreen } from "./screens/MainScreen";
import { SignInScreen } from "./screens/SignInScreen";
import { initialState, type PageState } from "./state";
import { createStore, useStore } from "./store";
import { useRuntimeConfigSync, useRuntimeEvents, useRuntimeRefreshRetry } from "./timer/hooks";
import { webNotifier } from "./timer/notify";
import { useTimerRequests } from "./timer/requests";
import { withSession } from "./workspace/data";
import { useAccountLoad, useDayPoll, useTimerPoll } from "./workspace/hooks";

export interface AppRootProps {
  auth: AuthApi;
  host: HostPort | null;
  /** The auth client's own storage, which `auth` keeps its session and verifier in. */
  clientStorage: ClientStorage;
  deviceId: string;
  storage?: Storage | null;
}

const wholeState = (state: PageState) => state;

/** Keeps the window usable when a screen fails to render: a message and a way back. */
export function ErrorBoundary(props: { children: ComponentChildren }) {
  const [error, reset] = useErrorBoundary();
  if (!error) return <>{props.children}</>;
  return (
    <main class="boot-shell">
      <p role="alert">Hourglade couldn’t show this screen.</p>
      <button type="button" class="add-button" onClick={reset}>
        Try again
      </button>
    </main>
  );
}

/** Owns the page's state and its subscriptions, and picks the screen. */
export function AppRoot(props: AppRootProps) {
  const [{ ctx, clock }] = useState(() => {
    const now = () => Date.now();
    const page: PageContext = {
      store: createStore(initialState(now())),
      auth: guardSignOut(props.auth, props.clientStorage),
      host: props.host,
      deviceId: props.deviceId,
      storage: props.storage === undefined ? pageStorage() : props.storage,
      now,
      notifier: props.host ? webNotifier() : null,
    };
    return { ctx: page, clock: createClock() };
  });
  const { store } = ctx;
  const state = useStore(store, wholeState);
  const handledCallbackUrls = useRef(new Set<string>());

  useClockTicking(clock);
  useAccountLoad(ctx, state);
  useDayPoll(ctx, state);
  useTimerPoll(ctx, state);
  useRuntimeConfigSync(ctx, state);
  useRuntimeEvents(ctx);
  useRuntimeRefreshRetry(ctx, state);
  useTimerRequests(ctx);

  useEffect(() => {
    let active = true;
    let deepLinkSubscription: Unsubscribe | null = null;
    const set = (patch: Partial<PageState>) => {
      if (active) store.update(patch);
    };

    const saveRefreshToken = refreshTokenSaver(props.host, () => set({ notice: messages.saveLoginFailed }));
    const { data } = ctx.auth.onAuthStateChange((event, nextSession) => {
      if (!active) return;
      // The auth client reads the session for its first notice before it delivers it; a sign-in
      // that completes in between is notified first, and the older "no session" must not undo it.
      if (event === "INITIAL_SESSION" && !nextSession && store.getState().session) return;
      store.update((current) => ({
        ...withSession(current, nextSession),
        // A session that arrives (also late, after the start screen gave up) ends any sign-in message.
        ...(nextSession ? { authError: null } : {}),
      }));
      saveRefreshToken(nextSession);
    });

    const auth: RootAuthContext = {
      auth: ctx.auth,
      host: props.host,
      verifier: props.clientStorage,
      handledCallbackUrls: handledCallbackUrls.current,
      isActive: () => active,
      hasSession: () => store.getState().session !== null,
      setSession: (session) => active && store.update((current) => withSession(current, session)),
      setAuthError: (authError) => set({ authError }),
      setOauthProcessing: (oauthProcessing) => set({ oauthProcessing }),
      setBooting: (booting) => set({ booting }),
      keepDeepLinkSubscription: (unsubscribe) => {
        deepLinkSubscription = unsubscribe;
      },
    };
    void restoreSavedLogin(auth);

    return () => {
      active = false;
      data.subscription.unsubscribe();
      endSubscription(deepLinkSubscription);
    };
  }, []);

  let screen;
  if (state.booting) screen = <BootScreen />;
  else if (!state.session) {
    screen = (
      <SignInScreen
        authError={state.authError}
        oauthProcessing={state.oauthProcessing}
        onClearAuthError={() => store.update({ authError: null })}
        onSession={(session) => store.update((current) => withSession(current, session))}
        auth={ctx.auth}
        host={props.host}
        verifier={props.clientStorage}
      />
    );
  } else screen = <MainScreen ctx={ctx} state={state} clock={clock} />;
  return <ErrorBoundary>{screen}</ErrorBoundary>;
}
