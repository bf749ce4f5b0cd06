import { createHash } from "node:crypto";
import { afterEach, describe, expect, it, vi } from "vitest";
import { entryKey, entryKeyJson, type EntryKeyFields } from "../../src/manual/entryKey";
import { forgetPendingEntry, pendingEntryOperationId, readPendingEntries } from "../../src/manual/pending";
import { manualMessages, submitManualEntry } from "../../src/manual/submit";
import { account, catalog, dayRoutes, entry, fakeService, MemoryLocalStorage, pageContext, signedIn } from "./pageFakes";

afterEach(() => vi.unstubAllGlobals());

const KEY = "hourglade.desktop.pending-manual-entry";
const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const fields: EntryKeyFields = {
  ownerId: "user-1",
  workspaceId: "ws-a",
  description: "Review",
  date: "2024-03-01",
  startTime: "09:00",
  endTime: "10:00",
  timezone: "UTC",
  projectId: null,
};

describe("entry key", () => {
  it.each([
    ["plain fields and a null project", {}, '"description":"Review"', '"projectId":null'],
    ["quotes and backslashes", { description: 'say "hi" \\ bye' }, '"description":"say \\"hi\\" \\\\ bye"', '"projectId":null'],
    ["the short control escapes", { description: "a\b\t\n\f\rz" }, '"description":"a\\b\\t\\n\\f\\rz"', ""],
    ["other control characters in lower-case hex", { description: "\u0000\u001f\u000b" }, '"description":"\\u0000\\u001f\\u000b"', ""],
    ["non-ASCII, DEL and U+2028 unchanged", { description: "Café ☕ \u007f\u2028" }, '"description":"Café ☕ \u007f\u2028"', ""],
    ["a project id", { projectId: "p1" }, "", '"projectId":"p1"'],
  ])("%s", (_name, change, descriptionPart, projectPart) => {
    const json = entryKeyJson({ ...fields, ...change });
    expect(json).toContain(descriptionPart);
    expect(json).toContain(projectPart);
    expect(json.startsWith('{"ownerId":"user-1","workspaceId":"ws-a","description":')).toBe(true);
    expect(json).toMatch(/"date":"2024-03-01","startTime":"09:00","endTime":"10:00","timezone":"UTC","projectId":/);
    expect(json).not.toMatch(/"[,:]\s|\s[,:]"/);
  });

  it("is the SHA-256 of the UTF-8 text as 64 lower-case hex digits", async () => {
    const withUnicode = { ...fields, description: "Café ☕ \n" };
    const expected = createHash("sha256").update(Buffer.from(entryKeyJson(withUnicode), "utf8")).digest("hex");
    expect(await entryKey(withUnicode)).toBe(expected);
    expect(expected).toMatch(/^[0-9a-f]{64}$/);
  });

  it.each([
    ["the project", { projectId: "p1" }],
    ["the workspace", { workspaceId: "ws-b" }],
    ["the user", { ownerId: "user-2" }],
    ["the zone", { timezone: "Europe/Berlin" }],
    ["a trailing space", { description: "Review " }],
  ])("differs when only %s differs", async (_name, change) => {
    expect(await entryKey({ ...fields, ...change })).not.toBe(await entryKey(fields));
  });
});

describe("pending store", () => {
  const good = "a".repeat(64);
  it.each([
    ["missing", null, {}],
    ["empty", "", {}],
    ["not JSON", "{oops", {}],
    ["null", "null", {}],
    ["an array", `["${good}"]`, {}],
    ["a number", "5", {}],
    [
      "an object with bad members",
      JSON.stringify({ [good]: "op-1", ["A".repeat(64)]: "x", ["a".repeat(63)]: "x", ["b".repeat(64)]: 5, ["c".repeat(65)]: "x" }),
      { [good]: "op-1" },
    ],
  ])("reads %s", (_name, text, expected) => {
    const storage = new MemoryLocalStorage();
    if (text !== null) storage.setItem(KEY, text);
    expect(readPendingEntries(storage)).toEqual(expected);
  });

  it("keeps one identifier per entry until it is forgotten; the last one removes the key", async () => {
    const storage = new MemoryLocalStorage();
    const first = await pendingEntryOperationId(storage, fields);
    expect(first).toMatch(UUID_V4);
    expect(await pendingEntryOperationId(storage, fields)).toBe(first);
    const other = await pendingEntryOperationId(storage, { ...fields, projectId: "p1" });
    expect(other).not.toBe(first);
    forgetPendingEntry(storage, first);
    expect(Object.values(readPendingEntries(storage))).toEqual([other]);
    forgetPendingEntry(storage, other);
    expect(storage.getItem(KEY)).toBeNull();
  });

  it("still gives an identifier when the store cannot be written", async () => {
    const storage = new MemoryLocalStorage();
    storage.failWrites = true;
    expect(await pendingEntryOperationId(storage, fields)).toMatch(UUID_V4);
    expect(() => forgetPendingEntry(storage, "x")).not.toThrow();
  });
});

describe("submitting a manual entry", () => {
  const ready = {
    session: signedIn(),
    account: account(),
    workspaceId: "ws-a",
    catalog: catalog("ws-a"),
    manualFormOpen: true,
    manualDraft: { description: " Review ", date: "2024-03-01", startTime: "09:00", endTime: "10:30", projectId: "" },
  };
  const POST = "POST /api/v1/workspaces/ws-a/entries";

  it("sends the form as typed, closes it, keeps date, times and project, and reloads the day", async () => {
    const service = fakeService({ ...dayRoutes({ entries: [entry()] }), [POST]: { status: 201, text: "" } });
    const { ctx, state, storage } = pageContext({ ...ready, manualDraft: { ...ready.manualDraft, projectId: "p1" } });
    await submitManualEntry(ctx);
    const [body] = service.bodies(POST) as Record<string, unknown>[];
    expect(Object.keys(body)).toEqual(["operationId", "description", "date", "startTime", "endTime", "timezone", "projectId", "tags"]);
    expect(body).toMatchObject({ description: " Review ", date: "2024-03-01", startTime: "09:00", endTime: "10:30", timezone: "UTC", projectId: "p1", tags: [] });
    expect(service.requests.find((r) => r.method === "POST")!.headers["X-Hourglade-Device-Id"]).toBeUndefined();
    expect(state()).toMatchObject({
      manualFormOpen: false,
      manualDraft: { description: "", date: "2024-03-01", startTime: "09:00", endTime: "10:30", projectId: "p1" },
      notice: manualMessages.added,
      entries: [entry()],
      busy: false,
    });
    expect(storage.getItem(KEY)).toBeNull();
  });

  it.each([
    ["a zone this engine knows", "Europe/Berlin"],
    ["a zone this engine does not know", "Mars/Olympus_Mons"],
  ])("the entry names the account's own zone, %s", async (_name, zone) => {
    const service = fakeService({ ...dayRoutes({ account: account(undefined, zone) }), [POST]: { status: 201 } });
    const { ctx } = pageContext({ ...ready, account: account(undefined, zone) });
    await submitManualEntry(ctx);
    expect(service.bodies(POST)).toEqual([expect.objectContaining({ timezone: zone, date: "2024-03-01", startTime: "09:00" })]);
  });

  it("an empty project goes out as null", async () => {
    const service = fakeService({ ...dayRoutes(), [POST]: { status: 201 } });
    const { ctx } = pageContext(ready);
    await submitManualEntry(ctx);
    expect((service.bodies(POST)[0] as { projectId: unknown }).projectId).toBeNull();
  });

  it.each([
    ["no answer", new TypeError("Failed to fetch")],
    ["a time-out", new DOMException("The operation was aborted.", "AbortError")],
    ["a 503", { status: 503, body: { detail: "Unavailable" } }],
  ])("after %s the retry carries the same identifier, and a success forgets it", async (_name, failure) => {
    const service = fakeService({ ...dayRoutes(), [POST]: failure });
    const { ctx, state, storage } = pageContext(ready);
    await submitManualEntry(ctx);
    expect(state()).toMatchObject({ errorMessage: manualMessages.unconfirmed, manualFormOpen: true, busy: false });
    expect(storage.getItem(KEY)).not.toBeNull();
    service.routes[POST] = { status: 201 };
    await submitManualEntry(ctx);
    const [first, second] = service.bodies(POST) as { operationId: string }[];
    expect(second.operationId).toBe(first.operationId);
    expect(storage.getItem(KEY)).toBeNull();
  });

  it("a refusal below 500 forgets the identifier, so the next submission gets a new one", async () => {
    const service = fakeService({ ...dayRoutes(), [POST]: { status: 422, body: { detail: "End is before start." } } });
    const { ctx, state, storage } = pageContext(ready);
    await submitManualEntry(ctx);
    expect(state()).toMatchObject({ errorMessage: "End is before start.", manualFormOpen: true });
    expect(storage.getItem(KEY)).toBeNull();
    await submitManualEntry(ctx);
    const [first, second] = service.bodies(POST) as { operationId: string }[];
    expect(second.operationId).not.toBe(first.operationId);
  });

  it("saved but the list could not be refreshed says so behind the notice", async () => {
    fakeService({ ...dayRoutes(), [POST]: { status: 201 }, "GET /api/v1/workspaces/ws-a/catalog": { status: 500 } });
    const { ctx, state } = pageContext(ready);
    await submitManualEntry(ctx);
    expect(state()).toMatchObject({ notice: manualMessages.added, errorMessage: manualMessages.listNotRefreshed, busy: false });
  });

  it("without a digest nothing is sent", async () => {
    const service = fakeService();
    vi.spyOn(crypto.subtle, "digest").mockRejectedValue(new Error("not a secure context"));
    const { ctx, state } = pageContext(ready);
    await submitManualEntry(ctx);
    expect(state()).toMatchObject({ errorMessage: manualMessages.noSafeRetry, busy: false });
    expect(service.requests).toEqual([]);
  });

  it("does nothing while another action runs or without a workspace", async () => {
    const service = fakeService();
    await submitManualEntry(pageContext({ ...ready, busy: true }).ctx);
    await submitManualEntry(pageContext({ ...ready, workspaceId: null }).ctx);
    expect(service.requests).toEqual([]);
  });
});
