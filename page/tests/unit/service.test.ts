import { afterEach, describe, expect, it, vi } from "vitest";
import { API_ORIGIN } from "../../src/config";
import {
  clockOffsetFrom,
  createEntry,
  getCatalog,
  getSession,
  getTimer,
  startTimer,
  stopTimer,
  UnreadableAnswer,
} from "../../src/service";

const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

const TIMER = {
  id: "tm-1",
  workspaceId: "ws-1",
  description: null,
  projectId: null,
  startedAt: "2024-03-01T09:00:00Z",
  originDeviceId: "dev-1",
};

/** A well-formed answer for each operation, so the requests' own shape is what is tested. */
function answerFor(url: string): unknown {
  if (url.endsWith("/session")) return { data: { user: { id: "u1" }, workspaces: [] } };
  if (url.endsWith("/timer")) return { data: null };
  if (url.endsWith("/catalog")) return { data: { workspace: { id: "ws-1" }, projects: [] } };
  if (url.endsWith("/timer/start")) return { data: { timer: TIMER } };
  return { data: {} };
}

function recordFetch(answer: (url: string) => unknown = answerFor) {
  const calls: { url: string; init: RequestInit }[] = [];
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: RequestInit) => {
      calls.push({ url, init });
      return new Response(JSON.stringify(answer(url)), { status: 200 });
    }),
  );
  return calls;
}

afterEach(() => vi.unstubAllGlobals());

const headerNames = (init: RequestInit) => Object.keys(init.headers as Record<string, string>);

describe("service operations", () => {
  it.each([
    ["session", () => getSession("t"), "/api/v1/session"],
    ["timer", () => getTimer("t"), "/api/v1/timer"],
    ["catalog", () => getCatalog("t", "ws-1"), "/api/v1/workspaces/ws-1/catalog"],
  ])("GET %s carries no body and no device header", async (_name, send, path) => {
    const calls = recordFetch();
    await send();
    expect(calls[0].url).toBe(`${API_ORIGIN}${path}`);
    expect(calls[0].init.method).toBe("GET");
    expect(headerNames(calls[0].init)).toEqual(["Authorization", "X-Hourglade-App-Version"]);
  });

  it.each([
    ["empty description, no project", { description: "", projectId: null }, null, null],
    ["blank description", { description: "   ", projectId: "" }, null, null],
    ["text and project", { description: "  Write report ", projectId: "p1" }, "Write report", "p1"],
  ])("start with %s", async (_name, drafts, description, projectId) => {
    const calls = recordFetch();
    await startTimer("t", "dev-1", "ws-1", drafts);
    const body = JSON.parse(calls[0].init.body as string);
    expect(Object.keys(body)).toEqual(["operationId", "workspaceId", "platform", "projectId", "description"]);
    expect(body).toMatchObject({ workspaceId: "ws-1", platform: "macos", projectId, description });
    expect(body.operationId).toMatch(UUID_V4);
    expect((calls[0].init.headers as Record<string, string>)["X-Hourglade-Device-Id"]).toBe("dev-1");
  });

  it("stop sends its fields in order with a new operation id per attempt", async () => {
    const calls = recordFetch();
    await stopTimer("t", "dev-1", "tm-1", "logout", { description: "", projectId: null });
    await stopTimer("t", "dev-1", "tm-1", "logout", { description: "", projectId: null });
    const [first, second] = calls.map((c) => JSON.parse(c.init.body as string));
    expect(Object.keys(first)).toEqual(["operationId", "timerId", "reason", "projectId", "description"]);
    expect(first).toMatchObject({ timerId: "tm-1", reason: "logout", projectId: null, description: null });
    expect(first.operationId).not.toBe(second.operationId);
    expect(calls[0].url).toBe(`${API_ORIGIN}/api/v1/timer/stop`);
  });

  it("manual entry keeps the given id and text, sends empty tags and no device header", async () => {
    const calls = recordFetch();
    const entry = {
      operationId: "op-1",
      description: "  as typed ",
      date: "2024-03-01",
      startTime: "09:00",
      endTime: "10:30",
      timezone: "Europe/Berlin",
      projectId: null,
    };
    await createEntry("t", "ws-1", entry);
    const body = JSON.parse(calls[0].init.body as string);
    expect(body).toEqual({ ...entry, tags: [] });
    expect(Object.keys(body)).toEqual([
      "operationId", "description", "date", "startTime", "endTime", "timezone", "projectId", "tags",
    ]);
    expect(headerNames(calls[0].init)).not.toContain("X-Hourglade-Device-Id");
    expect(calls[0].url).toBe(`${API_ORIGIN}/api/v1/workspaces/ws-1/entries`);
  });

  it("manual entry sends an empty project choice as null", async () => {
    const calls = recordFetch();
    await createEntry("t", "ws-1", {
      operationId: "op-1",
      description: "x",
      date: "2024-03-01",
      startTime: "09:00",
      endTime: "10:00",
      timezone: "UTC",
      projectId: "",
    });
    expect(JSON.parse(calls[0].init.body as string).projectId).toBeNull();
  });
});

describe("reading 2xx answers", () => {
  const readers: [string, () => Promise<unknown>][] = [
    ["session", () => getSession("t")],
    ["timer", () => getTimer("t")],
    ["catalog", () => getCatalog("t", "ws-1")],
    ["start", () => startTimer("t", "dev-1", "ws-1", { description: "", projectId: null })],
  ];
  const malformed: [string, unknown][] = [
    ["no data (an HTML page or an empty body)", {}],
    ["data of the wrong type", { data: "text" }],
    ["a record missing a field", { data: { user: {}, workspaces: [{ id: 1 }], workspace: {}, timer: { id: "x" } } }],
    ["an array", { data: [] }],
  ];
  for (const [reader, send] of readers) {
    it.each(malformed)(`${reader}: %s fails with no message of its own`, async (_name, body) => {
      recordFetch(() => body);
      const failure = await send().then(
        () => null,
        (error: unknown) => error,
      );
      expect(failure).toBeInstanceOf(UnreadableAnswer);
      expect((failure as Error).message).toBe("");
    });
  }

  it("a timer answer of null is no timer, with the service's clock", async () => {
    recordFetch(() => ({ data: null, meta: { serverTime: "2024-03-01T09:00:05Z" } }));
    const { timer, envelope } = await getTimer("t");
    expect(timer).toBeNull();
    expect(clockOffsetFrom(envelope, Date.parse("2024-03-01T09:00:00Z"))).toBe(5000);
  });

  it.each([
    ["missing", {}],
    ["not a time", { serverTime: "soon" }],
    ["not a string", { serverTime: 5 }],
  ])("a server time that is %s gives no clock offset", (_name, meta) => {
    expect(clockOffsetFrom({ data: null, meta: meta as never }, 0)).toBeNull();
  });

  it("stop counts only a clear true as discarded", async () => {
    for (const [body, discarded] of [
      [{ data: { discarded: true } }, true],
      [{ data: { discarded: "true" } }, false],
      [{}, false],
    ] as const) {
      recordFetch(() => body);
      expect(await stopTimer("t", "d", "tm", "user", { description: "", projectId: null })).toEqual({ discarded });
    }
  });
});
