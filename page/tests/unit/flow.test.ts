import { beforeEach, describe, expect, it, vi } from "vitest";
import {
  handleCallbackUrls,
  isFatalRefreshError,
  restoreSavedLogin,
  startGoogleSignIn,
  submitPasswordSignIn,
} from "../../src/auth/flow";
import { CODE_VERIFIER_KEY, MemoryStorage } from "../../src/auth/storage";
import { fakeAuth, fakeHost, rootContext, session, signInContext } from "./fakes";

const CB = "com.hourglade.desktop://auth/callback";
const RESTORE_FAILED = "Hourglade couldn't restore your saved login. Check your connection and try again.";

let storage: MemoryStorage;
beforeEach(() => {
  storage = new MemoryStorage();
});

describe("isFatalRefreshError", () => {
  it.each([
    [{ code: "refresh_token_not_found" }, true],
    [{ code: "refresh_token_already_used" }, true],
    [{ code: "bad_jwt" }, true],
    [{ code: "session_expired" }, false],
    [{ code: "REFRESH_TOKEN_NOT_FOUND" }, false],
    [{ code: 400 }, false],
    [{ message: "refresh_token_not_found" }, false],
    [new TypeError("Failed to fetch"), false],
    [Object.assign(new Error("gone"), { code: "bad_jwt" }), true],
    ["bad_jwt", false],
    [null, false],
    [undefined, false],
  ])("%j is fatal: %s", (error, fatal) => {
    expect(isFatalRefreshError(error)).toBe(fatal);
  });
});

describe("restoreSavedLogin", () => {
  it("without the host ends the start screen and touches nothing", async () => {
    const auth = fakeAuth(storage);
    const { ctx, state } = rootContext(auth, null, storage);
    await restoreSavedLogin(ctx);
    expect(state).toMatchObject({ booting: false, authError: null, session: null });
    expect(auth.refreshSession).not.toHaveBeenCalled();
  });

  it("restores the session from the saved token", async () => {
    const auth = fakeAuth(storage);
    const h = fakeHost({ token: "saved" });
    const { ctx, state } = rootContext(auth, h.host, storage);
    await restoreSavedLogin(ctx);
    expect(auth.refreshSession).toHaveBeenCalledWith({ refresh_token: "saved" });
    expect(state.session?.refresh_token).toBe("rotated");
    expect(state).toMatchObject({ booting: false, authError: null });
    expect(h.commands()).toEqual(["load_refresh_token"]);
    expect(ctx.keepDeepLinkSubscription).toHaveBeenCalledWith(h.unsubscribe);
  });

  it("gives up waiting for a refresh that gets no answer after the request time limit", async () => {
    vi.useFakeTimers();
    try {
      const auth = fakeAuth(storage);
      auth.refreshSession.mockReturnValue(new Promise(() => undefined) as never);
      const h = fakeHost({ token: "saved" });
      const { ctx, state } = rootContext(auth, h.host, storage);
      const restore = restoreSavedLogin(ctx);
      await vi.advanceTimersByTimeAsync(14_900);
      expect(state.booting).toBe(true);
      await vi.advanceTimersByTimeAsync(200);
      await restore;
      expect(state).toMatchObject({
        booting: false,
        authError: "Hourglade couldn't restore your saved login. Check your connection and try again.",
      });
      expect(h.commands()).not.toContain("delete_refresh_token");
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([null, ""])("with no saved token (%j) shows sign-in without a message", async (token) => {
    const auth = fakeAuth(storage);
    const h = fakeHost({ token });
    const { ctx, state } = rootContext(auth, h.host, storage);
    await restoreSavedLogin(ctx);
    expect(auth.refreshSession).not.toHaveBeenCalled();
    expect(state).toMatchObject({ booting: false, authError: null, session: null });
  });

  it.each(["refresh_token_not_found", "refresh_token_already_used", "bad_jwt"])(
    "a refresh failing with %s deletes the saved token, no message",
    async (code) => {
      const auth = fakeAuth(storage);
      auth.refreshSession.mockResolvedValue({ data: { session: null }, error: { code, message: "dead" } });
      const h = fakeHost({ token: "saved" });
      const { ctx, state } = rootContext(auth, h.host, storage);
      state.authError = "old";
      await restoreSavedLogin(ctx);
      expect(h.commands()).toEqual(["load_refresh_token", "delete_refresh_token"]);
      expect(state).toMatchObject({ booting: false, authError: null, session: null });
    },
  );

  it("a failing delete of a dead token is ignored", async () => {
    const auth = fakeAuth(storage);
    auth.refreshSession.mockResolvedValue({ data: { session: null }, error: { code: "bad_jwt" } });
    const h = fakeHost({ token: "saved" });
    h.fail("delete_refresh_token");
    const { ctx, state } = rootContext(auth, h.host, storage);
    await restoreSavedLogin(ctx);
    expect(state).toMatchObject({ booting: false, authError: null });
  });

  it.each([
    ["a network error", async () => ({ data: { session: null }, error: { message: "Failed to fetch" } })],
    ["another auth code", async () => ({ data: { session: null }, error: { code: "session_expired" } })],
    ["no session and no error", async () => ({ data: { session: null }, error: null })],
    [
      "a thrown failure",
      async () => {
        throw new TypeError("Failed to fetch");
      },
    ],
  ])("a refresh failing with %s keeps the token and shows the connection message", async (_name, answer) => {
    const auth = fakeAuth(storage);
    auth.refreshSession.mockImplementation(answer as never);
    const h = fakeHost({ token: "saved" });
    const { ctx, state } = rootContext(auth, h.host, storage);
    await restoreSavedLogin(ctx);
    expect(h.commands()).toEqual(["load_refresh_token"]);
    expect(state).toMatchObject({ booting: false, authError: RESTORE_FAILED, session: null });
  });

  it("a failing keychain read shows its message and makes no refresh", async () => {
    const auth = fakeAuth(storage);
    const h = fakeHost({ token: "saved" });
    h.fail("load_refresh_token");
    const { ctx, state } = rootContext(auth, h.host, storage);
    await restoreSavedLogin(ctx);
    expect(auth.refreshSession).not.toHaveBeenCalled();
    expect(state.authError).toBe(
      "Hourglade couldn't access your saved login in your system keyring. You can still sign in again.",
    );
    expect(state.booting).toBe(false);
  });

  it.each(["subscribe", "launch"])("a failing deep-link %s shows the init message, then restores", async (what) => {
    const auth = fakeAuth(storage);
    const h = fakeHost({ token: "saved" });
    h.fail(what);
    const { ctx, state } = rootContext(auth, h.host, storage);
    await restoreSavedLogin(ctx);
    expect(state.authError).toBe("Google sign-in could not be initialized.");
    expect(state.session?.refresh_token).toBe("rotated");
    expect(state.booting).toBe(false);
  });

  it("a launch by a callback with no pending start shows the expired message and skips the restore", async () => {
    const auth = fakeAuth(storage);
    const h = fakeHost({ token: "saved", launchUrls: [`${CB}?code=abc`] });
    const { ctx, state } = rootContext(auth, h.host, storage);
    await restoreSavedLogin(ctx);
    expect(state.authError).toBe("This Google sign-in request has expired. Please start again.");
    expect(h.commands()).toEqual(["focus_main_window"]);
    expect(auth.refreshSession).not.toHaveBeenCalled();
    expect(state.booting).toBe(false);
  });

  it.each([
    ["another path", "com.hourglade.desktop://auth/other?code=abc"],
    ["another scheme", "https://auth/callback?code=abc"],
    ["no URL", "no url"],
  ])("a launch URL with %s does not count as a callback: the login is restored", async (_name, url) => {
    const auth = fakeAuth(storage);
    const h = fakeHost({ token: "saved", launchUrls: [url] });
    const { ctx, state } = rootContext(auth, h.host, storage);
    await restoreSavedLogin(ctx);
    expect(state.session?.refresh_token).toBe("rotated");
    expect(state.authError).toBeNull();
  });

  it("ends the new subscription and stops when the root was torn down meanwhile", async () => {
    const auth = fakeAuth(storage);
    const h = fakeHost({ token: "saved" });
    const { ctx, state } = rootContext(auth, h.host, storage);
    state.active = false;
    await restoreSavedLogin(ctx);
    expect(h.unsubscribe).toHaveBeenCalledTimes(1);
    expect(h.host.getLaunchUrls).not.toHaveBeenCalled();
    expect(auth.refreshSession).not.toHaveBeenCalled();
  });

  it("hands later deep links to the callback intake", async () => {
    const auth = fakeAuth(storage);
    const h = fakeHost({ token: null });
    const { ctx, state } = rootContext(auth, h.host, storage);
    await restoreSavedLogin(ctx);
    storage.setItem(CODE_VERIFIER_KEY, "v");
    h.pushDeepLink([`${CB}?code=late`]);
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(auth.exchangeCodeForSession).toHaveBeenCalledWith("late");
    expect(state.session?.refresh_token).toBe("exchanged");
  });
});

describe("handleCallbackUrls", () => {
  function setup() {
    const auth = fakeAuth(storage);
    const h = fakeHost();
    const root = rootContext(auth, h.host, storage);
    storage.setItem(CODE_VERIFIER_KEY, "v");
    return { auth, h, ...root };
  }

  it("exchanges the code, clears the verifier and sets the session", async () => {
    const { auth, h, ctx, state } = setup();
    state.authError = "old";
    await expect(handleCallbackUrls(ctx, [`${CB}?code=abc`])).resolves.toBe(true);
    expect(auth.exchangeCodeForSession).toHaveBeenCalledWith("abc");
    expect(storage.getItem(CODE_VERIFIER_KEY)).toBeNull();
    expect(state.session?.refresh_token).toBe("exchanged");
    expect(state.authError).toBeNull();
    expect(state.processingLog).toEqual([true, false]);
    expect(h.commands()).toEqual(["focus_main_window"]);
  });

  it.each([
    ["an error answer", async () => ({ data: { session: null }, error: { message: "bad code" } })],
    ["no session", async () => ({ data: { session: null }, error: null })],
    [
      "a thrown failure",
      async () => {
        throw new Error("network");
      },
    ],
  ])("a code exchange with %s shows the not-completed message", async (_name, answer) => {
    const { auth, ctx, state } = setup();
    auth.exchangeCodeForSession.mockImplementation(answer as never);
    await handleCallbackUrls(ctx, [`${CB}?code=abc`]);
    expect(state.authError).toBe("Google sign-in could not be completed. Please try again.");
    expect(state.session).toBeNull();
    expect(state.oauthProcessing).toBe(false);
    expect(storage.getItem(CODE_VERIFIER_KEY)).toBeNull();
  });

  it.each([
    [`${CB}?error=access_denied&code=abc`, "Google sign-in was cancelled."],
    [`${CB}?error=server_error`, "Google sign-in could not be completed. Please try again."],
    [`${CB}?code=a#code=b`, "Google returned an invalid sign-in response. Please try again."],
  ])("%s shows its error, removes the verifier and exchanges nothing", async (url, message) => {
    const { auth, ctx, state } = setup();
    await handleCallbackUrls(ctx, [url]);
    expect(state.authError).toBe(message);
    expect(auth.exchangeCodeForSession).not.toHaveBeenCalled();
    expect(storage.getItem(CODE_VERIFIER_KEY)).toBeNull();
    expect(state.oauthProcessing).toBe(false);
  });

  it.each([
    ["a code", `${CB}?code=abc`],
    ["an error", `${CB}?error=access_denied`],
  ])("a callback with %s while signed in changes neither the session nor the messages", async (_name, url) => {
    const { auth, h, ctx, state } = setup();
    const current = session("current");
    state.session = current;
    await expect(handleCallbackUrls(ctx, [url])).resolves.toBe(true);
    expect(auth.exchangeCodeForSession).not.toHaveBeenCalled();
    expect(state.session).toBe(current);
    expect(state.authError).toBeNull();
    expect(state.processingLog).toEqual([]);
    expect(storage.getItem(CODE_VERIFIER_KEY)).toBeNull();
    expect(h.commands()).toEqual([]);
  });

  it("a failing focus is ignored", async () => {
    const { h, ctx, state } = setup();
    h.fail("focus_main_window");
    await handleCallbackUrls(ctx, [`${CB}?code=abc`]);
    expect(state.session?.refresh_token).toBe("exchanged");
  });

  it("skips URLs that are no callback and reports whether any was one", async () => {
    const { auth, ctx } = setup();
    await expect(handleCallbackUrls(ctx, ["https://example.test/", "nonsense"])).resolves.toBe(false);
    await expect(handleCallbackUrls(ctx, ["nonsense", `${CB}?code=abc`])).resolves.toBe(true);
    expect(auth.exchangeCodeForSession).toHaveBeenCalledTimes(1);
  });

  it("exchanges a URL delivered twice only once, and still counts it as a callback", async () => {
    const { auth, ctx } = setup();
    const url = `${CB}?code=abc`;
    await handleCallbackUrls(ctx, [url, url]);
    storage.setItem(CODE_VERIFIER_KEY, "v");
    await expect(handleCallbackUrls(ctx, [url])).resolves.toBe(true);
    expect(auth.exchangeCodeForSession).toHaveBeenCalledTimes(1);
  });

  it("empties the set at 20 URLs, after which an old URL is handled again", async () => {
    const { auth, ctx } = setup();
    // Every exchange is refused, so the sign-in screen stays and each callback is handled there.
    auth.exchangeCodeForSession.mockResolvedValue({ data: { session: null }, error: { message: "used code" } });
    const urls = Array.from({ length: 21 }, (_, i) => `${CB}?code=c${i}`);
    for (const url of urls.slice(0, 20)) {
      storage.setItem(CODE_VERIFIER_KEY, "v");
      await handleCallbackUrls(ctx, [url]);
    }
    expect(ctx.handledCallbackUrls.size).toBe(20);
    storage.setItem(CODE_VERIFIER_KEY, "v");
    await handleCallbackUrls(ctx, [urls[0]]);
    expect(auth.exchangeCodeForSession).toHaveBeenCalledTimes(20);
    await handleCallbackUrls(ctx, [urls[20]]);
    expect([...ctx.handledCallbackUrls]).toEqual([urls[20]]);
    expect(auth.exchangeCodeForSession).toHaveBeenCalledTimes(21);
    storage.setItem(CODE_VERIFIER_KEY, "v");
    await handleCallbackUrls(ctx, [urls[0]]);
    expect(auth.exchangeCodeForSession).toHaveBeenLastCalledWith("c0");
    expect(auth.exchangeCodeForSession).toHaveBeenCalledTimes(22);
  });

  it("handles the URLs of one list one after the other", async () => {
    const { auth, ctx } = setup();
    ctx.verifier = { hasCodeVerifier: () => true, clearCodeVerifier: () => undefined };
    const order: string[] = [];
    auth.exchangeCodeForSession.mockImplementation(async (code: string) => {
      order.push(`start ${code}`);
      await new Promise((resolve) => setTimeout(resolve, 5));
      order.push(`end ${code}`);
      return { data: { session: null }, error: { message: `refused ${code}` } };
    });
    await handleCallbackUrls(ctx, [`${CB}?code=one`, `${CB}?code=two`]);
    expect(order).toEqual(["start one", "end one", "start two", "end two"]);
  });
});

describe("startGoogleSignIn", () => {
  it("opens the authorize URL through the host opener", async () => {
    const auth = fakeAuth(storage);
    const h = fakeHost();
    const { ctx, state } = signInContext(auth, h.host, storage);
    state.signInError = "old";
    await startGoogleSignIn(ctx);
    expect(auth.signInWithOAuth).toHaveBeenCalledWith({
      provider: "google",
      options: { redirectTo: CB, skipBrowserRedirect: true },
    });
    expect(h.host.openUrl).toHaveBeenCalledWith(expect.stringContaining("/auth/v1/authorize?provider=google"));
    expect(state).toMatchObject({ signInError: null, authErrorCleared: 1, pending: null });
    expect(state.pendingLog).toEqual(["google", null]);
    expect(storage.getItem(CODE_VERIFIER_KEY)).toBe("verifier");
  });

  const START_FAILED = "Google sign-in could not start. Please try again.";
  it.each([
    ["the client gives an error", { data: { url: null }, error: { message: "x" } }, false],
    ["no URL", { data: { url: null }, error: null }, false],
    [
      "an untrusted URL",
      {
        data: {
          url: "https://evil.example.test/auth/v1/authorize?provider=google&redirect_to=com.hourglade.desktop%3A%2F%2Fauth%2Fcallback&code_challenge=a&code_challenge_method=s256",
        },
        error: null,
      },
      false,
    ],
    ["the opener fails", undefined, true],
  ])("fails with the start message when %s", async (_name, answer, openerFails) => {
    const auth = fakeAuth(storage);
    if (answer) {
      auth.signInWithOAuth.mockImplementation(async () => {
        storage.setItem(CODE_VERIFIER_KEY, "verifier");
        return answer as never;
      });
    }
    const h = fakeHost();
    if (openerFails) h.fail("open");
    const { ctx, state } = signInContext(auth, h.host, storage);
    await startGoogleSignIn(ctx);
    expect(state.signInError).toBe(START_FAILED);
    expect(state.pending).toBeNull();
    expect(storage.getItem(CODE_VERIFIER_KEY)).toBeNull();
    if (!openerFails) expect(h.host.openUrl).not.toHaveBeenCalled();
  });

  it("without the host it fails with the start message and opens no page window", async () => {
    const auth = fakeAuth(storage);
    const { ctx, state } = signInContext(auth, null, storage);
    await startGoogleSignIn(ctx);
    expect(state.signInError).toBe(START_FAILED);
  });

  it.each([
    ["a sign-in is pending", { pending: "password" }],
    ["a callback is being handled", { oauthProcessing: true }],
  ])("does nothing while %s", async (_name, busy) => {
    const auth = fakeAuth(storage);
    const { ctx, state } = signInContext(auth, fakeHost().host, storage);
    Object.assign(state, busy);
    await startGoogleSignIn(ctx);
    expect(auth.signInWithOAuth).not.toHaveBeenCalled();
    expect(state.authErrorCleared).toBe(0);
  });
});

describe("submitPasswordSignIn", () => {
  it("sends e-mail and password exactly as typed and hands on the session", async () => {
    const auth = fakeAuth(storage);
    const { ctx, state } = signInContext(auth, null, storage);
    await submitPasswordSignIn(ctx, " Someone@Example ", " pass ");
    expect(auth.signInWithPassword).toHaveBeenCalledWith({ email: " Someone@Example ", password: " pass " });
    expect(state.session?.refresh_token).toBe("pw");
    expect(state.pendingLog).toEqual(["password", null]);
    expect(state.authErrorCleared).toBe(1);
  });

  it.each([
    ["the service's message", { data: { session: null }, error: { message: "Invalid login credentials" } }, "Invalid login credentials"],
    ["an error without a message", { data: { session: null }, error: { message: "" } }, "Sign in could not be completed."],
    ["no session", { data: { session: null }, error: null }, "Sign in could not be completed."],
  ])("shows %s on failure", async (_name, answer, message) => {
    const auth = fakeAuth(storage);
    auth.signInWithPassword.mockResolvedValue(answer);
    const { ctx, state } = signInContext(auth, null, storage);
    await submitPasswordSignIn(ctx, "a@b", "c");
    expect(state.signInError).toBe(message);
    expect(state.session).toBeNull();
    expect(state.pending).toBeNull();
  });

  it("does nothing while a callback is being handled", async () => {
    const auth = fakeAuth(storage);
    const { ctx, state } = signInContext(auth, null, storage);
    state.oauthProcessing = true;
    await submitPasswordSignIn(ctx, "a@b", "c");
    expect(auth.signInWithPassword).not.toHaveBeenCalled();
  });
});
