// Timer requests from the desktop (the shortcut's toggle, the track reminder's actions): they act
// on the card as its buttons do, and bring the window forward whenever the user must look.
import { afterEach, describe, expect, it, vi } from "vitest";
import { timerMessages } from "../../src/timer/actions";
import { handleTimerRequest, timerRequestOf } from "../../src/timer/requests";
import { account, catalog, dayRoutes, fakeService, pageContext, recordingHost, signedIn, timer } from "./pageFakes";

afterEach(() => vi.unstubAllGlobals());

const ready = { booting: false, session: signedIn(), account: account(), workspaceId: "ws-a", catalog: catalog("ws-a") };
const running = { ...ready, timer: timer(), seededTimerId: "tm-1", descriptionDraft: "Writing", projectDraft: "p1" };
const started = timer({ description: "Deep work" });

function withHost(state: Parameters<typeof pageContext>[0]) {
  const host = recordingHost();
  return { ...pageContext(state, { host: host.host }), commands: host.commands };
}

describe("the desktop's toggle", () => {
  it("starts a timer with the card's drafts when none runs, without showing the window", async () => {
    const service = fakeService({ "POST /api/v1/timer/start": { body: { data: { timer: started } } } });
    const { ctx, state, commands } = withHost({ ...ready, descriptionDraft: "Deep work", projectDraft: "p1" });
    await handleTimerRequest(ctx, "toggle");
    expect(service.bodies("POST /api/v1/timer/start")).toMatchObject([{ workspaceId: "ws-a", description: "Deep work", projectId: "p1" }]);
    expect(state()).toMatchObject({ timer: started, notice: timerMessages.started });
    expect(commands()).not.toContain("focus_main_window");
  });

  it("stops the running timer as the user's own stop, with the drafts", async () => {
    const service = fakeService({ ...dayRoutes(), "POST /api/v1/timer/stop": { body: { data: { discarded: false } } } });
    const { ctx, state, commands } = withHost(running);
    await handleTimerRequest(ctx, "toggle");
    expect(service.bodies("POST /api/v1/timer/stop")).toMatchObject([{ timerId: "tm-1", reason: "user", description: "Writing", projectId: "p1" }]);
    expect(state()).toMatchObject({ timer: null, notice: timerMessages.stopped });
    expect(commands()).not.toContain("focus_main_window");
  });

  it.each([
    ["the drafts are incomplete: the finish reminder opens", { ...running, projectDraft: "" }, { finishReminderOpen: true }],
    ["signed out", { session: null }, {}],
    ["the page still boots", { ...ready, booting: true }, {}],
    ["the workspace still loads", { ...ready, loading: true }, {}],
    ["the workspace is read-only", { ...ready, account: account([{ id: "ws-a", name: "ws-a", role: "viewer" }] as never) }, {}],
  ])("sends nothing and shows the window when %s", async (_name, state0, expected) => {
    const service = fakeService();
    const { ctx, state, commands } = withHost(state0);
    await handleTimerRequest(ctx, "toggle");
    expect(service.requests).toEqual([]);
    expect(commands()).toContain("focus_main_window");
    expect(state()).toMatchObject(expected);
  });

  it("a failed start shows the window with its message", async () => {
    fakeService({ "POST /api/v1/timer/start": { status: 500, body: {} } });
    const { ctx, state, commands } = withHost(ready);
    await handleTimerRequest(ctx, "toggle");
    expect(state().errorMessage).toBeTruthy();
    expect(commands()).toContain("focus_main_window");
  });

  it("does nothing while another action is under way", async () => {
    const service = fakeService();
    const { ctx, commands } = withHost({ ...running, busy: true });
    await handleTimerRequest(ctx, "toggle");
    expect(service.requests).toEqual([]);
    expect(commands()).toEqual([]);
  });
});

describe("the reminder's requests", () => {
  it("start never stops a timer that runs", async () => {
    const service = fakeService();
    const { ctx, state } = withHost(running);
    await handleTimerRequest(ctx, "start");
    expect(service.requests).toEqual([]);
    expect(state().timer).toEqual(running.timer);
  });

  it("focus-work shows the window on the timer view and focuses the work field", async () => {
    fakeService();
    document.body.innerHTML = '<div class="work-description"><input></div>';
    const { ctx, state, commands } = withHost({ ...ready, view: "entries" });
    await handleTimerRequest(ctx, "focus-work");
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(commands()).toEqual(["focus_main_window"]);
    expect(state().view).toBe("timer");
    expect(document.activeElement).toBe(document.querySelector(".work-description input"));
  });
});

it.each([
  [{ action: "toggle" }, "toggle"],
  [{ action: "start" }, "start"],
  [{ action: "focus-work" }, "focus-work"],
  [{ action: "stop" }, null],
  [{}, null],
  [null, null],
  ["toggle", null],
])("reads the request %j as %s", (payload, expected) => {
  expect(timerRequestOf(payload)).toBe(expected);
});
