import { useEffect, useRef, useState } from "preact/hooks";
import {
  startGoogleSignIn,
  submitPasswordSignIn,
  type AuthApi,
  type HostPort,
  type Session,
  type SignInContext,
  type SignInPending,
} from "../auth/flow";
import type { VerifierStore } from "../auth/storage";
import { platformTexts } from "../platform";
import { LegalLinks } from "./LegalLinks";
import { BrandMark, GoogleMark } from "./marks";

export interface SignInScreenProps {
  authError: string | null;
  oauthProcessing: boolean;
  onClearAuthError: () => void;
  onSession: (session: Session) => void;
  auth: AuthApi;
  host: HostPort | null;
  verifier: VerifierStore;
}

function googleButtonText(pending: SignInPending, oauthProcessing: boolean): string {
  if (pending === "google") return "Opening Google…";
  if (oauthProcessing) return "Finishing Google sign-in…";
  return "Continue with Google";
}

export function SignInScreen(props: SignInScreenProps) {
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [signInPending, setSignInPending] = useState<SignInPending>(null);
  const [signInError, setSignInError] = useState<string | null>(null);

  // The flows check "busy" synchronously, so they read refs rather than this render's values.
  const pendingRef = useRef<SignInPending>(null);
  const processingRef = useRef(props.oauthProcessing);
  const mountedRef = useRef(true);
  processingRef.current = props.oauthProcessing;
  const emailRef = useRef<HTMLInputElement>(null);
  useEffect(() => {
    // Arriving here (at start or after signing out) with the focus nowhere: start at the e-mail.
    if (!document.activeElement || document.activeElement === document.body) emailRef.current?.focus();
    return () => {
      mountedRef.current = false;
    };
  }, []);

  const ctx: SignInContext = {
    auth: props.auth,
    host: props.host,
    verifier: props.verifier,
    isBusy: () => pendingRef.current !== null || processingRef.current,
    setPending: (pending) => {
      pendingRef.current = pending;
      if (mountedRef.current) setSignInPending(pending);
    },
    setSignInError: (message) => {
      if (mountedRef.current) setSignInError(message);
    },
    clearAuthError: props.onClearAuthError,
    onSession: props.onSession,
  };

  const busy = signInPending !== null || props.oauthProcessing;
  const shownError = signInError ?? props.authError;

  return (
    <main class="login-shell">
      <div class="auth-card">
        <BrandMark class="brand-mark auth-mark" />
        <p class="login-eyebrow">Sign in</p>
        <h1 class="login-title">Welcome back</h1>
        <p class="login-kicker">Your workday, kept honestly.</p>
        <button type="button" class="google-button" disabled={busy} onClick={() => void startGoogleSignIn(ctx)}>
          <GoogleMark class="google-icon" />
          {googleButtonText(signInPending, props.oauthProcessing)}
        </button>
        <div class="login-divider" aria-hidden="true">
          <span>or</span>
        </div>
        <form
          class="login-form"
          onSubmit={(event) => {
            event.preventDefault();
            void submitPasswordSignIn(ctx, email, password);
          }}
        >
          <label>
            Email
            <input
              ref={emailRef}
              type="text"
              autocomplete="email"
              inputMode="email"
              required
              placeholder="you@example.com"
              value={email}
              onInput={(event) => setEmail(event.currentTarget.value)}
            />
          </label>
          <label>
            Password
            <input
              type="password"
              autocomplete="current-password"
              required
              placeholder="••••••••"
              value={password}
              onInput={(event) => setPassword(event.currentTarget.value)}
            />
          </label>
          {shownError && <p class="form-error">{shownError}</p>}
          <button type="submit" class="primary-button" disabled={busy}>
            {signInPending === "password" ? "Signing in…" : "Sign in"}
          </button>
        </form>
        <p class="login-note">{platformTexts.loginNote}</p>
        <p class="login-data-note">{platformTexts.dataNote}</p>
      </div>
      <LegalLinks />
    </main>
  );
}
