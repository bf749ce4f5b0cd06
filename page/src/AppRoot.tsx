import { useEffect, useRef, useState } from "preact/hooks";
import {
  restoreSavedLogin,
  saveRefreshToken,
  type AuthApi,
  type HostPort,
  type RootAuthContext,
  type Session,
} from "./auth/flow";
import { messages } from "./auth/messages";
import type { VerifierStore } from "./auth/storage";
import { endSubscription, type Unsubscribe } from "./host";
import { BootScreen } from "./screens/BootScreen";
import { MainScreen } from "./screens/MainScreen";
import { SignInScreen } from "./screens/SignInScreen";

export interface AppRootProps {
  auth: AuthApi;
  host: HostPort | null;
  verifier: VerifierStore;
  deviceId: string;
}

/** Holds the page's state and picks the screen. */
export function AppRoot(props: AppRootProps) {
  const [booting, setBooting] = useState(true);
  const [session, setSession] = useState<Session | null>(null);
  const [authError, setAuthError] = useState<string | null>(null);
  const [oauthProcessing, setOauthProcessing] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const handledCallbackUrls = useRef(new Set<string>());

  useEffect(() => {
    let active = true;
    let deepLinkSubscription: Unsubscribe | null = null;
    const guard =
      <T,>(set: (value: T) => void) =>
      (value: T) => {
        if (active) set(value);
      };

    const { data } = props.auth.onAuthStateChange((_event, nextSession) => {
      if (!active) return;
      setSession(nextSession);
      saveRefreshToken(props.host, nextSession, () => {
        if (active) setNotice(messages.saveLoginFailed);
      });
    });

    const ctx: RootAuthContext = {
      auth: props.auth,
      host: props.host,
      verifier: props.verifier,
      handledCallbackUrls: handledCallbackUrls.current,
      isActive: () => active,
      setSession: guard(setSession),
      setAuthError: guard(setAuthError),
      setOauthProcessing: guard(setOauthProcessing),
      setBooting: guard(setBooting),
      keepDeepLinkSubscription: (unsubscribe) => {
        deepLinkSubscription = unsubscribe;
      },
    };
    void restoreSavedLogin(ctx);

    return () => {
      active = false;
      data.subscription.unsubscribe();
      endSubscription(deepLinkSubscription);
    };
  }, []);

  if (booting) return <BootScreen />;
  if (!session) {
    return (
      <SignInScreen
        authError={authError}
        oauthProcessing={oauthProcessing}
        onClearAuthError={() => setAuthError(null)}
        onSession={setSession}
        auth={props.auth}
        host={props.host}
        verifier={props.verifier}
      />
    );
  }
  return <MainScreen notice={notice} />;
}
