import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ApiError, apiRequest, fetchDayEntries } from "../../src/api";
import { UnreadableAnswer } from "../../src/records";
import { API_ORIGIN } from "../../src/config";

type Answer = { status: number; body: string };

function answer(status: number, body: unknown): Answer {
  return { status, body: typeof body === "string" ? body : JSON.stringify(body) };
}

/** A fetch stand-in that records the calls and answers from a queue. */
function fakeFetch(...answers: Answer[]) {
  const calls: { url: string; init: RequestInit }[] = [];
  const fetchMock = vi.fn(async (url: string, init: RequestInit) => {
    calls.push({ url, init });
    const next = answers.shift();
    if (!next) throw new TypeError("Failed to fetch");
    return new Response(next.body, { status: next.status });
  });
  vi.stubGlobal("fetch", fetchMock);
  return calls;
}

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe("apiRequest headers and body", () => {
  it.each([
    {
      name: "GET without body or device",
      options: { token: "tok" },
      headers: [
        ["Authorization", "Bearer tok"],
        ["X-Hourglade-App-Version", "0.1.0"],
      ],
      method: "GET",
      body: undefined,
    },
    {
      name: "POST with body and device",
      options: { token: "tok", method: "POST", body: { a: 1, b: null }, deviceId: "dev-1" },
      headers: [
        ["Authorization", "Bearer tok"],
        ["Content-Type", "application/json"],
        ["X-Hourglade-Device-Id", "dev-1"],
        ["X-Hourglade-App-Version", "0.1.0"],
      ],
      method: "POST",
      body: '{"a":1,"b":null}',
    },
    {
      name: "POST with body, no device",
      options: { token: "tok", method: "POST", body: { tags: [] } },
      headers: [
        ["Authorization", "Bearer tok"],
        ["Content-Type", "application/json"],
        ["X-Hourglade-App-Version", "0.1.0"],
      ],
      method: "POST",
      body: '{"tags":[]}',
    },
  ])("$name", async ({ options, headers, method, body }) => {
    const calls = fakeFetch(answer(200, { data: {} }));
    await apiRequest("/api/v1/timer", options);
    expect(calls[0].url).toBe(`${API_ORIGIN}/api/v1/timer`);
    expect(Object.entries(calls[0].init.headers as Record<string, string>)).toEqual(headers);
    expect(calls[0].init.method).toBe(method);
    expect(calls[0].init.body).toBe(body);
  });
});

describe("apiRequest answers", () => {
  it.each([
    { name: "2xx JSON", answer: answer(200, { data: { x: 1 } }), result: { data: { x: 1 } } },
    { name: "2xx not JSON", answer: answer(200, "<html>ok</html>"), result: {} },
    { name: "2xx empty body", answer: answer(204, ""), result: {} },
    { name: "2xx JSON null", answer: answer(200, "null"), result: {} },
  ])("$name gives the parsed body", async ({ answer: a, result }) => {
    fakeFetch(a);
    await expect(apiRequest("/api/v1/session", { token: "t" })).resolves.toEqual(result);
  });

  it.each([
    {
      name: "4xx with code and detail",
      answer: answer(409, { code: "timer_changed", detail: "The timer changed." }),
      status: 409,
      code: "timer_changed",
      message: "The timer changed.",
      problem: { code: "timer_changed", detail: "The timer changed." },
    },
    {
      name: "4xx without detail",
      answer: answer(400, { code: "bad_request" }),
      status: 400,
      code: "bad_request",
      message: "The request could not be completed.",
      problem: { code: "bad_request" },
    },
    {
      name: "4xx with non-string code and detail",
      answer: answer(422, { code: 7, detail: { text: "x" } }),
      status: 422,
      code: "unknown_error",
      message: "The request could not be completed.",
      problem: { code: 7, detail: { text: "x" } },
    },
    {
      name: "502 HTML page",
      answer: answer(502, "<html><body>Bad gateway</body></html>"),
      status: 502,
      code: "unknown_error",
      message: "The request could not be completed.",
      problem: {},
    },
    {
      name: "3xx counts as failure",
      answer: answer(304, ""),
      status: 304,
      code: "unknown_error",
      message: "The request could not be completed.",
      problem: {},
    },
  ])("$name gives an ApiError", async ({ answer: a, status, code, message, problem }) => {
    fakeFetch(a);
    const error = await apiRequest("/api/v1/timer", { token: "t" }).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(ApiError);
    expect(error).toMatchObject({ name: "ApiError", status, code, message, problem });
  });

  it("passes a network failure through as the platform's own error", async () => {
    fakeFetch();
    const error = await apiRequest("/api/v1/timer", { token: "t" }).catch((e: unknown) => e);
    expect(error).not.toBeInstanceOf(ApiError);
    expect(error).toMatchObject({ name: "TypeError", message: "Failed to fetch" });
  });
});

describe("apiRequest time-out", () => {
  beforeEach(() => vi.useFakeTimers());

  it("aborts after 15 s while the body is still being read", async () => {
    let signal: AbortSignal | undefined;
    vi.stubGlobal(
      "fetch",
      vi.fn(async (_url: string, init: RequestInit) => {
        signal = init.signal ?? undefined;
        // Headers arrive at once; the body never finishes unless aborted.
        return {
          status: 200,
          text: () =>
            new Promise<string>((_resolve, reject) => {
              signal!.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")));
            }),
        } as unknown as Response;
      }),
    );
    const pending = apiRequest("/api/v1/session", { token: "t" }).catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(14_999);
    expect(signal?.aborted).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(signal?.aborted).toBe(true);
    await expect(pending).resolves.toMatchObject({ name: "AbortError" });
  });
});

describe("fetchDayEntries", () => {
  const entry = (id: string) => ({ id, description: id, projectId: null, startAt: "", endAt: "", durationMinutes: 1 });

  it("follows cursors, keeps the order and encodes zone and cursor", async () => {
    const calls = fakeFetch(
      answer(200, { data: { entries: [entry("a"), entry("b")], nextCursor: "a+b/c" } }),
      answer(200, { data: { entries: [entry("c")], nextCursor: "" } }),
    );
    const entries = await fetchDayEntries("tok", "ws-1", "2024-03-01", "America/New_York");
    expect(entries.map((e) => e.id)).toEqual(["a", "b", "c"]);
    expect(calls.map((c) => c.url.slice(API_ORIGIN.length))).toEqual([
      "/api/v1/workspaces/ws-1/entries?from=2024-03-01&to=2024-03-01&timezone=America%2FNew_York&limit=200",
      "/api/v1/workspaces/ws-1/entries?from=2024-03-01&to=2024-03-01&timezone=America%2FNew_York&limit=200&cursor=a%2Bb%2Fc",
    ]);
    expect(Object.keys(calls[1].init.headers as object)).not.toContain("X-Hourglade-Device-Id");
  });

  it.each([
    ["absent", {}],
    ["null", { nextCursor: null }],
  ])("ends on a page whose cursor is %s", async (_name, extra) => {
    const calls = fakeFetch(answer(200, { data: { entries: [entry("x")], ...extra } }));
    await expect(fetchDayEntries("t", "w", "2024-01-01", "UTC")).resolves.toHaveLength(1);
    expect(calls).toHaveLength(1);
  });

  it.each([
    ["an HTML page", "<html>Gateway</html>"],
    ["an empty body", ""],
    ["no data", {}],
    ["no entries list", { data: { nextCursor: null } }],
    ["entries that are no list", { data: { entries: {} } }],
  ])("fails as unreadable on a 2xx page with %s", async (_name, body) => {
    fakeFetch(answer(200, body));
    await expect(fetchDayEntries("t", "w", "2024-01-01", "UTC")).rejects.toBeInstanceOf(UnreadableAnswer);
  });

  it("fails on a repeated cursor after the request that repeats it", async () => {
    const calls = fakeFetch(
      answer(200, { data: { entries: [entry("a")], nextCursor: "A" } }),
      answer(200, { data: { entries: [entry("b")], nextCursor: "B" } }),
      answer(200, { data: { entries: [entry("c")], nextCursor: "A" } }),
    );
    await expect(fetchDayEntries("t", "w", "2024-01-01", "UTC")).rejects.toThrow(
      "Hourglade returned a repeated entries cursor.",
    );
    expect(calls).toHaveLength(3);
  });

  it("passes a failing page's ApiError through", async () => {
    fakeFetch(answer(200, { data: { entries: [], nextCursor: "A" } }), answer(500, { detail: "Broken." }));
    await expect(fetchDayEntries("t", "w", "2024-01-01", "UTC")).rejects.toMatchObject({
      status: 500,
      message: "Broken.",
    });
  });
});
