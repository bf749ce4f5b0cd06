// The page's timed hooks with fake timers, and the runtime configuration as the user types.
import { act, cleanup, fireEvent, render } from "@testing-library/preact";
import { afterEach, describe, expect, it, vi } from "vitest";
import { createClock } from "../../src/clock";
import type { PageContext } from "../../src/context";
import { MainScreen } from "../../src/screens/MainScreen";
import type { PageState } from "../../src/state";
import { useStore } from "../../src/store";
import { timerMessages } from "../../src/timer/actions";
import { useRuntimeConfigSync, useRuntimeRefreshRetry } from "../../src/timer/hooks";
import { handleRuntimeEvent, type RuntimeConfig } from "../../src/timer/runtime";
import { withSession } from "../../src/workspace/data";
import { DAY_POLL_MS, TIMER_POLL_MS, useDayPoll, useTimerPoll } from "../../src/workspace/hooks";
import { account, catalog, dayRoutes, DEVICE, fakeService, pageContext, recordingHost, signedIn, timer } from "./pageFakes";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const wholeState = (state: PageState) => state;
const advance = (ms: number) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });

function Polls(props: { ctx: PageContext }) {
  const state = useStore(props.ctx.store, wholeState);
  useDayPoll(props.ctx, state);
  useTimerPoll(props.ctx, state);
  return null;
}

const ready: Partial<PageState> = {
  session: signedIn(),
  account: account(),
  workspaceId: "ws-a",
  catalog: catalog("ws-a"),
  loadedDayKey: "ws-a:2024-03-01",
};

describe("the timer poll", () => {
  it.each([
    ["no timer runs", true, null],
    ["another device's timer runs", true, timer({ originDeviceId: "web" })],
    ["this device's timer runs (the host follows it)", false, timer({ originDeviceId: DEVICE })],
  ])("while %s, it asks every 30 s: %s", async (_name, polls, running) => {
    vi.useFakeTimers();
    const service = fakeService(dayRoutes({ timer: running }));
    const { ctx } = pageContext({ ...ready, timer: running, seededTimerId: running?.id ?? null });
    render(<Polls ctx={ctx} />);
    const timerReads = () => service.paths().filter((p) => p === "GET /api/v1/timer").length;
    await advance(TIMER_POLL_MS - 1);
    expect(timerReads()).toBe(0);
    await advance(1);
    expect(timerReads()).toBe(polls ? 1 : 0);
    await advance(2 * TIMER_POLL_MS);
    expect(timerReads()).toBe(polls ? 3 : 0);
  });

  it("stops when this device's timer starts and starts again when it ends", async () => {
    vi.useFakeTimers();
    const service = fakeService(dayRoutes());
    const { ctx } = pageContext(ready);
    render(<Polls ctx={ctx} />);
    const timerReads = () => service.paths().filter((p) => p === "GET /api/v1/timer").length;
    await advance(TIMER_POLL_MS);
    expect(timerReads()).toBe(1);
    await act(async () => ctx.store.update({ timer: timer(), seededTimerId: "tm-1" }));
    service.routes["GET /api/v1/timer"] = dayRoutes({ timer: timer() })["GET /api/v1/timer"];
    await advance(3 * TIMER_POLL_MS);
    expect(timerReads()).toBe(1);
    await act(async () => ctx.store.update({ timer: null, seededTimerId: null }));
    await advance(TIMER_POLL_MS);
    expect(timerReads()).toBe(2);
  });

  it("does not run signed out", async () => {
    vi.useFakeTimers();
    const service = fakeService(dayRoutes());
    const { ctx } = pageContext({ ...ready, session: null });
    render(<Polls ctx={ctx} />);
    await advance(4 * DAY_POLL_MS);
    expect(service.requests).toEqual([]);
  });
});

describe("the day check", () => {
  it("looks every 60 s and reloads only a day that is not today", async () => {
    vi.useFakeTimers();
    // This device's timer runs, so the timer poll stays off and only the day check asks.
    const own = { timer: timer(), seededTimerId: "tm-1" };
    const service = fakeService(dayRoutes({ timer: timer() }));
    const { ctx, state } = pageContext({ ...ready, ...own, loadedDayKey: "ws-a:2024-02-29" });
    render(<Polls ctx={ctx} />);
    const dayLoads = () => service.paths().filter((p) => p === "GET /api/v1/workspaces/ws-a/entries").length;
    await advance(DAY_POLL_MS - 1);
    expect(dayLoads()).toBe(0);
    await advance(1);
    expect(dayLoads()).toBe(1);
    expect(state().loadedDayKey).toBe("ws-a:2024-03-01");
    await advance(3 * DAY_POLL_MS);
    expect(dayLoads()).toBe(1);
  });

  it("sleeps while the window is hidden and looks at once when it shows", async () => {
    vi.useFakeTimers();
    let visibility: DocumentVisibilityState = "visible";
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => visibility });
    const setVisibility = (next: DocumentVisibilityState) =>
      act(async () => {
        visibility = next;
        document.dispatchEvent(new Event("visibilitychange"));
      });
    try {
      const own = { timer: timer(), seededTimerId: "tm-1" };
      const service = fakeService(dayRoutes({ timer: timer() }));
      const { ctx, state } = pageContext({ ...ready, ...own, loadedDayKey: "ws-a:2024-02-29" });
      render(<Polls ctx={ctx} />);
      const dayLoads = () => service.paths().filter((p) => p === "GET /api/v1/workspaces/ws-a/entries").length;
      await advance(DAY_POLL_MS / 2);
      await setVisibility("hidden");
      await advance(10 * DAY_POLL_MS);
      expect(dayLoads()).toBe(0);
      expect(state().loadedDayKey).toBe("ws-a:2024-02-29");
      await setVisibility("visible");
      await advance(0);
      expect(dayLoads()).toBe(1);
      expect(state().loadedDayKey).toBe("ws-a:2024-03-01");
    } finally {
      Reflect.deleteProperty(document, "visibilityState");
    }
  });

  it("starts its 60 s again when the selection changes", async () => {
    vi.useFakeTimers();
    const acc = account([{ id: "ws-a", name: "A", role: "member" }, { id: "ws-b", name: "B", role: "member" }]);
    const own = { timer: timer({ workspaceId: null as unknown as string }), seededTimerId: "tm-1" };
    const service = fakeService(dayRoutes({ account: acc, timer: own.timer }));
    const { ctx } = pageContext({ ...ready, ...own, account: acc });
    render(<Polls ctx={ctx} />);
    await advance(DAY_POLL_MS - 10_000);
    await act(async () => ctx.store.update({ workspaceId: "ws-b" }));
    await advance(DAY_POLL_MS - 1);
    expect(service.requests).toEqual([]);
    await advance(1);
    expect(service.paths()).toContain("GET /api/v1/workspaces/ws-b/entries");
  });
});

describe("the reload after a host event that failed", () => {
  function Events(props: { ctx: PageContext }) {
    const state = useStore(props.ctx.store, wholeState);
    useRuntimeRefreshRetry(props.ctx, state);
    useTimerPoll(props.ctx, state);
    return null;
  }

  it("is tried again every 30 s until a read succeeds; the ended timer then clears", async () => {
    vi.useFakeTimers();
    const service = fakeService({ ...dayRoutes(), "GET /api/v1/timer": new TypeError("Failed to fetch") });
    // This device's timer: the timer poll is off, so only the retry can clear it.
    const { ctx, state } = pageContext({ ...ready, timer: timer(), seededTimerId: "tm-1" });
    render(<Events ctx={ctx} />);
    await act(async () => handleRuntimeEvent(ctx, { kind: "idle-stop", status: 200, body: { data: { discarded: false } } }));
    await advance(0);
    expect(state()).toMatchObject({ errorMessage: timerMessages.refreshFailed, timer: timer() });
    await advance(TIMER_POLL_MS);
    expect(service.paths().filter((p) => p === "GET /api/v1/timer")).toHaveLength(2);
    expect(state().timer).not.toBeNull();

    service.routes["GET /api/v1/timer"] = dayRoutes()["GET /api/v1/timer"];
    await advance(TIMER_POLL_MS);
    expect(state()).toMatchObject({ timer: null, notice: timerMessages.idleStopped, errorMessage: null });
    await advance(3 * TIMER_POLL_MS);
    // Done: no more reads for the event (the timer poll, now on, asks every 30 s on its own).
    expect(service.paths().filter((p) => p === "GET /api/v1/timer")).toHaveLength(6);
  });

  it.each([
    ["an idle stop", { kind: "idle-stop", status: 200, body: {} }, timerMessages.idleStopped],
    ["the user's stop from the tray", { kind: "shell-stop", status: 200, body: {} }, null],
  ])("after %s while the window is hidden, tells the desktop what a retry found as the first reload would", async (_name, event, told) => {
    vi.useFakeTimers();
    const service = fakeService({ ...dayRoutes(), "GET /api/v1/timer": new TypeError("Failed to fetch") });
    const { ctx } = pageContext({ ...ready, timer: timer(), seededTimerId: "tm-1" });
    const notify = vi.fn((_text: string) => undefined);
    ctx.notifier = { windowShown: () => false, notify };
    render(<Events ctx={ctx} />);
    await act(async () => handleRuntimeEvent(ctx, event));
    await advance(0);
    expect(notify).not.toHaveBeenCalled();
    service.routes["GET /api/v1/timer"] = dayRoutes()["GET /api/v1/timer"];
    await advance(TIMER_POLL_MS);
    expect(ctx.store.getState().timer).toBeNull();
    expect(notify.mock.calls).toEqual(told === null ? [] : [[told]]);
  });

  it("stops trying at sign-out", async () => {
    vi.useFakeTimers();
    const service = fakeService({ "GET /api/v1/timer": new TypeError("Failed to fetch") });
    const { ctx } = pageContext({ ...ready, timer: timer(), seededTimerId: "tm-1" });
    render(<Events ctx={ctx} />);
    await act(async () => handleRuntimeEvent(ctx, { kind: "shell-stop", status: 200, body: {} }));
    await advance(0);
    await act(async () => ctx.store.update((current) => withSession(current, null)));
    await advance(4 * TIMER_POLL_MS);
    expect(service.requests).toHaveLength(1);
  });
});

describe("the runtime configuration while the user types", () => {
  function Page(props: { ctx: PageContext }) {
    const state = useStore(props.ctx.store, wholeState);
    useRuntimeConfigSync(props.ctx, state);
    return <MainScreen ctx={props.ctx} state={state} clock={createClock()} />;
  }

  it("every change of the description sends the trimmed text; clearing it sends null", async () => {
    const { host, invoke } = recordingHost();
    const { ctx } = pageContext({ ...ready, timer: timer(), seededTimerId: "tm-1", descriptionDraft: "Writing", projectDraft: "p1" }, { host });
    render(<Page ctx={ctx} />);
    const input = document.querySelector<HTMLInputElement>(".work-description input")!;
    for (const typed of ["Writing ", "  Writing a", "Writing a plan ", "", "   "]) {
      await act(async () => {
        fireEvent.input(input, { target: { value: typed } });
      });
    }
    const configs = invoke.mock.calls
      .filter((call) => call[0] === "configure_runtime")
      .map((call) => (call[1] as { config: RuntimeConfig }).config);
    expect(configs.map((config) => config.description)).toEqual(["Writing", "Writing", "Writing a", "Writing a plan", null, null]);
    expect(configs.every((config) => config.timerId === "tm-1" && config.projectId === "p1")).toBe(true);
  });
});
