import { afterEach, describe, expect, it, vi } from "vitest";
import { loadAccount, pollDay, pollTimer, selectWorkspace, workspaceMessages } from "../../src/workspace/data";
import type { PageContext } from "../../src/context";
import { submitManualEntry } from "../../src/manual/submit";
import { initialState } from "../../src/state";
import { startTimer } from "../../src/timer/actions";
import { account, catalog, dayRoutes, entry, fakeService, NOW, pageContext, signedIn, timer, workspace } from "./pageFakes";

afterEach(() => vi.unstubAllGlobals());

const deferred = <T,>() => {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
};

describe("account load", () => {
  it("loads account, timer, catalog and today's entries, and remembers the workspace", async () => {
    const service = fakeService(dayRoutes({ entries: [entry()], serverTime: new Date(NOW + 2500).toISOString() }));
    const { ctx, state, storage } = pageContext({ session: signedIn() });
    await loadAccount(ctx);
    expect(state()).toMatchObject({
      account: account(),
      workspaceId: "ws-a",
      catalog: catalog("ws-a"),
      entries: [entry()],
      loading: false,
      accountLoadStarted: true,
      loadedDayKey: "ws-a:2024-03-01",
      clockOffsetMs: 2500,
      errorMessage: null,
    });
    expect(storage.getItem("hourglade.workspace-id")).toBe("ws-a");
    expect(service.requests.find((r) => r.path.endsWith("/entries"))!.url).toBe(
      "/api/v1/workspaces/ws-a/entries?from=2024-03-01&to=2024-03-01&timezone=UTC&limit=200",
    );
  });

  it("takes today's date for the manual form in the user's zone, not the computer's", async () => {
    // 12:00 UTC is already the next day in Kiritimati (UTC+14).
    fakeService(dayRoutes({ account: account(undefined, "Pacific/Kiritimati") }));
    const { ctx, state } = pageContext({ session: signedIn() });
    await loadAccount(ctx);
    expect(state().manualDraft.date).toBe("2024-03-02");
    expect(state().loadedDayKey).toBe("ws-a:2024-03-02");
  });

  it("an account zone this engine does not know: one error naming it, days and the query in UTC", async () => {
    const service = fakeService(dayRoutes({ account: account(undefined, "Mars/Olympus_Mons") }));
    const { ctx, state } = pageContext({ session: signedIn() });
    await loadAccount(ctx);
    expect(state()).toMatchObject({
      errorMessage: "Your account's time zone Mars/Olympus_Mons isn't known to this computer; times are shown in UTC.",
      loadedDayKey: "ws-a:2024-03-01",
      loading: false,
    });
    expect(service.requests.find((r) => r.path.endsWith("/entries"))!.url).toContain("timezone=UTC");
  });

  it("selects the workspace the running timer belongs to", async () => {
    const acc = account([workspace("A"), workspace("B")]);
    fakeService(dayRoutes({ account: acc, timer: timer({ workspaceId: "B" }) }));
    const { ctx, state, storage } = pageContext({ session: signedIn() });
    storage.setItem("hourglade.workspace-id", "A");
    await loadAccount(ctx);
    expect(state().workspaceId).toBe("B");
    expect(state().timer?.id).toBe("tm-1");
    expect(state().descriptionDraft).toBe("Writing");
  });

  it("an account without a workspace shows its message and does not try again", async () => {
    const service = fakeService(dayRoutes({ account: account([]) }));
    const { ctx, state } = pageContext({ session: signedIn() });
    await loadAccount(ctx);
    expect(state()).toMatchObject({ errorMessage: workspaceMessages.noWorkspace, loading: false, accountLoadStarted: true });
    await loadAccount(ctx);
    expect(service.paths().filter((p) => p === "GET /api/v1/session")).toHaveLength(1);
  });

  it.each([
    ["the service's message", { status: 500, body: { detail: "Database is down." } }, "Database is down."],
    ["the request function's sentence for a bare failure", { status: 502, text: "<html>Bad gateway</html>" }, "The request could not be completed."],
    ["the load's own sentence for an answer without an account", { status: 200, text: "<html></html>" }, workspaceMessages.loadFailed],
  ])("a failed load shows %s and lets the next token try again", async (_name, answer, message) => {
    fakeService({ ...dayRoutes(), "GET /api/v1/session": answer });
    const { ctx, state } = pageContext({ session: signedIn() });
    await loadAccount(ctx);
    expect(state()).toMatchObject({ errorMessage: message, loading: false, accountLoadStarted: false, account: null });
  });

  it("keeps what it had set when the workspace load fails", async () => {
    fakeService({ ...dayRoutes({ timer: timer() }), "GET /api/v1/workspaces/ws-a/catalog": { status: 503, body: {} } });
    const { ctx, state } = pageContext({ session: signedIn() });
    await loadAccount(ctx);
    expect(state()).toMatchObject({ account: account(), workspaceId: "ws-a", catalog: null, accountLoadStarted: false });
    expect(state().timer?.id).toBe("tm-1");
  });

  it("drops a load whose token changed meanwhile and can then load with the new one", async () => {
    const session = deferred<never>();
    const routes = dayRoutes();
    let first = true;
    const service = fakeService({
      ...routes,
      "GET /api/v1/session": () => {
        if (!first) return routes["GET /api/v1/session"] as { body: unknown };
        first = false;
        return session.promise.then(() => new Response("{}")) as never;
      },
    });
    const { ctx, state } = pageContext({ session: signedIn("old") });
    const load = loadAccount(ctx);
    ctx.store.update({ session: signedIn("new") });
    session.resolve(undefined as never);
    await load;
    expect(state()).toMatchObject({ account: account(), accountLoadStarted: true, loading: false, errorMessage: null });
    const tokens = service.requests.filter((r) => r.path === "/api/v1/session").map((r) => r.headers.Authorization);
    expect(tokens).toEqual(["Bearer old", "Bearer new"]);
  });
});

describe("workspace switch", () => {
  const acc = account([workspace("A"), workspace("B")]);

  it("shows the old data until the new arrives, with editing off meanwhile", async () => {
    const catalogB = deferred<Response>();
    fakeService({ ...dayRoutes({ account: acc }), "GET /api/v1/workspaces/B/catalog": () => catalogB.promise as never });
    const { ctx, state } = pageContext({ session: signedIn(), account: acc, workspaceId: "A", catalog: catalog("A"), entries: [entry()] });
    const switching = selectWorkspace(ctx, "B");
    expect(state()).toMatchObject({ workspaceId: "B", loading: true, catalog: catalog("A"), entries: [entry()] });
    catalogB.resolve(new Response(JSON.stringify({ data: catalog("B") })));
    await switching;
    expect(state()).toMatchObject({ catalog: catalog("B"), entries: [], loading: false, loadedDayKey: "B:2024-03-01" });
  });

  it("a failed switch leaves the old data and the day poll retries the new workspace", async () => {
    const service = fakeService({ ...dayRoutes({ account: acc }), "GET /api/v1/workspaces/B/catalog": new TypeError("Failed to fetch") });
    const { ctx, state } = pageContext({
      session: signedIn(),
      account: acc,
      workspaceId: "A",
      catalog: catalog("A"),
      loadedDayKey: "A:2024-03-01",
    });
    await selectWorkspace(ctx, "B");
    expect(state()).toMatchObject({ workspaceId: "B", catalog: catalog("A"), errorMessage: "Failed to fetch", loading: false });
    service.routes["GET /api/v1/workspaces/B/catalog"] = { body: { data: catalog("B") } };
    await pollDay(ctx);
    expect(state()).toMatchObject({ catalog: catalog("B"), loadedDayKey: "B:2024-03-01" });
  });

  it.each([
    ["the day check", (ctx: PageContext) => pollDay(ctx)],
    ["the timer poll", (ctx: PageContext) => pollTimer(ctx, null)],
  ])("a reload by %s of the workspace just left, answered last, is not applied or remembered", async (_name, reload) => {
    const acc = account([workspace("ws-a"), workspace("ws-b")]);
    const catalogA = deferred<Response>();
    const service = fakeService({ ...dayRoutes({ account: acc }), "GET /api/v1/workspaces/ws-a/catalog": () => catalogA.promise as never });
    const { ctx, state, storage } = pageContext({ session: signedIn(), account: acc, workspaceId: "ws-a", loadedDayKey: "ws-a:2024-02-29" });
    const late = reload(ctx);
    await vi.waitFor(() => expect(service.paths()).toContain("GET /api/v1/workspaces/ws-a/catalog"));
    await selectWorkspace(ctx, "ws-b");
    catalogA.resolve(new Response(JSON.stringify({ data: catalog("ws-a") })));
    await late;
    expect(state()).toMatchObject({ workspaceId: "ws-b", catalog: catalog("ws-b"), loadedDayKey: "ws-b:2024-03-01", errorMessage: null, loading: false });
    expect(storage.getItem("hourglade.workspace-id")).toBe("ws-b");
  });

  it("does nothing signed out", async () => {
    const service = fakeService();
    const { ctx, state } = pageContext({ account: acc, workspaceId: "A" });
    await selectWorkspace(ctx, "B");
    expect(state().workspaceId).toBe("A");
    expect(service.requests).toEqual([]);
  });
});

describe("day poll", () => {
  it("reloads only when the loaded day is not today, also after midnight in the user's zone", async () => {
    const service = fakeService(dayRoutes());
    const { ctx, state } = pageContext({
      session: signedIn(),
      account: account(),
      workspaceId: "ws-a",
      loadedDayKey: "ws-a:2024-03-01",
    });
    await pollDay(ctx);
    expect(service.requests).toEqual([]);
    ctx.store.update({ loadedDayKey: "ws-a:2024-02-29" });
    await pollDay(ctx);
    expect(state().loadedDayKey).toBe("ws-a:2024-03-01");
  });

  it("a failed background reload says so and keeps the old list", async () => {
    fakeService({ ...dayRoutes(), "GET /api/v1/workspaces/ws-a/entries": { status: 500, body: {} } });
    const { ctx, state } = pageContext({ session: signedIn(), account: account(), workspaceId: "ws-a", entries: [entry()] });
    await pollDay(ctx);
    expect(state()).toMatchObject({ errorMessage: workspaceMessages.dayRefreshFailed, entries: [entry()], loading: false });
  });
});

describe("timer poll", () => {
  const acc = account([workspace("A"), workspace("B")]);
  const signedInState = { account: acc, workspaceId: "A", catalog: catalog("A") };

  it("shows a timer started on another device and selects its workspace", async () => {
    fakeService(dayRoutes({ account: acc, timer: timer({ workspaceId: "B", originDeviceId: "web" }) }));
    const { ctx, state } = pageContext({ session: signedIn(), ...signedInState });
    await pollTimer(ctx, null);
    expect(state()).toMatchObject({ workspaceId: "B", catalog: catalog("B"), loading: false });
    expect(state().timer?.originDeviceId).toBe("web");
  });

  it("a timer in a workspace the account cannot see shows the access message and keeps the selection", async () => {
    fakeService(dayRoutes({ account: acc, timer: timer({ workspaceId: "hidden", originDeviceId: "web" }) }));
    const { ctx, state } = pageContext({ session: signedIn(), ...signedInState });
    await pollTimer(ctx, null);
    expect(state()).toMatchObject({ workspaceId: "A", errorMessage: workspaceMessages.timerWorkspaceUnknown });
  });

  it.each([
    ["in the selected workspace changes nothing more", "A", ["GET /api/v1/timer"], "A"],
    ["in a workspace the account cannot see changes nothing more", "hidden", ["GET /api/v1/timer"], "A"],
    [
      "in another workspace of the account selects and loads that one (it could not be stopped otherwise)",
      "B",
      ["GET /api/v1/timer", "GET /api/v1/workspaces/B/catalog", "GET /api/v1/workspaces/B/entries"],
      "B",
    ],
  ])("the same timer again %s", async (_name, timerWorkspace, paths, selected) => {
    const running = timer({ workspaceId: timerWorkspace, originDeviceId: "web" });
    const service = fakeService(dayRoutes({ account: acc, timer: running }));
    const { ctx, state } = pageContext({ session: signedIn(), ...signedInState, timer: running, seededTimerId: "tm-1" });
    await pollTimer(ctx, "tm-1");
    expect(service.paths()).toEqual(paths);
    expect(state()).toMatchObject({ workspaceId: selected, errorMessage: null, loading: false });
  });

  it("with no timer anywhere reloads the selected workspace; a stopped timer is cleared", async () => {
    const service = fakeService(dayRoutes({ account: acc }));
    const { ctx, state } = pageContext({ session: signedIn(), ...signedInState, timer: timer({ originDeviceId: "web" }), seededTimerId: "tm-1" });
    await pollTimer(ctx, "tm-1");
    expect(state().timer).toBeNull();
    expect(service.paths()).toContain("GET /api/v1/workspaces/A/catalog");
  });

  it("a failing poll is silent; its workspace load failing says editing stays off", async () => {
    fakeService({ "GET /api/v1/timer": new TypeError("offline") });
    const { ctx, state } = pageContext({ session: signedIn(), ...signedInState });
    await pollTimer(ctx, null);
    expect(state().errorMessage).toBeNull();

    fakeService({ ...dayRoutes({ account: acc, timer: timer({ workspaceId: "B", originDeviceId: "web" }) }), "GET /api/v1/workspaces/B/catalog": { status: 500 } });
    await pollTimer(ctx, null);
    expect(state()).toMatchObject({ errorMessage: workspaceMessages.timerWorkspaceFailed, loading: false });
  });

  it.each([
    ["no timer runs anywhere", null],
    ["the timer known before has stopped", "tm-1"],
  ])("when %s, a failed reload of the selected workspace says the day could not be refreshed", async (_name, known) => {
    fakeService({ ...dayRoutes({ account: acc }), "GET /api/v1/workspaces/A/entries": { status: 500, body: {} } });
    const before = known ? { timer: timer({ originDeviceId: "web", workspaceId: "A" }), seededTimerId: known } : {};
    const { ctx, state } = pageContext({ session: signedIn(), ...signedInState, entries: [entry()], ...before });
    await pollTimer(ctx, known);
    expect(state()).toMatchObject({ timer: null, errorMessage: workspaceMessages.dayRefreshFailed, entries: [entry()], loading: false });
  });

  it("a load that finishes after a sign-out changes nothing", async () => {
    const answer = deferred<Response>();
    fakeService({ "GET /api/v1/timer": () => answer.promise as never });
    const { ctx, state } = pageContext({ session: signedIn(), ...signedInState });
    const poll = pollTimer(ctx, null);
    ctx.store.update({ session: null, signInGeneration: 1, account: null });
    answer.resolve(new Response(JSON.stringify({ data: timer({ originDeviceId: "web" }) })));
    await poll;
    expect(state()).toMatchObject({ timer: null, errorMessage: null });
  });
});


describe("a 2xx answer without what the page reads is a failed load", () => {
  const unreadable: [string, { text: string }][] = [
    ["an HTML page", { text: "<html>Sign in to the proxy</html>" }],
    ["an empty body", { text: "" }],
    ["an envelope without the list", { text: JSON.stringify({ data: {} }) }],
    ["a list that is no list", { text: JSON.stringify({ data: { entries: "none" } }) }],
  ];
  const shown = { catalog: catalog("ws-a"), entries: [entry()], loadedDayKey: "ws-a:2024-02-29" };

  it.each(unreadable)("entries answered with %s: the day check says so and keeps the day shown", async (_name, answer) => {
    fakeService({ ...dayRoutes(), "GET /api/v1/workspaces/ws-a/entries": answer });
    const { ctx, state } = pageContext({ session: signedIn(), account: account(), workspaceId: "ws-a", ...shown });
    await pollDay(ctx);
    expect(state()).toMatchObject({ ...shown, errorMessage: workspaceMessages.dayRefreshFailed });
  });

  it("a second entries page answered with an HTML page does not cut the day short", async () => {
    let pages = 0;
    fakeService({
      ...dayRoutes(),
      "GET /api/v1/workspaces/ws-a/entries": () =>
        ++pages === 1 ? { body: { data: { entries: [entry({ id: "e9" })], nextCursor: "c2" } } } : { text: "<html></html>" },
    });
    const { ctx, state } = pageContext({ session: signedIn(), account: account(), workspaceId: "ws-a", ...shown });
    await pollDay(ctx);
    expect(state()).toMatchObject({ ...shown, errorMessage: workspaceMessages.dayRefreshFailed });
  });

  it.each([
    ["the account load, entries", "GET /api/v1/workspaces/ws-a/entries", workspaceMessages.loadFailed],
    ["the account load, catalog", "GET /api/v1/workspaces/ws-a/catalog", workspaceMessages.loadFailed],
    ["the account load, session", "GET /api/v1/session", workspaceMessages.loadFailed],
  ])("%s answered with an empty body shows the load's own sentence", async (_name, route, message) => {
    fakeService({ ...dayRoutes({ entries: [entry()] }), [route]: { text: "" } });
    const { ctx, state } = pageContext({ session: signedIn() });
    await loadAccount(ctx);
    expect(state()).toMatchObject({ errorMessage: message, loading: false, accountLoadStarted: false, loadedDayKey: null });
  });

  it("a switch whose entries come back as an HTML page says the workspace failed to load", async () => {
    const acc = account([workspace("ws-a"), workspace("ws-b")]);
    fakeService({ ...dayRoutes({ account: acc }), "GET /api/v1/workspaces/ws-b/entries": { text: "<html></html>" } });
    const { ctx, state } = pageContext({ session: signedIn(), account: acc, workspaceId: "ws-a", ...shown });
    await selectWorkspace(ctx, "ws-b");
    expect(state()).toMatchObject({ workspaceId: "ws-b", ...shown, errorMessage: workspaceMessages.switchFailed, loading: false });
  });
});

describe("draft projects follow the workspace", () => {
  const acc = account([workspace("A"), workspace("B")]);
  const projectB = { id: "pB", name: "Other client", color: "#00aa88" };
  // Workspace A's catalog holds p1; B's holds only pB.
  const routes = () => ({
    ...dayRoutes({ account: acc }),
    "GET /api/v1/workspaces/B/catalog": { body: { data: catalog("B", [projectB]) } },
    "POST /api/v1/timer/start": { status: 201, body: { data: { timer: timer({ id: "tm-new", workspaceId: "B", projectId: null }) } } },
    "POST /api/v1/workspaces/B/entries": { status: 201, body: {} },
  });
  const inA = {
    session: signedIn(),
    account: acc,
    workspaceId: "A",
    catalog: catalog("A"),
    projectDraft: "p1",
    descriptionDraft: "Writing",
  };
  const withManualProject = (projectId: string) => ({ ...initialState(NOW).manualDraft, description: "Notes", projectId });

  it.each([
    ["the picker", (ctx: PageContext) => selectWorkspace(ctx, "B"), null],
    ["the timer poll finding another device's timer", (ctx: PageContext) => pollTimer(ctx, null), timer({ id: "tm-web", workspaceId: "B", projectId: "pB", originDeviceId: "web" })],
  ])("a switch by %s leaves no project of the old workspace in the drafts", async (_name, switchTo, running) => {
    const service = fakeService({ ...routes(), "GET /api/v1/timer": { body: { data: running } } });
    const { ctx, state } = pageContext({ ...inA, manualDraft: withManualProject("p1"), manualFormOpen: true });
    const switching = switchTo(ctx);
    // At once, before the new catalog has arrived: the old workspace's project is gone.
    if (!running) expect(state()).toMatchObject({ workspaceId: "B", projectDraft: "", manualDraft: { projectId: "" } });
    await switching;
    expect(state()).toMatchObject({ workspaceId: "B", catalog: catalog("B", [projectB]), manualDraft: { projectId: "" } });
    // A timer found running there brings its own project, which belongs to the new workspace.
    expect(state().projectDraft).toBe(running ? "pB" : "");
    await submitManualEntry(ctx);
    expect(service.bodies("POST /api/v1/workspaces/B/entries")).toEqual([expect.objectContaining({ projectId: null })]);
    if (!running) {
      await startTimer(ctx);
      expect(service.bodies("POST /api/v1/timer/start")).toEqual([expect.objectContaining({ workspaceId: "B", projectId: null })]);
    }
  });

  it("a project chosen in the new workspace's catalog is kept when the catalog is loaded again", async () => {
    fakeService(routes());
    const { ctx, state } = pageContext({ ...inA, workspaceId: "B", catalog: catalog("B", [projectB]), projectDraft: "pB", manualDraft: withManualProject("pB") });
    await pollDay(ctx);
    expect(state()).toMatchObject({ projectDraft: "pB", manualDraft: { projectId: "pB" } });
  });

  it("a reload whose catalog no longer holds the chosen project clears it, but not the running timer's own", async () => {
    fakeService({ ...routes(), "GET /api/v1/workspaces/A/catalog": { body: { data: catalog("A", []) } } });
    const { ctx, state } = pageContext({ ...inA, manualDraft: withManualProject("p1") });
    await pollDay(ctx);
    expect(state()).toMatchObject({ projectDraft: "", manualDraft: { projectId: "" } });
    const { ctx: running, state: runningState } = pageContext({ ...inA, timer: timer({ workspaceId: "A", projectId: "p1" }), seededTimerId: "tm-1" });
    await pollDay(running);
    expect(runningState().projectDraft).toBe("p1");
  });
});

describe("the manual form's date and the day", () => {
  // Signed in on a Friday in Berlin; the window stays open until Monday 00:30 there.
  const friday = "2024-03-01";
  const mondayNight = Date.parse("2024-03-03T23:30:00Z");

  it.each([
    ["left as the page set it, follows the new day", friday, "2024-03-04"],
    ["chosen by the user, stays", "2024-02-28", "2024-02-28"],
  ])("a date %s", async (_name, date, expected) => {
    const service = fakeService({ ...dayRoutes({ account: account([workspace("ws-a")], "Europe/Berlin") }), "POST /api/v1/workspaces/ws-a/entries": { status: 201, body: {} } });
    const { ctx, state } = pageContext({
      session: signedIn(),
      account: account([workspace("ws-a")], "Europe/Berlin"),
      workspaceId: "ws-a",
      loadedDayKey: `ws-a:${friday}`,
      manualDraft: { ...initialState(NOW).manualDraft, description: "Notes", date },
      manualDefaultDate: friday,
    });
    ctx.now = () => mondayNight;
    await pollDay(ctx);
    expect(state().loadedDayKey).toBe("ws-a:2024-03-04");
    expect(state().manualDraft.date).toBe(expected);
    await submitManualEntry(ctx);
    expect(service.bodies("POST /api/v1/workspaces/ws-a/entries")).toEqual([expect.objectContaining({ date: expected })]);
  });

  it("the account load sets today's date in the user's zone, which the day check then keeps", async () => {
    const service = fakeService(dayRoutes({ account: account([workspace("ws-a")], "Pacific/Kiritimati") }));
    const { ctx, state } = pageContext({ session: signedIn() });
    await loadAccount(ctx);
    // 12:00 UTC is already the next day at UTC+14.
    expect(state()).toMatchObject({ manualDraft: { date: "2024-03-02" }, manualDefaultDate: "2024-03-02" });
    const requests = service.requests.length;
    await pollDay(ctx);
    expect(state().manualDraft.date).toBe("2024-03-02");
    expect(service.requests).toHaveLength(requests);
  });
});
