import { afterEach, describe, expect, it, vi } from "vitest";
import { API_ORIGIN } from "../../src/config";
import { createEntry, getCatalog, getSession, getTimer, startTimer, stopTimer } from "../../src/service";

const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

function recordFetch() {
  const calls: { url: string; init: RequestInit }[] = [];
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: RequestInit) => {
      calls.push({ url, init });
      return new Response('{"data":{}}', { status: 200 });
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
});
