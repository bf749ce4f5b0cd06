// The auth client as the page uses it, with the one guarantee the page counts on: once the user
// signs out, the client holds no session, whatever the network did, and no later notification
// brings one back until the page itself asks the client for a session again.
import type { AuthApi } from "./flow";
import type { ClientStorage } from "./storage";

export function guardSignOut(auth: AuthApi, storage: ClientStorage): AuthApi {
  // Set by the user's sign-out; cleared by the page's own next request for a session (a
  // password sign-in, a callback's code exchange, the restore from a saved token).
  let signedOut = false;
  const asking = () => {
    signedOut = false;
  };
  return {
    onAuthStateChange(callback) {
      return auth.onAuthStateChange((event, session) => {
        if (session && signedOut) {
          // The client announced a session the user ended: a recovery when the window is shown
          // again, or a refresh that was already on its way. It is forgotten again, unseen.
          storage.forgetSession();
          return;
        }
        callback(event, session);
      });
    },
    signInWithOAuth: (credentials) => auth.signInWithOAuth(credentials),
    exchangeCodeForSession(code) {
      asking();
      return auth.exchangeCodeForSession(code);
    },
    signInWithPassword(credentials) {
      asking();
      return auth.signInWithPassword(credentials);
    },
    refreshSession(current) {
      // Without a token the client refreshes the session it holds, which a sign-out ended.
      if (current) asking();
      return auth.refreshSession(current);
    },
    async signOut(options) {
      signedOut = true;
      let error: unknown = null;
      try {
        ({ error } = await auth.signOut(options));
      } catch (thrown) {
        error = thrown;
      }
      // When the auth service could not be told, the client keeps its session and says so; the
      // local sign-out happens all the same.
      storage.forgetSession();
      return { error };
    },
  };
}
