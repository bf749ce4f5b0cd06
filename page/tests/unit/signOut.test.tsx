// Signing out with the real auth client: its session must be gone for good, also when the auth
// service could not be told. The service (API and auth endpoints) is scripted behind fetch.
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AppRoot } from "../../src/AppRoot";
import { createAuthClient } from "../../src/auth/client";
import type { AuthApi, Session } from "../../src/auth/flow";
import { guardSignOut } from "../../src/auth/session";
import { clientStorage, MemoryStorage } from "../../src/auth/storage";
import { AUTH_STORAGE_KEY } from "../../src/config";
import { fakeAuth, fakeHost, session } from "./fakes";
import { dayRoutes, fakeService, type Answer, type Route } from "./pageFakes";

let issued = 0;
/** A token answer of the auth service; every grant gives a new refresh token. */
function tokenAnswer(): Answer {
  issued += 1;
  return {
    body: {
      access_token: `access-${issued}`,
      refresh_token: `refresh-${issued}`,
      token_type: "bearer",
      expires_in: 3600,
      expires_at: Math.floor(Date.now() / 1000) + 3600,
      user: { id: "user-1", aud: "authenticated", email: "demo@hourglade.test" },
    },
  };
}

let visibility: DocumentVisibilityState = "visible";
beforeEach(() => {
  issued = 0;
  visibility = "visible";
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => visibility });
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
});
const clients: ReturnType<typeof createAuthClient>[] = [];
afterEach(async () => {
  // The clients' refresh tickers end with their test.
  for (const client of clients.splice(0)) await client.stopAutoRefresh();
  cleanup();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

/** Hides the window and shows it again, as the tray does; the client recovers its session then. */
async function hideAndShow() {
  for (const state of ["hidden", "visible"] as const) {
    visibility = state;
    await act(async () => {
      window.dispatchEvent(new Event("visibilitychange"));
      await new Promise((resolve) => setTimeout(resolve, 20));
    });
  }
}

function signedInPage(logout: Route | Answer) {
  const service = fakeService({ ...dayRoutes(), "POST /auth/v1/token": () => tokenAnswer(), "POST /auth/v1/logout": logout });
  const storage = new MemoryStorage();
  const client = createAuthClient(storage);
  clients.push(client);
  const h = fakeHost({ token: null });
  render(
    <AppRoot auth={client as unknown as AuthApi} host={h.host} clientStorage={clientStorage(storage)} deviceId="dev" storage={null} />,
  );
  return { service, storage, client, h };
}

async function signInWithPassword() {
  await waitFor(() => expect(document.querySelector("main.login-shell")).not.toBeNull());
  fireEvent.input(screen.getByLabelText("Email"), { target: { value: "demo@hourglade.test" } });
  fireEvent.input(screen.getByLabelText("Password"), { target: { value: "secret" } });
  fireEvent.submit(document.querySelector("form")!);
  await waitFor(() => expect(document.querySelector(".start-button:not([disabled])")).not.toBeNull());
}

describe("sign-out with the real auth client", () => {
  it.each([
    ["answers", { status: 204, text: "" }],
    ["cannot be reached", new TypeError("Failed to fetch")],
    ["fails", { status: 500, body: { code: "unexpected_failure", msg: "down" } }],
  ] as [string, Answer][])("when the auth service %s, the user stays signed out", async (_name, logout) => {
    const { service, storage, client, h } = signedInPage(logout);
    await signInWithPassword();
    expect(h.commands().filter((c) => c === "save_refresh_token")).toHaveLength(1);

    fireEvent.click(screen.getByRole("button", { name: "Sign out" }));
    await waitFor(() => expect(h.commands()).toContain("delete_refresh_token"));
    expect(document.querySelector("main.login-shell")).not.toBeNull();
    expect(service.paths()).toContain("POST /auth/v1/logout");
    expect(h.commands().lastIndexOf("save_refresh_token")).toBeLessThan(h.commands().indexOf("delete_refresh_token"));
    expect(storage.getItem(AUTH_STORAGE_KEY)).toBeNull();

    await hideAndShow();
    await hideAndShow();
    expect(document.querySelector("main.app-shell")).toBeNull();
    expect(h.commands().filter((c) => c === "save_refresh_token")).toHaveLength(1);
    expect((await client.getSession()).data.session).toBeNull();
  });

  it("a refresh on its way at the sign-out brings nothing back", async () => {
    const { service, storage, h } = signedInPage(new TypeError("Failed to fetch"));
    await signInWithPassword();
    let answer!: (value: Response) => void;
    service.routes["POST /auth/v1/token"] = () => new Promise<Response>((resolve) => (answer = resolve)) as Promise<never>;
    // A refused heartbeat makes the page refresh the client's session; its answer comes late.
    await act(async () => h.pushRuntimeEvent({ kind: "heartbeat", status: 401, body: {} }));
    await waitFor(() => expect(answer).toBeTypeOf("function"));

    fireEvent.click(screen.getByRole("button", { name: "Sign out" }));
    await waitFor(() => expect(document.querySelector("main.login-shell")).not.toBeNull());
    const late = tokenAnswer() as { body: unknown };
    await act(async () => {
      answer(new Response(JSON.stringify(late.body), { status: 200 }));
      await new Promise((resolve) => setTimeout(resolve, 20));
    });
    await hideAndShow();
    expect(document.querySelector("main.app-shell")).toBeNull();
    expect(storage.getItem(AUTH_STORAGE_KEY)).toBeNull();
    expect(h.commands().filter((c) => c === "save_refresh_token")).toHaveLength(1);
  });

  it("a new sign-in after an unanswered sign-out is taken and saved", async () => {
    const { h } = signedInPage(new TypeError("Failed to fetch"));
    await signInWithPassword();
    fireEvent.click(screen.getByRole("button", { name: "Sign out" }));
    await signInWithPassword();
    const saves = h.host.invoke.mock.calls.filter((call) => call[0] === "save_refresh_token");
    expect(saves.map((call) => call[1])).toEqual([{ refreshToken: "refresh-1" }, { refreshToken: "refresh-2" }]);
    await hideAndShow();
    expect(document.querySelector("main.app-shell")).not.toBeNull();
    expect(h.commands().filter((c) => c === "save_refresh_token")).toHaveLength(2);
  });
});

describe("the sign-out guard around the auth client", () => {
  /** A client stand-in that, like the real one, keeps its session when the sign-out fails. */
  function clientLike(signOut: () => Promise<{ error: unknown }>) {
    const storage = new MemoryStorage();
    storage.setItem(AUTH_STORAGE_KEY, '{"refresh_token":"old"}');
    let notify: (event: string, s: Session | null) => void = () => undefined;
    const auth = fakeAuth(storage);
    auth.onAuthStateChange.mockImplementation(((callback: typeof notify) => {
      notify = callback;
      return { data: { subscription: { unsubscribe: vi.fn() } } };
    }) as never);
    auth.signOut.mockImplementation(signOut as never);
    const guarded = guardSignOut(auth as unknown as AuthApi, clientStorage(storage));
    const seen: (string | null)[] = [];
    guarded.onAuthStateChange((_event, s) => seen.push(s?.refresh_token ?? null));
    return { auth, guarded, storage, seen, notify: (s: Session | null) => notify("SIGNED_IN", s) };
  }

  it.each([
    ["an error", async () => ({ error: new TypeError("Failed to fetch") })],
    ["a throw", async () => Promise.reject(new Error("broken"))],
    ["success", async () => ({ error: null })],
  ])("after a sign-out that gives %s no session is announced and the client holds none", async (_name, signOut) => {
    const { guarded, storage, seen, notify } = clientLike(signOut);
    const outcome = await guarded.signOut({ scope: "local" });
    expect(outcome).toHaveProperty("error");
    expect(storage.getItem(AUTH_STORAGE_KEY)).toBeNull();
    storage.setItem(AUTH_STORAGE_KEY, '{"refresh_token":"late"}');
    notify(session("late"));
    notify(null);
    expect(seen).toEqual([null]);
    expect(storage.getItem(AUTH_STORAGE_KEY)).toBeNull();
  });

  it.each([
    ["a password sign-in", (a: AuthApi) => a.signInWithPassword({ email: "e", password: "p" }), true],
    ["a callback's code exchange", (a: AuthApi) => a.exchangeCodeForSession("code"), true],
    ["a restore from a saved token", (a: AuthApi) => a.refreshSession({ refresh_token: "saved" }), true],
    ["a refresh of the session the client holds", (a: AuthApi) => a.refreshSession(), false],
    ["a Google start", (a: AuthApi) => a.signInWithOAuth({ provider: "google", options: { redirectTo: "x", skipBrowserRedirect: true } }), false],
  ])("after a sign-out, %s lets sessions through again: %s", async (_name, ask, reopens) => {
    const { guarded, seen, notify } = clientLike(async () => ({ error: new TypeError("Failed to fetch") }));
    await guarded.signOut({ scope: "local" });
    await ask(guarded);
    notify(session("new"));
    expect(seen).toEqual(reopens ? ["new"] : []);
  });
});
