import { describe, expect, it } from "vitest";
import {
  canEdit,
  elapsedMs,
  entryTimeZone,
  initialState,
  recentWork,
  stripeColor,
  projectsById,
  timerWorkspaceMatches,
  timeZoneOf,
  trackedMinutes,
  unknownTimeZone,
  type PageState,
} from "../../src/state";
import { runtimeConfig, runtimeEventResponse } from "../../src/timer/runtime";
import {
  applyTimer,
  chooseWorkspace,
  CLOCK_OFFSET_SLACK_MS,
  findTimerWorkspace,
  withClockOffset,
  withSession,
} from "../../src/workspace/data";
import { createStore } from "../../src/store";
import { account, catalog, DEVICE, entry, NOW, signedIn, timer, workspace } from "./pageFakes";
import { API_ORIGIN } from "../../src/config";

const base = (state: Partial<PageState>): PageState => ({ ...initialState(NOW), ...state });

describe("derived values", () => {
  it.each([
    ["no account", null, "UTC", null, "UTC"],
    ["no zone", account(undefined, null), "UTC", null, "UTC"],
    ["an empty zone", account(undefined, ""), "UTC", null, "UTC"],
    ["a zone", account(undefined, "Asia/Tokyo"), "Asia/Tokyo", null, "Asia/Tokyo"],
    // Shown in UTC, and said so; a manual entry still names the account's own zone.
    ["a zone this engine does not know", account(undefined, "Mars/Olympus_Mons"), "UTC", "Mars/Olympus_Mons", "Mars/Olympus_Mons"],
  ])("time zones with %s: shown in %s, unknown %s, entries sent in %s", (_name, acc, shown, unknown, sent) => {
    expect(timeZoneOf({ account: acc })).toBe(shown);
    expect(unknownTimeZone({ account: acc })).toBe(unknown);
    expect(entryTimeZone({ account: acc })).toBe(sent);
  });

  const ws = [workspace("ws-a"), workspace("ws-v", "viewer")];
  it.each([
    ["member, catalog loaded, no timer", "ws-a", "ws-a", null, true, true],
    ["any role other than viewer", "ws-a", "ws-a", null, true, true],
    ["viewer", "ws-v", "ws-v", null, true, false],
    ["catalog of the previous workspace still shown", "ws-a", "ws-v", null, false, false],
    ["no catalog yet", "ws-a", null, null, false, false],
    ["timer in this workspace", "ws-a", "ws-a", timer(), true, true],
    ["timer in another workspace", "ws-a", "ws-a", timer({ workspaceId: "ws-v" }), false, false],
    ["timer that names no workspace", "ws-a", "ws-a", timer({ workspaceId: "" }), true, true],
    ["nothing selected", null, "ws-a", null, false, false],
    ["a selection the account does not list", "ws-x", "ws-x", null, true, false],
  ])("%s", (_name, selected, catalogOf, running, matches, editable) => {
    const state = { account: account(ws), workspaceId: selected, catalog: catalogOf ? catalog(catalogOf) : null, timer: running };
    expect(timerWorkspaceMatches(state)).toBe(matches);
    expect(canEdit(state)).toBe(editable);
  });

  it("recent work is the first two entries with a description or a project, in list order", () => {
    const entries = [
      entry({ id: "1", description: "", projectId: null }),
      entry({ id: "2", description: "A", projectId: null }),
      entry({ id: "3", description: null, projectId: "p1" }),
      entry({ id: "4", description: "B" }),
    ];
    expect(recentWork(entries).map((e) => e.id)).toEqual(["2", "3"]);
    expect(recentWork([])).toEqual([]);
  });

  it("tracked minutes add up the durations", () => {
    expect(trackedMinutes([entry({ durationMinutes: 60 }), entry({ durationMinutes: 75 })])).toBe(135);
    expect(trackedMinutes([])).toBe(0);
  });

  it.each([
    ["before the first tick", 0, 0, 0],
    ["ten seconds in", NOW + 10_000, 0, 10_000],
    ["the computer 5 minutes behind the service, timer started at the service's now", NOW - 300_000, 300_000, 0],
  ])("elapsed time %s", (_name, nowMs, offset, expected) => {
    expect(elapsedMs(timer({ startedAt: new Date(NOW).toISOString() }), nowMs, offset)).toBe(expected);
  });

  it("no timer, or a start the page cannot read, has no elapsed time", () => {
    expect(elapsedMs(null, NOW, 0)).toBe(0);
    expect(elapsedMs(timer({ startedAt: "yesterday" }), NOW, 0)).toBe(0);
  });

  it.each([
    ["the project's colour", "p1", "#ff8800"],
    ["no project", null, "#9aabba"],
    ["a project the catalog does not hold", "gone", "#9aabba"],
    ["a project without a colour", "plain", "#9aabba"],
  ])("stripe colour: %s", (_name, projectId, colour) => {
    const projects = projectsById(catalog("ws-a", [
      { id: "p1", name: "P", color: "#ff8800" },
      { id: "plain", name: "Plain", color: "" },
    ]));
    expect(stripeColor(projectId, projects)).toBe(colour);
  });
});

describe("withClockOffset", () => {
  it.each([
    ["no server time in the answer", null, 900, {}],
    ["the same clock measured again", 900 + CLOCK_OFFSET_SLACK_MS - 1, 900, {}],
    ["a clock that moved", 900 + CLOCK_OFFSET_SLACK_MS, 900, { clockOffsetMs: 900 + CLOCK_OFFSET_SLACK_MS }],
    ["a clock that moved back", -4000, 900, { clockOffsetMs: -4000 }],
  ])("%s", (_name, offset, held, patch) => {
    expect(withClockOffset(offset, held)).toEqual(patch);
  });
});

describe("applyTimer", () => {
  const edited = base({ timer: timer(), seededTimerId: "tm-1", descriptionDraft: "edited", projectDraft: "", finishReminderOpen: true });

  it("the same timer again keeps the drafts as edited", () => {
    expect(applyTimer(edited, timer({ description: "from service" }))).toEqual({ timer: timer({ description: "from service" }) });
  });

  it("another timer seeds the drafts from it and closes the reminder", () => {
    const next = timer({ id: "tm-2", description: null, projectId: "p9" });
    expect(applyTimer(edited, next)).toEqual({
      timer: next,
      descriptionDraft: "",
      projectDraft: "p9",
      finishReminderOpen: false,
      seededTimerId: "tm-2",
    });
  });

  it("no timer clears the drafts", () => {
    expect(applyTimer(edited, null)).toMatchObject({ timer: null, descriptionDraft: "", projectDraft: "", seededTimerId: null });
  });

  it("an answer that repeats the held timer keeps the held object, so the store sees no change", () => {
    const store = createStore(edited);
    let changes = 0;
    store.subscribe(() => changes++);
    store.update((state) => applyTimer(state, timer()));
    expect(store.getState().timer).toBe(edited.timer);
    expect(changes).toBe(0);
    store.update((state) => applyTimer(state, timer({ description: "renamed elsewhere" })));
    expect(store.getState().timer?.description).toBe("renamed elsewhere");
    expect(changes).toBe(1);
  });

  it("a sign-out clears the signed-in data but keeps banners, view and the manual form", () => {
    const state = base({
      session: signedIn(),
      account: account(),
      workspaceId: "ws-a",
      catalog: catalog("ws-a"),
      entries: [entry()],
      timer: timer(),
      seededTimerId: "tm-1",
      descriptionDraft: "x",
      accountLoadStarted: true,
      errorMessage: "e",
      notice: "n",
      view: "entries",
      manualFormOpen: true,
      clockOffsetMs: 5,
      loadedDayKey: "ws-a:2024-03-01",
    });
    const after = { ...state, ...withSession(state, null) };
    expect(after).toMatchObject({
      session: null,
      account: null,
      workspaceId: null,
      catalog: null,
      entries: [],
      timer: null,
      descriptionDraft: "",
      seededTimerId: null,
      accountLoadStarted: false,
      errorMessage: "e",
      notice: "n",
      view: "entries",
      manualFormOpen: true,
      clockOffsetMs: 5,
      loadedDayKey: "ws-a:2024-03-01",
    });
    expect(after.signInGeneration).toBe(state.signInGeneration + 1);
  });
});

describe("choosing the workspace", () => {
  const ws = [workspace("A"), workspace("B")];
  it.each([
    ["the running timer's", "A", "B", "A"],
    ["the remembered one without a timer", null, "B", "B"],
    ["the first when the remembered one is gone", null, "gone", "A"],
    ["the remembered one when the timer's is not listed", "hidden", "B", "B"],
    ["the first with nothing to go by", null, null, "A"],
  ])("takes %s", (_name, timerWs, remembered, chosen) => {
    expect(chooseWorkspace(ws, timerWs, remembered)?.id).toBe(chosen);
  });

  it("gives none for an account without workspaces", () => {
    expect(chooseWorkspace([], "A", "B")).toBeNull();
  });

  it.each([
    ["the timer's workspace", "B", "A", "B"],
    ["the selected one when the timer names none", null, "A", "A"],
    ["none for a workspace the account does not list", "hidden", "A", null],
    ["none without any id", null, null, null],
  ])("the timer's workspace: %s", (_name, timerWs, selected, found) => {
    expect(findTimerWorkspace(timerWs, selected, ws)?.id ?? null).toBe(found);
  });
});

describe("runtime configuration", () => {
  const signedInState = base({ session: signedIn("tok"), descriptionDraft: "  Deep work  ", projectDraft: "p1" });

  it("names this device's timer with its start in milliseconds", () => {
    expect(runtimeConfig({ ...signedInState, timer: timer() }, DEVICE)).toEqual({
      accessToken: "tok",
      timerId: "tm-1",
      deviceId: DEVICE,
      apiBaseUrl: API_ORIGIN,
      projectId: "p1",
      description: "Deep work",
      startedAtMs: Date.parse("2024-03-01T11:30:00Z"),
      timerRunning: true,
    });
  });

  it("guards this device's timer whose start cannot be read, without a start time", () => {
    // The host needs no start to send heartbeats, stop an idle timer and stop it on quit.
    const config = runtimeConfig({ ...signedInState, timer: timer({ startedAt: "not a time" }) }, DEVICE);
    expect(config).toMatchObject({ accessToken: "tok", timerId: "tm-1", startedAtMs: null });
  });

  it("leaves another device's timer unguarded but still sends the drafts", () => {
    const config = runtimeConfig({ ...signedInState, timer: timer({ originDeviceId: "other" }) }, DEVICE);
    expect(config).toMatchObject({ timerId: null, startedAtMs: null, projectId: "p1", description: "Deep work", timerRunning: true });
  });

  it("sends blank drafts as null and no token when signed out", () => {
    const config = runtimeConfig(base({ descriptionDraft: "   ", projectDraft: "" }), DEVICE);
    expect(config).toEqual({
      accessToken: null,
      timerId: null,
      deviceId: DEVICE,
      apiBaseUrl: API_ORIGIN,
      projectId: null,
      description: null,
      startedAtMs: null,
      timerRunning: false,
    });
  });
});

describe("answering a runtime event", () => {
  const idle = "Stopped after 5 minutes idle, the idle time wasn't counted.";
  const auto = "Timer stopped automatically.";
  const saved = "Timer stopped and entry saved.";
  const dropped = "Stopped. A sub-minute timer was not added to your entries.";
  it.each([
    ["a successful heartbeat", { kind: "heartbeat", status: 200, body: { data: { outcome: "ok" } } }, null, false, false, false],
    ["a heartbeat without an outcome", { kind: "heartbeat", status: 200, body: {} }, null, false, false, false],
    ["a heartbeat that found the timer stopped", { kind: "heartbeat", status: 200, body: { data: { outcome: "timer_stopped" } } }, auto, false, false, false],
    ["a heartbeat for a timer too short to keep", { kind: "heartbeat", status: 200, body: { data: { outcome: "timer_discarded_too_short" } } }, auto, false, false, false],
    ["a heartbeat for a timer that changed", { kind: "heartbeat", status: 409, body: { code: "timer_changed" } }, auto, false, false, false],
    ["an idle stop", { kind: "idle-stop", status: 200, body: {} }, idle, false, false, false],
    ["the user's stop from the tray", { kind: "shell-stop", status: 200, body: { data: { discarded: false } } }, saved, false, false, true],
    ["the user's stop from the tray, answered without a body", { kind: "shell-stop", status: 204, body: { code: "invalid_server_response" } }, saved, false, false, true],
    ["the user's stop from the tray of a timer under a minute", { kind: "shell-stop", status: 200, body: { data: { discarded: true } } }, dropped, false, false, true],
    ["a stop from the tray of a timer that changed elsewhere", { kind: "shell-stop", status: 409, body: { code: "timer_changed" } }, auto, false, false, true],
    ["a stop from the tray without an answer", { kind: "shell-stop", status: 0, body: { code: "network_unavailable" } }, auto, false, true, true],
    ["a heartbeat refused for the token", { kind: "heartbeat", status: 401, body: {} }, null, true, false, false],
    ["a forbidden heartbeat", { kind: "heartbeat", status: 403, body: {} }, null, true, false, false],
    ["a heartbeat without an answer", { kind: "heartbeat", status: 0, body: { code: "network_unavailable" } }, null, false, true, false],
    ["an idle stop without an answer", { kind: "idle-stop", status: 0, body: { code: "network_unavailable" } }, idle, false, true, false],
    ["an idle stop refused for the token", { kind: "idle-stop", status: 401, body: {} }, idle, true, false, false],
  ])("%s", (_name, event, reloadMessage, refreshSession, offline, stoppedByUser) => {
    expect(runtimeEventResponse(event)).toEqual({ reloadMessage, refreshSession, offline, stoppedByUser });
  });

  it.each([null, "text", 5, [], { kind: 7 }, { kind: "idle", status: "401", body: "x" }])(
    "reads a malformed event %j as a change to reload for, nothing else",
    (event) => {
      expect(runtimeEventResponse(event)).toEqual({ reloadMessage: auto, refreshSession: false, offline: false, stoppedByUser: false });
    },
  );
});
