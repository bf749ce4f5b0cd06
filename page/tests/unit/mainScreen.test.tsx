import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/preact";
import { afterEach, describe, expect, it, onTestFinished, vi } from "vitest";
import { createClock, type Clock } from "../../src/clock";
import type { PageContext } from "../../src/context";
import { MainScreen } from "../../src/screens/MainScreen";
import type { PageState } from "../../src/state";
import { useStore } from "../../src/store";
import { account, catalog, dayRoutes, entry, fakeService, NOW, pageContext, signedIn, timer, workspace } from "./pageFakes";

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

const wholeState = (state: PageState) => state;

function Harness(props: { ctx: PageContext; clock: Clock }) {
  const state = useStore(props.ctx.store, wholeState);
  return <MainScreen ctx={props.ctx} state={state} clock={props.clock} />;
}

const ready: Partial<PageState> = {
  session: signedIn(),
  account: account(),
  workspaceId: "ws-a",
  catalog: catalog("ws-a"),
};
const running: Partial<PageState> = { ...ready, timer: timer(), seededTimerId: "tm-1", descriptionDraft: "Writing", projectDraft: "p1" };

function show(state: Partial<PageState>) {
  const page = pageContext(state);
  const clock = createClock();
  render(<Harness ctx={page.ctx} clock={clock} />);
  return { ...page, clock, tick: (nowMs: number) => act(() => clock.update({ nowMs })) };
}

const $ = <T extends Element = HTMLElement>(selector: string) => document.querySelector<T>(selector);
const classes = (parent: Element) => [...parent.children].map((el) => `${el.tagName.toLowerCase()}${el.className ? `.${el.getAttribute("class")!.replace(/ /g, ".")}` : ""}`);

describe("main screen frame", () => {
  it("holds the top bar, tabs, banner, view and footer in order", () => {
    show({ ...ready, notice: "Hello" });
    expect(classes($("main.app-shell")!)).toEqual([
      "header.topbar",
      "nav.view-tabs",
      "div.status-banner",
      "section.work-stage",
      "footer.app-footer",
    ]);
    expect($(".app-footer span")!.textContent).toBe("Desktop capture uses your system keyring for your refresh token.");
    expect($(".app-footer nav.legal-links")).not.toBeNull();
  });

  it.each([
    ["no timer", ready, "quiet-dot", "Ready"],
    ["a timer of another device in another workspace", { ...ready, timer: timer({ workspaceId: "x", originDeviceId: "web" }) }, "live-dot", "Tracking"],
  ])("the tracking state with %s", (_name, state, dot, word) => {
    show(state);
    expect($(".sync-state")!.textContent).toBe(word);
    expect($(`.sync-state span.${dot}`)).not.toBeNull();
  });

  it("shows the workspace picker only for two or more workspaces, disabled with its tooltip while a timer runs", () => {
    show(ready);
    expect($(".workspace-picker")).toBeNull();
    cleanup();
    const two = { ...ready, account: account([workspace("ws-a"), workspace("ws-b")]) };
    show(two);
    const select = $<HTMLSelectElement>(".workspace-picker select")!;
    expect($(".workspace-picker .sr-only")!.textContent).toBe("Workspace");
    expect([...select.options].map((o) => [o.value, o.text])).toEqual([
      ["ws-a", "Workspace ws-a"],
      ["ws-b", "Workspace ws-b"],
    ]);
    expect(select.disabled).toBe(false);
    expect(select.hasAttribute("title")).toBe(false);
    cleanup();
    show({ ...two, timer: timer() });
    expect($<HTMLSelectElement>(".workspace-picker select")!.disabled).toBe(true);
    expect($(".workspace-picker select")!.getAttribute("title")).toBe("Stop the timer before changing workspace");
  });

  it("switches workspace from the picker; the project select then shows what a start would send", async () => {
    fakeService({
      ...dayRoutes({ account: account([workspace("ws-a"), workspace("ws-b")]) }),
      "GET /api/v1/workspaces/ws-b/catalog": { body: { data: catalog("ws-b", [{ id: "pB", name: "Other client", color: "#00aa88" }]) } },
    });
    const { state } = show({ ...ready, account: account([workspace("ws-a"), workspace("ws-b")]), projectDraft: "p1" });
    const project = () => $<HTMLSelectElement>(".select-wrap select")!;
    expect(project().selectedOptions[0].text).toBe("Client work");
    fireEvent.change($(".workspace-picker select")!, { target: { value: "ws-b" } });
    await vi.waitFor(() => expect(state().catalog?.workspace.id).toBe("ws-b"));
    expect([project().selectedIndex, project().value, state().projectDraft]).toEqual([0, "", ""]);
    expect(project().selectedOptions[0].text).toBe("No project");
  });

  it("tabs are pressed buttons in a nav named Views and keep the drafts", () => {
    const { state } = show({ ...ready, descriptionDraft: "kept" });
    const nav = screen.getByRole("navigation", { name: "Views" });
    const [timerTab, entriesTab] = within(nav).getAllByRole("button");
    expect([timerTab.textContent, timerTab.className, timerTab.getAttribute("aria-pressed")]).toEqual(["Timer", "active", "true"]);
    expect([entriesTab.textContent, entriesTab.hasAttribute("class"), entriesTab.getAttribute("aria-pressed")]).toEqual(["Entries", false, "false"]);
    fireEvent.click(entriesTab);
    expect($("section.today-section")).not.toBeNull();
    expect(entriesTab.getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(timerTab);
    expect(state().descriptionDraft).toBe("kept");
    expect($<HTMLInputElement>(".work-description input")!.value).toBe("kept");
  });

  it("the error wins over the notice; Dismiss clears only the error", () => {
    show({ ...ready, errorMessage: "Broken", notice: "Fine" });
    expect($(".status-banner")!.className).toBe("status-banner status-error");
    expect($(".status-banner")!.getAttribute("aria-live")).toBe("polite");
    expect($(".status-banner span")!.textContent).toBe("Broken");
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect($(".status-banner")!.className).toBe("status-banner");
    expect($(".status-banner span")!.textContent).toBe("Fine");
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect($(".status-banner")).toBeNull();
  });
});

describe("timer view", () => {
  it("without a timer: intro, fields, recent work and an enabled start", () => {
    show({ ...ready, entries: [entry({ description: "", projectId: "gone", durationMinutes: 75 })] });
    expect($(".work-kicker")!.textContent).toBe("Start with intent");
    expect($(".work-intro h1")!.textContent).toBe("Track your day");
    expect($(".work-intro p")!.textContent).toBe("Name the work, place it, then start. The clock follows your decision.");
    const card = screen.getByRole("region", { name: "Timer details" });
    expect(card.className).toBe("work-card");
    expect(classes(card)).toEqual(["div.work-fields", "div.recent-work", "button.start-button"]);
    const input = $<HTMLInputElement>(".work-description input")!;
    expect([input.maxLength, input.placeholder, input.disabled]).toEqual([500, "What are you doing?", false]);
    expect([...$<HTMLSelectElement>(".select-wrap select")!.options].map((o) => o.text)).toEqual(["No project", "Client work"]);
    const item = $(".recent-work-item")!;
    expect(item.querySelector("strong")!.textContent).toBe("Untitled entry");
    expect(item.querySelector(".recent-work-copy span")!.textContent).toBe("No project");
    expect(item.querySelector<HTMLElement>(".recent-work-stripe")!.style.background).toMatch(/#9aabba|rgb\(154, 171, 186\)/);
    expect(item.querySelector(".recent-work-duration")!.textContent).toBe("1h 15m");
    expect($(".recent-work-heading")!.textContent).toBe("Recent workUse again");
    expect($<HTMLButtonElement>(".start-button")!.textContent).toBe("Start this work");
    expect($<HTMLButtonElement>(".start-button")!.disabled).toBe(false);
  });

  it("recent work without entries says so; a press fills the drafts", () => {
    show(ready);
    expect($(".recent-work-heading")!.textContent).toBe("Recent work");
    expect($(".recent-work-empty")!.textContent).toBe("Completed entries will appear here for a one-click restart.");
    cleanup();
    const { state } = show({ ...ready, entries: [entry({ description: "Review", projectId: "p1" })] });
    fireEvent.click($(".recent-work-item")!);
    expect(state()).toMatchObject({ descriptionDraft: "Review", projectDraft: "p1" });
  });

  it.each([
    ["busy", { busy: true }, "Starting…", true],
    ["loading", { loading: true }, "Start this work", true],
    ["the catalog not yet loaded", { catalog: null }, "Start this work", true],
  ])("the start button while %s", (_name, change, text, disabled) => {
    show({ ...ready, ...change });
    expect($<HTMLButtonElement>(".start-button")!.textContent).toBe(text);
    expect($<HTMLButtonElement>(".start-button")!.disabled).toBe(disabled);
  });

  it("a running timer: strip, intro with time and project, hint under a minute, stop", async () => {
    // The pulse's steps move the clock on to the machine's time: it is the timer's start here.
    vi.useFakeTimers({ now: NOW });
    onTestFinished(() => void vi.useRealTimers());
    const startedAt = new Date(NOW).toISOString();
    const { tick } = show({ ...running, timer: timer({ startedAt, projectId: "gone" }), projectDraft: "gone" });
    const card = screen.getByRole("region", { name: "Timer details" });
    expect(card.className).toBe("work-card work-card-running");
    expect(classes(card)).toEqual(["div.running-strip", "div.work-fields", "button.stop-button"]);
    expect($(".running-strip")!.getAttribute("aria-live")).toBe("polite");
    expect($(".running-strip strong")!.textContent).toBe("00:00:00");
    // The time's box is as wide as its characters, whatever the digits.
    expect($<HTMLElement>(".running-time")!.style.getPropertyValue("--clock-chars")).toBe("8");
    expect($(".running-pulse")!.getAttribute("aria-hidden")).toBe("true");
    expect($(".work-kicker")!.textContent).toBe("Current session");
    expect($(".work-intro h1")!.textContent).toBe("Stay with the work.");
    expect($(".work-intro p")!.textContent).toMatch(/^Started at \d\d:\d\d( [AP]M)? · Project$/);
    const firstSecond = $(".running-time span")!.firstChild!;
    await tick(NOW + 45_000);
    expect($(".running-strip strong")!.textContent).toBe("00:00:45");
    // A new second is a new text node, not the old one's characters changed in place.
    expect(firstSecond.isConnected).toBe(false);
    expect($(".sub-minute-hint")!.textContent).toBe("Under a minute won’t be saved as an entry yet, keep going.");
    await tick(NOW + 60_000);
    expect($(".sub-minute-hint")).toBeNull();
    expect($(".running-strip strong")!.textContent).toBe("00:01:00");
    expect($<HTMLButtonElement>(".stop-button")!.textContent).toBe("Stop and save");
    await tick(NOW + 100 * 3_600_000);
    expect($(".running-strip strong")!.textContent).toBe("100:00:00");
    expect($<HTMLElement>(".running-time")!.style.getPropertyValue("--clock-chars")).toBe("9");
  });

  it("another device's timer in another workspace: fields and stop disabled, no recent work", () => {
    show({ ...ready, timer: timer({ workspaceId: "ws-other", originDeviceId: "web" }), entries: [entry()] });
    expect($<HTMLInputElement>(".work-description input")!.disabled).toBe(true);
    expect($<HTMLSelectElement>(".select-wrap select")!.disabled).toBe(true);
    expect($<HTMLButtonElement>(".stop-button")!.disabled).toBe(true);
    expect($(".recent-work")).toBeNull();
    expect($(".work-intro p")!.textContent).toMatch(/^Started at /);
  });

  it.each([
    ["without a timer", ready],
    ["with a timer", running],
  ])("a viewer sees the note in place of a button %s", (_name, state) => {
    show({ ...state, account: account([workspace("ws-a", "viewer")]) });
    expect($(".viewer-note")!.textContent).toBe("Viewer access is read-only in this workspace.");
    expect($(".start-button, .stop-button")).toBeNull();
    expect($<HTMLInputElement>(".work-description input")!.disabled).toBe(true);
  });

  it("the finish reminder: texts, close, stop anyway", async () => {
    fakeService({ ...dayRoutes(), "POST /api/v1/timer/stop": { body: { data: { discarded: false } } } });
    const { state } = show({ ...running, descriptionDraft: "" });
    fireEvent.click($(".stop-button")!);
    const reminder = $("aside.finish-reminder")!;
    expect(reminder.getAttribute("aria-live")).toBe("polite");
    expect(classes(reminder)).toEqual(["button.reminder-close", "strong", "p", "button.text-button"]);
    expect(reminder.querySelector("strong")!.textContent).toBe("Finish the entry?");
    expect(reminder.querySelector("p")!.textContent).toBe("The description is still empty. You can add them above or stop anyway.");
    fireEvent.click(screen.getByRole("button", { name: "Close reminder" }));
    expect($("aside.finish-reminder")).toBeNull();
    fireEvent.click($(".stop-button")!);
    fireEvent.click(screen.getByRole("button", { name: "Stop anyway" }));
    await vi.waitFor(() => expect(state().timer).toBeNull());
    expect($("aside.finish-reminder")).toBeNull();
    expect($(".start-button")).not.toBeNull();
  });

  it.each([
    ["both empty", "  ", "", "A description and project are still empty."],
    ["the project empty", "Writing", "", "The project is still empty."],
    ["the description blank", "   ", "p1", "The description is still empty."],
  ])("a stop with %s shows the reminder's sentence for it", (_name, description, project, sentence) => {
    const service = fakeService();
    show({ ...running, descriptionDraft: description, projectDraft: project });
    fireEvent.click($(".stop-button")!);
    expect($("aside.finish-reminder p")!.textContent).toBe(`${sentence} You can add them above or stop anyway.`);
    expect(service.requests).toEqual([]);
  });

  it("typing edits the description draft", () => {
    const { state } = show(ready);
    fireEvent.input($(".work-description input")!, { target: { value: "Plan" } });
    fireEvent.change($(".select-wrap select")!, { target: { value: "p1" } });
    expect(state()).toMatchObject({ descriptionDraft: "Plan", projectDraft: "p1" });
  });
});

describe("entries view", () => {
  const entriesView = { view: "entries" as const };

  it("lists entries with stripe, times, project and duration; total and Add", () => {
    show({
      ...ready,
      ...entriesView,
      entries: [entry({ durationMinutes: 60 }), entry({ id: "e2", description: "", projectId: "gone", durationMinutes: 75 })],
    });
    expect($(".section-heading .eyebrow")!.textContent).toBe("Today");
    expect($(".section-heading h2")!.textContent).toBe("Your entries");
    expect($(".today-total")!.textContent).toBe("Tracked 2h 15m");
    expect($(".today-total strong")!.textContent).toBe("2h 15m");
    expect($(".add-button")!.textContent).toBe(" Add");
    const rows = document.querySelectorAll(".entry-row");
    expect(rows).toHaveLength(2);
    expect(rows[0].querySelector("strong")!.textContent).toBe("Review");
    expect(rows[0].querySelector(".entry-main span")!.textContent).toMatch(/^\d\d:\d\d( [AP]M)?–\d\d:\d\d( [AP]M)? · Client work$/);
    expect(rows[1].querySelector("strong")!.textContent).toBe("Untitled entry");
    expect(rows[1].querySelector(".entry-main span")!.textContent).not.toContain("·");
    expect(rows[1].querySelector(".entry-duration")!.textContent).toBe("1h 15m");
  });

  it.each([
    ["loading", true, false],
    ["loaded", false, true],
  ])("with no entries while %s the empty message shows: %s", (_name, loading, message) => {
    show({ ...ready, ...entriesView, loading });
    expect($(".entry-list")).not.toBeNull();
    expect($(".empty-entries") !== null).toBe(message);
    if (message) expect($(".empty-entries")!.textContent).toBe("No completed time yet today.");
  });

  it("hides the total at 0 and Add without editing rights", () => {
    show({ ...ready, ...entriesView, account: account([workspace("ws-a", "viewer")]) });
    expect($(".today-total")).toBeNull();
    expect($(".add-button")).toBeNull();
  });

  it("the manual form: fields in order, focus on the description, never navigates, Cancel closes", async () => {
    fakeService({ ...dayRoutes(), "POST /api/v1/workspaces/ws-a/entries": { status: 201 } });
    const { state } = show({ ...ready, ...entriesView });
    fireEvent.click($(".add-button")!);
    const form = $("form.manual-form")!;
    expect(classes(form)).toEqual(["label.wide-field", "label", "div.time-fields", "label.wide-field", "div.manual-actions.wide-field"]);
    expect([...form.querySelectorAll("label > span")].map((s) => s.textContent)).toEqual(["Description", "Date", "Start", "End", "Project"]);
    const description = form.querySelector<HTMLInputElement>("input")!;
    expect(document.activeElement).toBe(description);
    expect([description.required, description.maxLength]).toEqual([true, 500]);
    expect(form.querySelector<HTMLInputElement>("input[type=date]")!.value).toBe(state().manualDraft.date);
    expect(form.querySelector<HTMLInputElement>("input[type=time]")!.value).toBe("09:00");
    fireEvent.input(description, { target: { value: "Notes" } });
    const submitted = fireEvent.submit(form);
    expect(submitted).toBe(false);
    await vi.waitFor(() => expect(state().manualFormOpen).toBe(false));
    expect(state().notice).toBe("Manual entry added.");
    fireEvent.click($(".add-button")!);
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect($("form.manual-form")).toBeNull();
  });
});

describe("the account load in the page", () => {
  it("runs once per sign-in; after a failure it waits for the next token", async () => {
    const { AppRoot } = await import("../../src/AppRoot");
    const service = fakeService({ ...dayRoutes(), "GET /api/v1/session": { status: 500, body: { detail: "Down." } } });
    let notify: (event: string, session: unknown) => void = () => undefined;
    const page = pageContext();
    page.auth.onAuthStateChange.mockImplementation(((callback: typeof notify) => {
      notify = callback;
      return { data: { subscription: { unsubscribe: vi.fn() } } };
    }) as never);
    render(<AppRoot auth={page.auth as never} host={null} clientStorage={{ hasCodeVerifier: () => false, clearCodeVerifier: vi.fn(), forgetSession: vi.fn() }} deviceId="d" storage={null} />);
    await act(async () => notify("SIGNED_IN", signedIn("first")));
    await vi.waitFor(() => expect($(".status-banner span")?.textContent).toBe("Down."));
    await new Promise((resolve) => setTimeout(resolve, 50));
    const sessionLoads = () => service.paths().filter((p) => p === "GET /api/v1/session").length;
    expect(sessionLoads()).toBe(1);
    service.routes["GET /api/v1/session"] = dayRoutes()["GET /api/v1/session"];
    await act(async () => notify("TOKEN_REFRESHED", signedIn("second")));
    await vi.waitFor(() => expect($(".start-button")).not.toBeNull());
    expect(sessionLoads()).toBe(2);
    await act(async () => notify("TOKEN_REFRESHED", signedIn("third")));
    expect(sessionLoads()).toBe(2);
  });
});
