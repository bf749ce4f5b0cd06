// Fakes for the page's actions: a scripted service behind the real request function, and a
// page context around a fresh store.
import { vi } from "vitest";
import type { AuthApi, HostPort, Session } from "../../src/auth/flow";
import { API_ORIGIN } from "../../src/config";
import type { PageContext } from "../../src/context";
import type { Account, Catalog, Entry, Timer } from "../../src/service";
import { initialState, type PageState } from "../../src/state";
import { createStore } from "../../src/store";

export const NOW = Date.parse("2024-03-01T12:00:00Z");
export const DEVICE = "device-this";

export type Answer = { status?: number; body?: unknown; text?: string } | Error | Promise<never>;
export type Route = (request: { method: string; path: string; body: unknown; headers: Record<string, string> }) => Answer;

/** A service whose answers the test scripts per "METHOD /path" (query left off); records every request. */
export function fakeService(routes: Record<string, Route | Answer> = {}) {
  const requests: { method: string; path: string; url: string; body: unknown; headers: Record<string, string> }[] = [];
  const fetch = vi.fn(async (url: string, init: RequestInit = {}) => {
    const method = init.method ?? "GET";
    const full = url.slice(API_ORIGIN.length);
    const path = full.split("?")[0];
    const headers = { ...(init.headers as Record<string, string>) };
    const body = init.body === undefined ? undefined : JSON.parse(init.body as string);
    requests.push({ method, path, url: full, body, headers });
    const route = routes[`${method} ${path}`];
    const answer = typeof route === "function" ? route({ method, path, body, headers }) : route;
    if (answer === undefined) return new Response(JSON.stringify({ detail: `no route ${method} ${path}` }), { status: 404 });
    if (answer instanceof Error) throw answer;
    // As the platform's fetch does, a request that has no answer yet ends when it is aborted.
    if (answer instanceof Promise) return init.signal ? untilAborted(answer, init.signal) : answer;
    return new Response(answer.text ?? JSON.stringify(answer.body ?? {}), { status: answer.status ?? 200 });
  });
  vi.stubGlobal("fetch", fetch);
  return {
    routes,
    requests,
    paths: () => requests.map((r) => `${r.method} ${r.path}`),
    bodies: (key: string) => requests.filter((r) => `${r.method} ${r.path}` === key).map((r) => r.body),
  };
}

export const never = () => new Promise<never>(() => undefined);

function untilAborted<T>(answer: Promise<T>, signal: AbortSignal): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const abort = () => reject(new DOMException("The operation was aborted.", "AbortError"));
    if (signal.aborted) abort();
    signal.addEventListener("abort", abort, { once: true });
    answer.then(resolve, reject);
  });
}

export function workspace(id: string, role = "member") {
  return { id, name: `Workspace ${id}`, role };
}

export function account(workspaces = [workspace("ws-a")], timezone: string | null = "UTC"): Account {
  return { user: { id: "user-1", timezone }, workspaces };
}

export function catalog(workspaceId: string, projects = [{ id: "p1", name: "Client work", color: "#ff8800" }]): Catalog {
  return { workspace: { id: workspaceId }, projects };
}

export function timer(overrides: Partial<Timer> = {}): Timer {
  return {
    id: "tm-1",
    workspaceId: "ws-a",
    description: "Writing",
    projectId: "p1",
    startedAt: "2024-03-01T11:30:00Z",
    originDeviceId: DEVICE,
    ...overrides,
  };
}

export function entry(overrides: Partial<Entry> = {}): Entry {
  return {
    id: "e1",
    description: "Review",
    projectId: "p1",
    startAt: "2024-03-01T09:00:00Z",
    endAt: "2024-03-01T10:00:00Z",
    durationMinutes: 60,
    ...overrides,
  };
}

export function signedIn(token = "access-1"): Session {
  return { access_token: token, refresh_token: `refresh-${token}`, user: { id: "user-1" } } as unknown as Session;
}

/** Routes for a signed-in user with one workspace, no timer and the given entries. */
export function dayRoutes(options: { account?: Account; timer?: Timer | null; entries?: Entry[]; serverTime?: string } = {}) {
  const meta = { serverTime: options.serverTime ?? new Date(NOW).toISOString() };
  const acc = options.account ?? account();
  const routes: Record<string, Route | Answer> = {
    "GET /api/v1/session": { body: { data: acc } },
    "GET /api/v1/timer": { body: { data: options.timer ?? null, meta } },
  };
  for (const ws of acc.workspaces) {
    routes[`GET /api/v1/workspaces/${ws.id}/catalog`] = { body: { data: catalog(ws.id), meta } };
    routes[`GET /api/v1/workspaces/${ws.id}/entries`] = { body: { data: { entries: options.entries ?? [] } } };
  }
  return routes;
}

export function fakeAuth() {
  return {
    onAuthStateChange: vi.fn(() => ({ data: { subscription: { unsubscribe: vi.fn() } } })),
    signInWithOAuth: vi.fn(),
    exchangeCodeForSession: vi.fn(),
    signInWithPassword: vi.fn(),
    refreshSession: vi.fn(async () => ({ data: { session: signedIn("access-2") }, error: null })),
    signOut: vi.fn(async () => ({ error: null })),
  };
}

export function recordingHost() {
  const invoke = vi.fn(async (_command: string, _args?: Record<string, unknown>): Promise<unknown> => null);
  const host: HostPort = {
    invoke,
    getLaunchUrls: vi.fn(async () => null),
    onDeepLinkUrls: vi.fn(async () => () => undefined),
    onRuntimeEvent: vi.fn(async () => () => undefined),
    onTimerRequest: vi.fn(async () => () => undefined),
    openUrl: vi.fn(async () => undefined),
  };
  return { host, invoke, commands: () => invoke.mock.calls.map((call) => call[0]) };
}

export class MemoryLocalStorage implements Storage {
  items = new Map<string, string>();
  failWrites = false;
  get length() {
    return this.items.size;
  }
  clear() {
    this.items.clear();
  }
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  key(index: number) {
    return [...this.items.keys()][index] ?? null;
  }
  removeItem(key: string) {
    if (this.failWrites) throw new Error("quota");
    this.items.delete(key);
  }
  setItem(key: string, value: string) {
    if (this.failWrites) throw new Error("quota");
    this.items.set(key, value);
  }
}

/** A page context around a fresh store, with the given state over the initial one. */
export function pageContext(state: Partial<PageState> = {}, options: { host?: HostPort | null } = {}) {
  const auth = fakeAuth();
  const storage = new MemoryLocalStorage();
  const ctx: PageContext = {
    store: createStore({ ...initialState(NOW), ...state }),
    auth: auth as unknown as AuthApi,
    host: options.host ?? null,
    deviceId: DEVICE,
    storage,
    now: () => NOW,
  };
  return { ctx, auth, storage, state: () => ctx.store.getState() };
}
