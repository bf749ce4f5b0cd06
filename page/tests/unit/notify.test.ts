import { afterEach, describe, expect, it, vi } from "vitest";
import { timerMessages } from "../../src/timer/actions";
import { NOTIFICATION_TAG, NOTIFICATION_TITLE, webNotifier, type DesktopNotifier } from "../../src/timer/notify";
import { handleRuntimeEvent } from "../../src/timer/runtime";
import { account, catalog, dayRoutes, fakeService, pageContext, signedIn, timer } from "./pageFakes";

afterEach(() => vi.unstubAllGlobals());

const running = {
  session: signedIn(),
  account: account(),
  workspaceId: "ws-a",
  catalog: catalog("ws-a"),
  timer: timer(),
  seededTimerId: "tm-1",
  descriptionDraft: "Writing",
  projectDraft: "p1",
};
const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

const reloads = {
  "finds no timer": () => dayRoutes(),
  "finds a timer": () => dayRoutes({ timer: timer({ id: "tm-web", originDeviceId: "web" }) }),
  fails: () => ({ "GET /api/v1/timer": new TypeError("Failed to fetch") }),
};
type Reload = keyof typeof reloads;

const events = {
  "idle stop": { kind: "idle-stop", status: 200, body: { data: { outcome: "timer_stopped" } } },
  "stopped elsewhere": { kind: "heartbeat", status: 200, body: { data: { outcome: "timer_stopped" } } },
  "changed by the service": { kind: "heartbeat", status: 409, body: { code: "timer_changed" } },
  "user's stop from the tray": { kind: "shell-stop", status: 200, body: { data: { outcome: "timer_stopped" } } },
  "heartbeat kept": { kind: "heartbeat", status: 200, body: { data: { outcome: "ok" } } },
  "heartbeat offline": { kind: "heartbeat", status: 0, body: { code: "network_unavailable" } },
  "idle stop offline": { kind: "idle-stop", status: 0, body: { code: "network_unavailable" } },
};
type Event = keyof typeof events;

// window shown, event, what the reload finds, the notification's text (null: none).
const cases: [boolean, Event, Reload, string | null][] = [
  [false, "idle stop", "finds no timer", timerMessages.idleStopped],
  [false, "stopped elsewhere", "finds no timer", timerMessages.stoppedAutomatically],
  [false, "changed by the service", "finds no timer", timerMessages.stoppedAutomatically],
  [false, "user's stop from the tray", "finds no timer", null],
  [false, "idle stop", "finds a timer", null],
  [false, "stopped elsewhere", "finds a timer", null],
  [false, "idle stop", "fails", null],
  [false, "heartbeat kept", "finds no timer", null],
  [false, "heartbeat offline", "fails", null],
  [false, "idle stop offline", "fails", null],
  [true, "idle stop", "finds no timer", null],
  [true, "stopped elsewhere", "finds no timer", null],
  [true, "user's stop from the tray", "finds no timer", null],
];

function recordingNotifier(shown: boolean) {
  const notifier = { windowShown: vi.fn(() => shown), notify: vi.fn((_text: string) => undefined) };
  return notifier satisfies DesktopNotifier;
}

describe("desktop notification of a host event", () => {
  it.each(cases)("window shown %s, %s, reload %s: notifies %j", async (shown, event, reload, text) => {
    const service = fakeService(reloads[reload]());
    const { ctx, state } = pageContext(running);
    const notifier = recordingNotifier(shown);
    ctx.notifier = notifier;
    handleRuntimeEvent(ctx, events[event]);
    await flush();
    // The decision is taken once a reload has settled; an event that reloads nothing has none.
    if (service.paths().includes("GET /api/v1/timer")) await vi.waitFor(() => expect(notifier.windowShown).toHaveBeenCalled());
    await flush();
    if (text === null) {
      expect(notifier.notify).not.toHaveBeenCalled();
    } else {
      expect(notifier.notify.mock.calls).toEqual([[text]]);
      expect(state().notice).toBe(text);
    }
  });

  it("a page without a notifier (no host) reloads and shows the notice only", async () => {
    fakeService(dayRoutes());
    const { ctx, state } = pageContext(running);
    handleRuntimeEvent(ctx, events["idle stop"]);
    await vi.waitFor(() => expect(state().notice).toBe(timerMessages.idleStopped));
  });
});

describe("the web view's notifications", () => {
  function stubNotification(permission: string, construct: (title: string, options: NotificationOptions) => void = () => undefined) {
    const created: [string, NotificationOptions][] = [];
    const Fake = vi.fn(function (this: unknown, title: string, options: NotificationOptions) {
      construct(title, options);
      created.push([title, options]);
    });
    Object.assign(Fake, { permission });
    vi.stubGlobal("Notification", Fake);
    return created;
  }

  it("sends one notification titled with the app's name and the text, under one tag", () => {
    const created = stubNotification("granted");
    webNotifier()?.notify(timerMessages.idleStopped);
    expect(created).toEqual([[NOTIFICATION_TITLE, { body: timerMessages.idleStopped, tag: NOTIFICATION_TAG }]]);
    expect(NOTIFICATION_TITLE).toBe("Hourglade");
  });

  it.each(["denied", "default"])("sends nothing while the permission is %s", (permission) => {
    const created = stubNotification(permission);
    webNotifier()?.notify(timerMessages.idleStopped);
    expect(created).toEqual([]);
  });

  it("a notification that cannot be made is no failure", () => {
    stubNotification("granted", () => {
      throw new TypeError("no service");
    });
    expect(() => webNotifier()?.notify(timerMessages.stoppedAutomatically)).not.toThrow();
  });

  it("is absent where the engine has no notifications", () => {
    vi.stubGlobal("Notification", undefined);
    expect(webNotifier()).toBeNull();
  });

  it.each([
    ["visible", true, true],
    ["visible", false, false],
    ["hidden", false, false],
  ] as const)("reads the window as shown from the document's visibility (%s) and focus (%s)", (visibility, focused, shown) => {
    stubNotification("granted");
    const visible = vi.spyOn(document, "visibilityState", "get").mockReturnValue(visibility);
    const focus = vi.spyOn(document, "hasFocus").mockReturnValue(focused);
    expect(webNotifier()?.windowShown()).toBe(shown);
    visible.mockRestore();
    focus.mockRestore();
  });
});
