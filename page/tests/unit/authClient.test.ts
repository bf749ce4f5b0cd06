// The real auth client's requests under the page's time limit: a connection that went stale
// (over a suspend, say) never answers, and the page must not wait for it for ever.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createAuthClient } from "../../src/auth/client";
import { guardSignOut } from "../../src/auth/session";
import type { AuthApi } from "../../src/auth/flow";
import { clientStorage, CODE_VERIFIER_KEY, MemoryStorage } from "../../src/auth/storage";
import { AUTH_CALLBACK_URL, AUTH_STORAGE_KEY, REQUEST_TIMEOUT_MS } from "../../src/config";
import { fakeService, never } from "./pageFakes";

const tokenBody = {
  access_token: "access-1",
  refresh_token: "refresh-1",
  token_type: "bearer",
  expires_in: 3600,
  expires_at: Math.floor(Date.now() / 1000) + 3600,
  user: { id: "user-1", aud: "authenticated", email: "demo@hourglade.test" },
};

const clients: ReturnType<typeof createAuthClient>[] = [];
beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
});
afterEach(async () => {
  vi.useRealTimers();
  for (const client of clients.splice(0)) await client.stopAutoRefresh();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

function client(storage = new MemoryStorage()) {
  const made = createAuthClient(storage);
  clients.push(made);
  return made;
}

/** Settles `pending` by advancing the clock; fails the test when it needs more than the limit. */
async function settlesWithinLimit<T>(pending: Promise<T>): Promise<T> {
  let settled = false;
  void pending.finally(() => (settled = true)).catch(() => undefined);
  await vi.advanceTimersByTimeAsync(REQUEST_TIMEOUT_MS - 1);
  expect(settled).toBe(false);
  await vi.advanceTimersByTimeAsync(1);
  expect(settled).toBe(true);
  return pending;
}

describe("auth requests that get no answer end after 15 s", () => {
  it("password sign-in gives an error", async () => {
    const service = fakeService({ "POST /auth/v1/token": () => never() });
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    const outcome = await settlesWithinLimit(client().signInWithPassword({ email: "demo@hourglade.test", password: "secret" }));
    expect(outcome.error).not.toBeNull();
    expect(outcome.data.session).toBeNull();
    expect(service.paths()).toEqual(["POST /auth/v1/token"]);
  });

  it("the Google code exchange gives an error", async () => {
    fakeService({ "POST /auth/v1/token": () => never() });
    const storage = new MemoryStorage();
    const auth = client(storage);
    // The Google start leaves the verifier the exchange sends.
    await auth.signInWithOAuth({ provider: "google", options: { redirectTo: AUTH_CALLBACK_URL, skipBrowserRedirect: true } });
    expect(storage.getItem(CODE_VERIFIER_KEY)).not.toBeNull();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    const outcome = await settlesWithinLimit(auth.exchangeCodeForSession("code-1"));
    expect(outcome.error).not.toBeNull();
  });

  it("sign-out ends, and the local session is gone all the same", async () => {
    const service = fakeService({ "POST /auth/v1/token": { body: tokenBody }, "POST /auth/v1/logout": () => never() });
    const storage = new MemoryStorage();
    const auth = client(storage);
    await auth.signInWithPassword({ email: "demo@hourglade.test", password: "secret" });
    expect(storage.getItem(AUTH_STORAGE_KEY)).not.toBeNull();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    const guarded = guardSignOut(auth as unknown as AuthApi, clientStorage(storage));
    const outcome = await settlesWithinLimit(guarded.signOut({ scope: "local" }));
    expect(outcome.error).not.toBeNull();
    expect(storage.getItem(AUTH_STORAGE_KEY)).toBeNull();
    expect(service.paths()).toContain("POST /auth/v1/logout");
  });
});
