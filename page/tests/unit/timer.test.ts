import { afterEach, describe, expect, it, vi } from "vitest";
import {
  handleSignOut,
  refreshAfterRuntimeChange,
  reuseRecentWork,
  startTimer,
  stopTimer,
  timerMessages,
} from "../../src/timer/actions";
import { handleRuntimeEvent, runtimeConfig } from "../../src/timer/runtime";
import { timerWorkspaceMatches } from "../../src/state";
import { pollDay, pollTimer, reloadTimer, selectWorkspace, withSession, workspaceMessages } from "../../src/workspace/data";
import { account, catalog, dayRoutes, DEVICE, entry, fakeService, NOW, pageContext, signedIn, timer, workspace } from "./pageFakes";

afterEach(() => vi.unstubAllGlobals());

const ready = { session: signedIn(), account: account(), workspaceId: "ws-a", catalog: catalog("ws-a") };
const running = { ...ready, timer: timer(), seededTimerId: "tm-1", descriptionDraft: "Writing", projectDraft: "p1" };
const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("start", () => {
  it("posts the drafts with a new operation id, takes the service's timer and clock", async () => {
    const started = timer({ description: "Deep work", startedAt: new Date(NOW).toISOString() });
    const service = fakeService({
      "POST /api/v1/timer/start": { body: { data: { timer: started }, meta: { serverTime: new Date(NOW + 1000).toISOString() } } },
    });
    const { ctx, state } = pageContext({ ...ready, descriptionDraft: "  Deep work ", projectDraft: "" });
    const pending = startTimer(ctx);
    expect(state().busy).toBe(true);
    await startTimer(ctx); // a second press while busy does nothing
    await pending;
    const [body] = service.bodies("POST /api/v1/timer/start");
    expect(body).toMatchObject({ workspaceId: "ws-a", platform: "macos", projectId: null, description: "Deep work" });
    expect(service.requests).toHaveLength(1);
    expect(service.requests[0].headers["X-Hourglade-Device-Id"]).toBe(DEVICE);
    expect(state()).toMatchObject({ timer: started, seededTimerId: "tm-1", clockOffsetMs: 1000, notice: timerMessages.started, busy: false });
  });

  it("every press carries a new operation id", async () => {
    const service = fakeService({ "POST /api/v1/timer/start": { status: 500, body: {} } });
    const { ctx } = pageContext(ready);
    await startTimer(ctx);
    await startTimer(ctx);
    const [first, second] = service.bodies("POST /api/v1/timer/start") as { operationId: string }[];
    expect(first.operationId).not.toBe(second.operationId);
  });

  it("a refusal naming the running timer adopts it with its drafts and shows the service's message", async () => {
    const active = timer({ id: "tm-web", description: "From the web", projectId: "p1", originDeviceId: "web" });
    fakeService({ "POST /api/v1/timer/start": { status: 409, body: { detail: "A timer is already running.", activeTimer: active } } });
    const { ctx, state } = pageContext({ ...ready, descriptionDraft: "mine" });
    await startTimer(ctx);
    expect(state()).toMatchObject({
      timer: active,
      descriptionDraft: "From the web",
      projectDraft: "p1",
      errorMessage: "A timer is already running.",
      busy: false,
    });
  });

  describe("a refusal naming a timer in another workspace", () => {
    const both = account([workspace("ws-a"), workspace("ws-b")]);
    const selectedB = { session: signedIn(), account: both, workspaceId: "ws-b", catalog: catalog("ws-b"), loadedDayKey: "ws-b:2024-03-01" };

    it.each([
      ["started on the web", "web", null],
      ["started from this computer by a start whose answer was lost", DEVICE, "tm-a"],
    ])("(%s) selects and loads its workspace, so the timer can be stopped", async (_name, origin, guardedId) => {
      const active = timer({ id: "tm-a", workspaceId: "ws-a", originDeviceId: origin });
      const service = fakeService({
        ...dayRoutes({ account: both, timer: active }),
        "POST /api/v1/timer/start": { status: 409, body: { detail: "A timer is already running.", activeTimer: active } },
        "POST /api/v1/timer/stop": { body: { data: { discarded: false } } },
      });
      const { ctx, state, storage } = pageContext(selectedB);
      await startTimer(ctx);
      expect(state()).toMatchObject({ timer: active, workspaceId: "ws-a", catalog: catalog("ws-a"), loading: false, busy: false });
      expect(state().errorMessage).toBe("A timer is already running.");
      expect(timerWorkspaceMatches(state())).toBe(true);
      expect(storage.getItem("hourglade.workspace-id")).toBe("ws-a");
      expect(runtimeConfig(state(), DEVICE).timerId).toBe(guardedId);

      await stopTimer(ctx);
      expect(service.bodies("POST /api/v1/timer/stop")).toEqual([expect.objectContaining({ timerId: "tm-a", reason: "user" })]);
      expect(state()).toMatchObject({ timer: null, notice: timerMessages.stopped });
    });

    it("whose workspace the account does not list keeps the selection and says so", async () => {
      const active = timer({ id: "tm-x", workspaceId: "hidden", originDeviceId: "web" });
      fakeService({ ...dayRoutes({ account: both }), "POST /api/v1/timer/start": { status: 409, body: { activeTimer: active } } });
      const { ctx, state } = pageContext(selectedB);
      await startTimer(ctx);
      expect(state()).toMatchObject({ timer: active, workspaceId: "ws-b", errorMessage: workspaceMessages.timerWorkspaceUnknown });
    });

    it("whose workspace fails to load says editing stays off; the day check then loads it", async () => {
      const active = timer({ id: "tm-a", workspaceId: "ws-a", originDeviceId: "web" });
      const service = fakeService({
        ...dayRoutes({ account: both }),
        "GET /api/v1/workspaces/ws-a/catalog": { status: 503, body: {} },
        "POST /api/v1/timer/start": { status: 409, body: { activeTimer: active } },
      });
      const { ctx, state } = pageContext(selectedB);
      await startTimer(ctx);
      expect(state()).toMatchObject({ workspaceId: "ws-a", errorMessage: workspaceMessages.timerWorkspaceFailed, loading: false });
      service.routes["GET /api/v1/workspaces/ws-a/catalog"] = { body: { data: catalog("ws-a") } };
      await pollDay(ctx);
      expect(timerWorkspaceMatches(state())).toBe(true);
    });
  });

  it.each([
    ["a 409 without a timer", { status: 409, body: {} }, "The request could not be completed."],
    ["no connection", new TypeError("Failed to fetch"), "Failed to fetch"],
    ["a 2xx answer without a timer", { status: 200, body: { data: {} } }, timerMessages.startFailed],
  ])("%s shows its message and changes no timer", async (_name, answer, message) => {
    fakeService({ "POST /api/v1/timer/start": answer });
    const { ctx, state } = pageContext({ ...ready, notice: "old", errorMessage: "old" });
    await startTimer(ctx);
    expect(state()).toMatchObject({ timer: null, errorMessage: message, notice: null, busy: false });
  });
});

describe("stop", () => {
  it.each([
    ["both empty", "  ", ""],
    ["the project empty", "Writing", ""],
    ["the description blank", "   ", "p1"],
  ])("with %s opens the reminder and sends nothing", async (_name, description, project) => {
    const service = fakeService();
    const { ctx, state } = pageContext({ ...running, descriptionDraft: description, projectDraft: project });
    await stopTimer(ctx);
    expect(state()).toMatchObject({ finishReminderOpen: true, busy: false });
    expect(service.requests).toEqual([]);
  });

  it("stop anyway sends the blank description as null, clears the timer and reloads the day", async () => {
    const service = fakeService({ ...dayRoutes({ entries: [entry()] }), "POST /api/v1/timer/stop": { body: { data: { discarded: false } } } });
    const { ctx, state } = pageContext({ ...running, descriptionDraft: "  ", finishReminderOpen: true });
    await stopTimer(ctx, true);
    const [body] = service.bodies("POST /api/v1/timer/stop");
    expect(body).toMatchObject({ timerId: "tm-1", reason: "user", description: null, projectId: "p1" });
    expect(state()).toMatchObject({ timer: null, finishReminderOpen: false, notice: timerMessages.stopped, entries: [entry()], busy: false });
  });

  it("a sub-minute timer says it was not kept", async () => {
    fakeService({ ...dayRoutes(), "POST /api/v1/timer/stop": { body: { data: { discarded: true } } } });
    const { ctx, state } = pageContext(running);
    await stopTimer(ctx);
    expect(state().notice).toBe(timerMessages.discarded);
  });

  it.each([
    ["the stop fails", { status: 500, body: { detail: "Try later." } }, { status: 200, body: {} }, "Try later.", "tm-1"],
    ["the reload after it fails", { body: { data: { discarded: false } } }, { status: 500, body: {} }, "The request could not be completed.", null],
  ])("when %s the error shows", async (_name, stopAnswer, catalogAnswer, message, timerId) => {
    fakeService({ ...dayRoutes(), "POST /api/v1/timer/stop": stopAnswer, "GET /api/v1/workspaces/ws-a/catalog": catalogAnswer });
    const { ctx, state } = pageContext(running);
    await stopTimer(ctx);
    expect(state().errorMessage).toBe(message);
    expect(state().timer?.id ?? null).toBe(timerId);
    expect(state().busy).toBe(false);
  });
  it("a stop refused because the timer changed elsewhere reloads the timer and the day", async () => {
    const service = fakeService({
      ...dayRoutes({ entries: [entry()] }),
      "POST /api/v1/timer/stop": { status: 409, body: { code: "timer_changed", detail: "The timer has changed." } },
    });
    const { ctx, state } = pageContext(running);
    await stopTimer(ctx);
    expect(state()).toMatchObject({ timer: null, entries: [entry()], errorMessage: "The timer has changed.", busy: false });
    expect(service.paths()).toContain("GET /api/v1/timer");
  });
});

describe("recent work", () => {
  it("copies an entry into the drafts only when no timer runs and editing is allowed", () => {
    const { ctx, state } = pageContext(ready);
    reuseRecentWork(ctx, entry({ description: null, projectId: "p1" }));
    expect(state()).toMatchObject({ descriptionDraft: "", projectDraft: "p1" });
    ctx.store.update({ timer: timer({ id: "tm-x" }) });
    reuseRecentWork(ctx, entry({ description: "Other", projectId: null }));
    expect(state()).toMatchObject({ descriptionDraft: "", projectDraft: "p1" });
  });
});

describe("host events", () => {
  it("an idle stop reloads and shows the idle notice when no timer is left", async () => {
    const service = fakeService(dayRoutes());
    const { ctx, state } = pageContext(running);
    handleRuntimeEvent(ctx, { kind: "idle-stop", status: 200, body: {} });
    await vi.waitFor(() => expect(state().notice).toBe(timerMessages.idleStopped));
    expect(state().timer).toBeNull();
    expect(service.paths()).toContain("GET /api/v1/workspaces/ws-a/entries");
  });

  it("an idle stop whose day reload the user's switch of workspace overtakes still says why the timer went", async () => {
    const acc = account([workspace("ws-a"), workspace("ws-b")]);
    let answerDay!: () => void;
    const dayA = new Promise<void>((resolve) => (answerDay = resolve));
    const routes = dayRoutes({ account: acc });
    routes["GET /api/v1/workspaces/ws-a/entries"] = () =>
      dayA.then(() => new Response(JSON.stringify({ data: { entries: [] } }))) as unknown as Promise<never>;
    fakeService(routes);
    const { ctx, state } = pageContext({ ...running, account: acc });
    const reload = refreshAfterRuntimeChange(ctx, timerMessages.idleStopped);
    await vi.waitFor(() => expect(state().timer).toBeNull());
    // The card shows no timer now, so the picker is free again.
    await selectWorkspace(ctx, "ws-b");
    answerDay();
    expect(await reload).toBe("no-timer");
    expect(state()).toMatchObject({ workspaceId: "ws-b", catalog: catalog("ws-b"), notice: timerMessages.idleStopped, runtimeRefreshPending: null });
  });

  it("a reload that fails after the sign-in ended leaves no error and nothing to retry in the next sign-in", async () => {
    let fail!: (error: Error) => void;
    const read = new Promise<never>((_resolve, reject) => (fail = reject));
    fakeService({ ...dayRoutes(), "GET /api/v1/timer": () => read });
    const { ctx, state } = pageContext(running);
    const reload = refreshAfterRuntimeChange(ctx, timerMessages.idleStopped);
    ctx.store.update((current) => withSession(current, null));
    fail(new TypeError("Failed to fetch"));
    expect(await reload).toBe("skipped");
    ctx.store.update((current) => withSession(current, signedIn("access-2")));
    expect(state()).toMatchObject({ runtimeRefreshPending: null, errorMessage: null });
  });

  it("the user's stop from the tray says what the window's own stop says", async () => {
    fakeService(dayRoutes());
    const { ctx, state } = pageContext({ ...running, notice: timerMessages.started });
    handleRuntimeEvent(ctx, { kind: "shell-stop", status: 200, body: { data: { discarded: false } } });
    await vi.waitFor(() => expect(state().notice).toBe(timerMessages.stopped));
    expect(state().timer).toBeNull();
  });

  it("an idle stop whose reload still finds a timer shows no notice", async () => {
    fakeService(dayRoutes({ timer: timer({ id: "tm-web", originDeviceId: "web" }) }));
    const { ctx, state } = pageContext(running);
    await refreshAfterRuntimeChange(ctx, timerMessages.idleStopped);
    expect(state()).toMatchObject({ notice: null, errorMessage: null });
    expect(state().timer?.id).toBe("tm-web");
  });

  it("a reload that finds a timer of another workspace selects and loads that workspace", async () => {
    const web = timer({ id: "tm-web", workspaceId: "ws-b", originDeviceId: "web" });
    fakeService(dayRoutes({ account: account([workspace("ws-a"), workspace("ws-b")]), timer: web }));
    const { ctx, state } = pageContext({ ...running, account: account([workspace("ws-a"), workspace("ws-b")]) });
    await refreshAfterRuntimeChange(ctx, timerMessages.idleStopped);
    expect(state()).toMatchObject({ timer: web, workspaceId: "ws-b", catalog: catalog("ws-b"), errorMessage: null });
    expect(timerWorkspaceMatches(state())).toBe(true);
  });

  it.each([null, "text", 5, [], { kind: 7 }, { status: "0" }])("a malformed event %j reloads and says the timer stopped", async (event) => {
    const service = fakeService(dayRoutes());
    const { ctx, state, auth } = pageContext(running);
    handleRuntimeEvent(ctx, event);
    await vi.waitFor(() => expect(state().notice).toBe(timerMessages.stoppedAutomatically));
    expect(state().timer).toBeNull();
    expect(service.paths()).toEqual(expect.arrayContaining(["GET /api/v1/timer", "GET /api/v1/workspaces/ws-a/entries"]));
    expect(auth.refreshSession).not.toHaveBeenCalled();
  });

  it("a successful heartbeat sends no request", async () => {
    const service = fakeService(dayRoutes());
    const { ctx, auth } = pageContext(running);
    handleRuntimeEvent(ctx, { kind: "heartbeat", status: 200, body: { data: { outcome: "ok" } } });
    await flush();
    expect(service.requests).toEqual([]);
    expect(auth.refreshSession).not.toHaveBeenCalled();
  });

  it("an offline heartbeat only shows the offline notice; an offline idle stop also fails its reload", async () => {
    const service = fakeService({ "GET /api/v1/timer": new TypeError("Failed to fetch") });
    const { ctx, state } = pageContext(running);
    handleRuntimeEvent(ctx, { kind: "heartbeat", status: 0, body: { code: "network_unavailable" } });
    await flush();
    expect(state()).toMatchObject({ notice: timerMessages.offline, errorMessage: null });
    expect(service.requests).toEqual([]);
    handleRuntimeEvent(ctx, { kind: "idle-stop", status: 0, body: { code: "network_unavailable" } });
    await vi.waitFor(() => expect(state().errorMessage).toBe(timerMessages.refreshFailed));
  });

  it("a refused token refreshes the session once per event, then reloads", async () => {
    const service = fakeService(dayRoutes({ timer: timer() }));
    const { ctx, auth } = pageContext(running);
    handleRuntimeEvent(ctx, { kind: "heartbeat", status: 401, body: {} });
    handleRuntimeEvent(ctx, { kind: "heartbeat", status: 401, body: {} });
    await vi.waitFor(() => expect(service.paths().filter((p) => p === "GET /api/v1/timer")).toHaveLength(2));
    expect(auth.refreshSession).toHaveBeenCalledTimes(2);
    expect(auth.refreshSession).toHaveBeenCalledWith();
  });

  it("a failed refresh leaves the page as it is", async () => {
    const service = fakeService(dayRoutes());
    const { ctx, auth, state } = pageContext(running);
    auth.refreshSession.mockResolvedValue({ data: { session: null }, error: { message: "offline" } } as never);
    handleRuntimeEvent(ctx, { kind: "heartbeat", status: 403, body: {} });
    await flush();
    expect(service.requests).toEqual([]);
    expect(state()).toMatchObject({ timer: running.timer, notice: null, errorMessage: null });
  });
});

describe("sign-out", () => {
  it("stops this device's timer with reason logout, signs out locally and deletes the saved login", async () => {
    const service = fakeService({ "POST /api/v1/timer/stop": { body: { data: { discarded: false } } } });
    const invoke = vi.fn(async () => null);
    const { ctx, auth, state } = pageContext(running, { host: { invoke } as never });
    await handleSignOut(ctx);
    expect(service.bodies("POST /api/v1/timer/stop")).toEqual([
      expect.objectContaining({ timerId: "tm-1", reason: "logout", description: "Writing", projectId: "p1" }),
    ]);
    expect(auth.signOut).toHaveBeenCalledWith({ scope: "local" });
    expect(invoke).toHaveBeenCalledWith("delete_refresh_token", {});
    expect(state()).toMatchObject({ session: null, timer: null, account: null, busy: false });
  });

  it("leaves another device's timer running", async () => {
    const service = fakeService();
    const { ctx, state } = pageContext({ ...running, timer: timer({ originDeviceId: "web" }) });
    await handleSignOut(ctx);
    expect(service.requests).toEqual([]);
    expect(state().session).toBeNull();
  });

  it("a failed stop, a failed local sign-out and a failed delete do not keep the user signed in", async () => {
    fakeService({ "POST /api/v1/timer/stop": new TypeError("Failed to fetch") });
    const invoke = vi.fn(async () => {
      throw new Error("keyring locked");
    });
    const { ctx, auth, state } = pageContext({ ...running, errorMessage: "kept" }, { host: { invoke } as never });
    // As the auth client does when the auth service cannot be reached: an error, not a throw.
    auth.signOut.mockResolvedValue({ error: new TypeError("Failed to fetch") } as never);
    await handleSignOut(ctx);
    expect(auth.signOut).toHaveBeenCalledWith({ scope: "local" });
    expect(invoke).toHaveBeenCalledWith("delete_refresh_token", {});
    expect(state()).toMatchObject({ session: null, timer: null, account: null, busy: false, errorMessage: "kept" });
  });

  it("does nothing while another action runs", async () => {
    const { ctx, auth, state } = pageContext({ ...running, busy: true });
    await handleSignOut(ctx);
    expect(auth.signOut).not.toHaveBeenCalled();
    expect(state().session).not.toBeNull();
  });
});

describe("a timer read older than the user's own change", () => {
  function deferredAnswer() {
    let answer!: (body: unknown) => void;
    const promise = new Promise<Response>((resolve) => {
      answer = (body) => resolve(new Response(JSON.stringify({ data: body, meta: { serverTime: new Date(NOW).toISOString() } })));
    });
    return { promise: promise as Promise<never>, answer };
  }

  const started = timer({ id: "tm-new", originDeviceId: DEVICE, startedAt: new Date(NOW).toISOString() });
  const webTimer = timer({ id: "tm-web", originDeviceId: "web" });

  it.each([
    [
      "a poll that found no timer, answered after the start",
      { ...ready },
      null,
      (ctx: Parameters<typeof startTimer>[0]) => startTimer(ctx),
      { timer: started, notice: timerMessages.started },
      "tm-new",
    ],
    [
      "a poll that found the timer, answered after the stop",
      { ...running, timer: webTimer, seededTimerId: "tm-web" },
      webTimer,
      (ctx: Parameters<typeof stopTimer>[0]) => stopTimer(ctx),
      { timer: null, notice: timerMessages.stopped },
      null,
    ],
    [
      "a poll that found no timer, answered after a refused start adopted the running one",
      { ...ready },
      null,
      (ctx: Parameters<typeof startTimer>[0]) => startTimer(ctx),
      { timer: webTimer, errorMessage: "A timer is already running." },
      null,
    ],
  ])("%s is dropped", async (name, initial, pollFinds, act, expected, guardedId) => {
    const read = deferredAnswer();
    const refused = name.includes("refused");
    fakeService({
      ...dayRoutes(),
      "GET /api/v1/timer": () => read.promise,
      "POST /api/v1/timer/start": refused
        ? { status: 409, body: { detail: "A timer is already running.", activeTimer: webTimer } }
        : { status: 201, body: { data: { timer: started }, meta: { serverTime: new Date(NOW).toISOString() } } },
      "POST /api/v1/timer/stop": { body: { data: { discarded: false } } },
    });
    const { ctx, state } = pageContext({ ...initial, descriptionDraft: "Writing", projectDraft: "p1" });
    const poll = pollTimer(ctx, state().timer?.id ?? null);
    await act(ctx);
    read.answer(pollFinds);
    await poll;
    expect(state()).toMatchObject({ ...expected, busy: false, loading: false });
    expect(runtimeConfig(state(), DEVICE).timerId).toBe(guardedId);
  });

  it("a read begun after the change is taken; among overlapping reads the last answer wins", async () => {
    const first = deferredAnswer();
    const second = deferredAnswer();
    const reads = [first, second];
    fakeService({ ...dayRoutes(), "GET /api/v1/timer": () => reads.shift()!.promise });
    const { ctx, state } = pageContext(ready);
    const older = reloadTimer(ctx, "access-1");
    const newer = reloadTimer(ctx, "access-1");
    second.answer(webTimer);
    await newer;
    first.answer(null);
    await older;
    expect(state().timer).toBeNull();
  });
});
