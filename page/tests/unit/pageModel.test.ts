// Sequence tests of the page's timer and workspace life: random runs of user actions, service
// answers (in any order, lost, or never reaching the service), timers started and stopped on
// another device, and the host's guard (idle stop, tray stop, heartbeats), against the page's
// real actions and store, with a model of the service behind the real request function.
//
// A failure prints the seed and the shortest sequence found. Replay one with
//   PAGE_MODEL_SEED=<seed> PAGE_MODEL_PATH=<path> PAGE_MODEL_REPLAY=<replayPath> \
//     npx vitest run tests/unit/pageModel.test.ts -t invariants
// and add what it finds to the ordinary cases at the end of this file (or beside the action's own tests).
import fc from "fast-check";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { PageContext } from "../../src/context";
import { submitManualEntry } from "../../src/manual/submit";
import type { Timer } from "../../src/service";
import { canEdit, timerWorkspaceMatches } from "../../src/state";
import { handleSignOut, startTimer, stopTimer } from "../../src/timer/actions";
import { handleRuntimeEvent, retryRuntimeRefresh, runtimeConfig } from "../../src/timer/runtime";
import { loadAccount, pollDay, pollTimer, selectWorkspace, withSession } from "../../src/workspace/data";
import { account, catalog, DEVICE, NOW, pageContext, signedIn, workspace } from "./pageFakes";

const WORKSPACES = ["ws-a", "ws-b"] as const;
const OTHER_DEVICE = "device-web";

type Outcome = "answer" | "lose";
/** How the host's own stop went: answered, never reaching the service, or done but its answer lost. */
type HostStop = "answered" | "unreached" | "lost";

interface Pending {
  label: string;
  /** The service's answer, or null when the request never reached the service. */
  answer: { status: number; body: unknown } | null;
  /** The service's timer version after it handled the request. */
  version: number;
  /** A start or stop of the page: when the page applies its answer, older reads must not undo it. */
  ownChange: boolean;
  /** A manual entry: its content and the operation id it went out with. */
  manual: { content: string; operationId: string } | null;
  resolve(response: Response): void;
  reject(error: unknown): void;
}

/** The service's truth, the network between it and the page, the host's guard, and the page. */
class World {
  readonly ctx: PageContext;
  timer: Timer | null = null;
  /** The service's timer id at each version; a version is every change of the timer. */
  readonly history: (string | null)[] = [null];
  readonly entries = new Map<string, { id: string; description: string; workspaceId: string }[]>(WORKSPACES.map((w) => [w, []]));
  readonly manualOperations = new Set<string>();
  /** Manual entries whose outcome the page could not know, by content: the operation id they went out with. */
  readonly unconfirmedManual = new Map<string, string>();
  pending: Pending[] = [];
  offline = false;
  /** The timer the host guards: set by the page's configuration, forgotten when the host ends it. */
  hostTimerId: string | null = null;
  private configuredTimerId: string | null = null;
  /** The oldest timer version the page may show since its own last start or stop. */
  floor = 0;
  /** The user pressed sign out; from then on the auth client announces no session (its guard sees to that). */
  signingOut = false;
  signedOut = false;
  /** The window is hidden to the tray; desktop notifications the page sent, with the window's state then. */
  hidden = false;
  readonly notifications: string[] = [];
  readonly violations: string[] = [];
  private nextId = 1;
  private tokens = 1;

  constructor() {
    const { ctx } = pageContext({ session: signedIn() });
    this.ctx = ctx;
    ctx.notifier = {
      windowShown: () => !this.hidden,
      notify: (text) => {
        this.notifications.push(text);
        if (!this.hidden) this.violations.push(`desktop notification "${text}" while the window is shown`);
        if (this.state().notice !== text) this.violations.push(`desktop notification "${text}" the window does not show`);
      },
    };
    vi.stubGlobal("fetch", (url: string, init: RequestInit = {}) => this.fetch(url, init));
    ctx.store.subscribe(() => this.followConfiguration());
  }

  get version(): number {
    return this.history.length - 1;
  }

  state() {
    return this.ctx.store.getState();
  }

  private setTimer(timer: Timer | null): void {
    this.timer = timer;
    this.history.push(timer?.id ?? null);
  }

  /** `configure_runtime` goes out when the page's guarded timer changes; the host takes it. */
  private followConfiguration(): void {
    const timerId = runtimeConfig(this.state(), DEVICE).timerId;
    if (timerId !== this.configuredTimerId) {
      this.configuredTimerId = timerId;
      this.hostTimerId = timerId;
    }
  }

  private fetch(url: string, init: RequestInit): Promise<Response> {
    const method = init.method ?? "GET";
    const path = new URL(url).pathname;
    const headers = (init.headers ?? {}) as Record<string, string>;
    const body = init.body === undefined ? undefined : JSON.parse(init.body as string);
    const label = `${method} ${path}`;
    const ownChange = path === "/api/v1/timer/start" || path === "/api/v1/timer/stop";
    const manual = method === "POST" && path.endsWith("/entries") ? this.manualSent(path, body) : null;
    const answer = this.offline ? null : this.serve(method, path, body, headers);
    return new Promise<Response>((resolve, reject) => {
      this.pending.push({ label, answer, version: this.version, ownChange, manual, resolve, reject });
    });
  }

  /** A manual entry whose earlier attempt has no known outcome must go out with that attempt's id. */
  private manualSent(path: string, body: Record<string, unknown>) {
    const sent = { content: `${path}|${String(body.description)}`, operationId: String(body.operationId) };
    const before = this.unconfirmedManual.get(sent.content);
    if (before !== undefined && before !== sent.operationId) {
      this.violations.push(`manual entry ${sent.content} retried with a new operation id`);
    }
    return sent;
  }

  /** The service: handles a request when it arrives, whenever its answer reaches the page. */
  serve(method: string, path: string, body: Record<string, unknown> | undefined, headers: Record<string, string>) {
    const meta = { serverTime: new Date(NOW).toISOString() };
    const workspacePath = path.match(/^\/api\/v1\/workspaces\/([^/]+)\/(catalog|entries)$/);
    if (method === "GET" && path === "/api/v1/session") {
      return { status: 200, body: { data: account(WORKSPACES.map((id) => workspace(id))) } };
    }
    if (method === "GET" && path === "/api/v1/timer") return { status: 200, body: { data: this.timer, meta } };
    if (method === "GET" && workspacePath?.[2] === "catalog") return { status: 200, body: { data: catalog(workspacePath[1]), meta } };
    if (method === "GET" && workspacePath?.[2] === "entries") {
      return { status: 200, body: { data: { entries: this.dayEntries(workspacePath[1]), nextCursor: null } } };
    }
    if (method === "POST" && path === "/api/v1/timer/start") {
      return this.start(String(body?.workspaceId), headers["X-Hourglade-Device-Id"]);
    }
    if (method === "POST" && path === "/api/v1/timer/stop") return this.stop(String(body?.timerId));
    if (method === "POST" && workspacePath?.[2] === "entries") return this.addManual(workspacePath[1], body ?? {});
    return { status: 404, body: { detail: `no route ${method} ${path}` } };
  }

  start(workspaceId: string, deviceId: string) {
    if (this.timer) {
      return { status: 409, body: { code: "timer_already_running", detail: "A timer is already running.", activeTimer: this.timer } };
    }
    const timer: Timer = {
      id: `tm-${this.nextId++}`,
      workspaceId,
      description: "Work",
      projectId: "p1",
      startedAt: new Date(NOW - 120_000).toISOString(),
      originDeviceId: deviceId,
    };
    this.setTimer(timer);
    return { status: 201, body: { data: { timer }, meta: { serverTime: new Date(NOW).toISOString() } } };
  }

  stop(timerId: string) {
    if (!this.timer || this.timer.id !== timerId) return { status: 409, body: { code: "timer_changed", detail: "The timer has changed." } };
    this.entries.get(this.timer.workspaceId)!.push({ id: `e-${this.timer.id}`, description: "Work", workspaceId: this.timer.workspaceId });
    this.setTimer(null);
    return { status: 200, body: { data: { discarded: false } } };
  }

  private addManual(workspaceId: string, body: Record<string, unknown>) {
    const operationId = String(body.operationId);
    if (!this.manualOperations.has(operationId)) {
      this.manualOperations.add(operationId);
      this.entries.get(workspaceId)!.push({ id: `m-${operationId}`, description: String(body.description), workspaceId });
    }
    return { status: 201, body: { data: { entry: { id: `m-${operationId}` } } } };
  }

  private dayEntries(workspaceId: string) {
    return this.entries.get(workspaceId)!.map((e) => ({
      id: e.id,
      description: e.description,
      projectId: "p1",
      startAt: "2024-03-01T09:00:00Z",
      endAt: "2024-03-01T10:00:00Z",
      durationMinutes: 60,
    }));
  }

  /** Hands one pending answer to the page, or loses it (the service may have acted on it). */
  async deliver(index: number, outcome: Outcome): Promise<void> {
    if (this.pending.length === 0) return;
    const [item] = this.pending.splice(index % this.pending.length, 1);
    const changesBefore = this.state().ownTimerChanges;
    const answered = outcome === "answer" && item.answer !== null;
    if (item.manual && answered) this.unconfirmedManual.delete(item.manual.content);
    else if (item.manual && !this.unconfirmedManual.has(item.manual.content)) {
      this.unconfirmedManual.set(item.manual.content, item.manual.operationId);
    }
    if (answered && item.answer) {
      item.resolve(new Response(JSON.stringify(item.answer.body), { status: item.answer.status }));
    } else {
      item.reject(new TypeError("Failed to fetch"));
    }
    await settle();
    if (item.ownChange && this.state().ownTimerChanges !== changesBefore) this.floor = Math.max(this.floor, item.version);
  }

  /** Another device (the web application) starts or stops the user's timer. */
  elsewhere(action: "start" | "stop", workspaceId: string): void {
    if (action === "start") this.start(workspaceId, OTHER_DEVICE);
    else if (this.timer) this.stop(this.timer.id);
  }

  /** The host's guard acts on the timer it holds, and tells the page as the host does. */
  async host(kind: "idle-stop" | "shell-stop" | "heartbeat", how: HostStop = "answered"): Promise<void> {
    const timerId = this.hostTimerId;
    if (!timerId) return;
    let event: { kind: string; status: number; body: unknown };
    const unanswered = { status: 0, body: { code: "network_unavailable" } };
    if (kind === "heartbeat") {
      event =
        this.timer?.id === timerId
          ? { kind, status: 200, body: { data: { outcome: "ok" } } }
          : { kind, status: 409, body: { code: "timer_changed" } };
    } else {
      // A stop that got no answer leaves the host guarding the timer, whether or not the service stopped it.
      const answer = how === "unreached" ? unanswered : this.stop(timerId);
      event = { kind, ...(how === "lost" ? unanswered : answer) };
    }
    const ends = event.status >= 200 && event.status < 300 ? kind !== "heartbeat" : (event.body as { code?: string }).code === "timer_changed";
    if (ends) this.hostTimerId = null;
    handleRuntimeEvent(this.ctx, event);
    await settle();
  }

  /** The auth client hands out a new access token; the page's account load runs again if it has not loaded. */
  async refreshToken(): Promise<void> {
    if (this.signingOut) return;
    this.tokens += 1;
    this.ctx.store.update({ session: signedIn(`access-${this.tokens}`) });
    void loadAccount(this.ctx);
    await settle();
  }

  /** The auth client ends the session on its own (a refresh the auth service refused): no sign-out action runs. */
  async sessionEnded(): Promise<void> {
    if (this.signingOut) return;
    this.signingOut = true;
    this.signedOut = true;
    this.ctx.store.update((current) => withSession(current, null));
    await settle();
  }

  /** The page's periodic work, as its hooks run it. */
  async poll(which: "timer" | "day" | "retry"): Promise<void> {
    const state = this.state();
    if (!state.session || !state.account) return;
    if (which === "timer" && runtimeConfig(state, DEVICE).timerId === null && !(state.timer?.originDeviceId === DEVICE)) {
      void pollTimer(this.ctx, state.timer?.id ?? null);
    }
    if (which === "day") void pollDay(this.ctx);
    if (which === "retry" && state.runtimeRefreshPending !== null) void retryRuntimeRefresh(this.ctx, state.runtimeRefreshPending);
    await settle();
  }

  /** Checks that hold after every step. */
  check(): void {
    const state = this.state();
    if (this.signedOut) {
      if (state.session || state.account || state.timer) this.violations.push("the session came back after sign-out");
      return;
    }
    const shown = state.timer?.id ?? null;
    const allowed = this.history.slice(this.floor);
    if (!allowed.includes(shown)) {
      this.violations.push(`the page shows timer ${shown}, older than its own last start or stop (service: ${allowed.join(", ")})`);
    }
  }

  /**
   * Lets everything finish: the network comes back, every answer arrives, the host's next
   * heartbeat and the page's polls run, until nothing is left in flight.
   */
  async quiesce(): Promise<void> {
    this.offline = false;
    for (let round = 0; round < 8; round++) {
      while (this.pending.length > 0) await this.deliver(0, "answer");
      if (!this.state().account) await this.refreshToken();
      await this.host("heartbeat");
      await this.poll("retry");
      await this.poll("timer");
      await this.poll("day");
      if (this.pending.length === 0) return;
    }
  }
}

async function settle(): Promise<void> {
  // Digests, store updates and the next request of an action each take a turn of the loop.
  for (let i = 0; i < 3; i++) await new Promise((resolve) => setImmediate(resolve));
}

type Command = fc.AsyncCommand<object, World>;

function command(name: string, run: (world: World) => Promise<void> | void): Command {
  return {
    check: () => true,
    async run(_model, world) {
      await run(world);
      await settle();
      world.check();
      expect(world.violations).toEqual([]);
    },
    toString: () => name,
  };
}

/** The steps a sequence is made of; the regression cases below are written with them too. */
const step = {
  // The user presses only what the screen offers and enables.
  start: command("start", (w) => {
    const s = w.state();
    if (!s.timer && !s.busy && !s.loading && canEdit(s)) void startTimer(w.ctx);
  }),
  stop: (force: boolean) =>
    command(`stop(${force})`, (w) => {
      const s = w.state();
      if (s.timer && !s.busy && timerWorkspaceMatches(s)) void stopTimer(w.ctx, force);
    }),
  switchTo: (id: string) =>
    command(`switchTo(${id})`, (w) => {
      if (!w.state().timer) void selectWorkspace(w.ctx, id);
    }),
  manual: (n: number) =>
    command(`manual(${n})`, async (w) => {
      if (w.state().busy || !canEdit(w.state())) return;
      w.ctx.store.update((s) => ({ manualDraft: { ...s.manualDraft, description: `Call ${n}` } }));
      // The entry's key is a digest, which takes its own time: the step ends once the entry has
      // gone out (or the page gave up), so that every run of a sequence interleaves the same way.
      const sent = w.pending.length;
      const done = submitManualEntry(w.ctx);
      await Promise.race([done, vi.waitFor(() => expect(w.pending.length).toBeGreaterThan(sent), { interval: 1 })]);
    }),
  signOut: command("signOut", (w) => {
    // Ignored while another action runs, as the page ignores it.
    if (w.state().busy || w.signingOut) return;
    w.signingOut = true;
    void handleSignOut(w.ctx).then(() => (w.signedOut = true));
  }),
  deliver: (index: number, outcome: Outcome) => command(`deliver(${index}, ${outcome})`, (w) => w.deliver(index, outcome)),
  deliverAll: command("deliverAll", async (w) => {
    while (w.pending.length > 0) await w.deliver(0, "answer");
  }),
  network: (offline: boolean) => command(`network(${offline ? "down" : "up"})`, (w) => void (w.offline = offline)),
  elsewhereStart: (id: string) => command(`elsewhereStart(${id})`, (w) => w.elsewhere("start", id)),
  elsewhereStop: command("elsewhereStop", (w) => w.elsewhere("stop", "")),
  host: (kind: "idle-stop" | "shell-stop" | "heartbeat", how: HostStop = "answered") =>
    command(how === "answered" ? `host(${kind})` : `host(${kind}, ${how})`, (w) => w.host(kind, how)),
  window: (hidden: boolean) => command(hidden ? "hideWindow" : "showWindow", (w) => void (w.hidden = hidden)),
  sessionEnded: command("sessionEnded", (w) => w.sessionEnded()),
  tokenRefresh: command("tokenRefresh", (w) => w.refreshToken()),
  poll: (which: "timer" | "day" | "retry") => command(`poll(${which})`, (w) => w.poll(which)),
};

// The user's timer actions, the other device and the answers come more often than the rest, so
// that short sequences reach the states between them; a sign-out ends what a sequence can show.
const weighted = <T,>(weight: number, arbitrary: fc.Arbitrary<T>) => Array.from({ length: weight }, () => arbitrary);
const commands = [
  ...weighted(3, fc.constant(step.start)),
  ...weighted(2, fc.boolean().map(step.stop)),
  ...weighted(2, fc.constantFrom(...WORKSPACES).map(step.switchTo)),
  fc.integer({ min: 0, max: 1 }).map(step.manual),
  // One entry for both ends of the session, so that most long sequences stay signed in.
  fc.constantFrom(step.signOut, step.sessionEnded),
  ...weighted(3, fc.tuple(fc.nat(), fc.constantFrom<Outcome>("answer", "answer", "lose")).map(([i, o]) => step.deliver(i, o))),
  ...weighted(3, fc.constant(step.deliverAll)),
  fc.boolean().map(step.network),
  ...weighted(2, fc.constantFrom(...WORKSPACES).map(step.elsewhereStart)),
  fc.constant(step.elsewhereStop),
  ...weighted(2, fc.constantFrom("idle-stop", "shell-stop", "heartbeat" as const).map((kind) => step.host(kind))),
  ...weighted(
    2,
    fc.tuple(fc.constantFrom("idle-stop", "shell-stop" as const), fc.constantFrom<HostStop>("unreached", "lost")).map(([kind, how]) => step.host(kind, how)),
  ),
  fc.boolean().map(step.window),
  fc.constant(step.tokenRefresh),
  ...weighted(2, fc.constantFrom("timer", "day", "retry" as const).map(step.poll)),
];

/** What must hold once everything has settled. */
function checkSettled(world: World): void {
  const state = world.state();
  if (world.signingOut) return;
  expect(state.timer?.id ?? null, "the page shows the service's timer").toBe(world.timer?.id ?? null);
  expect(state.loading, "no foreground load is left running").toBe(false);
  expect(state.runtimeRefreshPending, "no reload after a host event is left to retry").toBeNull();
  expect(state.catalog?.workspace?.id, "the selected workspace is the one loaded").toBe(state.workspaceId);
  if (state.timer?.originDeviceId === DEVICE) {
    expect(world.hostTimerId, "the host guards this device's running timer").toBe(state.timer.id);
  }
  if (state.timer) {
    expect(state.busy, "the stop button is free").toBe(false);
    expect(timerWorkspaceMatches(state), "the stop button is enabled").toBe(true);
  }
}

/** Where a sequence begins: the account load on its way, or this device's timer running (the host guarding it). */
type Beginning = "loading" | "tracking";

async function runSequence(cmds: Iterable<Command>, beginning: Beginning = "loading"): Promise<World> {
  const world = new World();
  void loadAccount(world.ctx);
  await settle();
  if (beginning === "tracking") {
    await fc.asyncModelRun(() => ({ model: {}, real: world }), [step.deliverAll, step.start, step.deliverAll]);
    expect(world.hostTimerId, "the host guards the timer started").not.toBeNull();
  }
  await fc.asyncModelRun(() => ({ model: {}, real: world }), cmds);
  await world.quiesce();
  world.check();
  expect(world.violations).toEqual([]);
  checkSettled(world);
  if (world.state().timer && !world.signingOut) {
    // The timer the user sees can be stopped from the window, and the service records it.
    void stopTimer(world.ctx, true);
    await world.quiesce();
    expect(world.timer, "the window's stop ended the service's timer").toBeNull();
    expect(world.state().timer).toBeNull();
    const state = world.state();
    expect(canEdit(state) && !state.loading && !state.busy, "the user can start new work").toBe(true);
  }
  return world;
}

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("the page's timer and workspace life, in random sequences", () => {
  it("keeps its invariants", async () => {
    const seed = Number(process.env.PAGE_MODEL_SEED ?? 20261218);
    const path = process.env.PAGE_MODEL_PATH;
    // Without a size, fast-check keeps sequences to a few commands (about five, ten at most)
    // whatever their maximum: one size up gives runs of up to 30 steps, about 15 on average.
    const maxCommands = Number(process.env.PAGE_MODEL_COMMANDS ?? 30);
    const size = (process.env.PAGE_MODEL_SIZE ?? "+1") as fc.SizeForArbitrary;
    await fc.assert(
      fc.asyncProperty(
        fc.constantFrom<Beginning>("loading", "tracking"),
        fc.commands(commands, { maxCommands, size, replayPath: process.env.PAGE_MODEL_REPLAY }),
        async (beginning, cmds) => {
          vi.unstubAllGlobals();
          await runSequence(cmds, beginning);
        },
      ),
      { seed, path, numRuns: Number(process.env.PAGE_MODEL_RUNS ?? 100), verbose: 1 },
    );
  }, 120_000);
});

describe("sequences found before, as ordinary cases", () => {
  it.each([
    [
      "a start refused for a timer started elsewhere in the workspace not selected",
      [step.deliverAll, step.switchTo("ws-b"), step.deliverAll, step.elsewhereStart("ws-a"), step.start, step.deliverAll],
    ],
    ["a start answered after the user changed workspace", [step.deliverAll, step.start, step.switchTo("ws-b")]],
    ["a start answered after the auth client ended the session", [step.deliverAll, step.start, step.sessionEnded, step.deliverAll]],
    [
      "a reload after an earlier host event, answered after a later event's reload failed",
      [
        step.deliverAll,
        step.start,
        step.deliverAll,
        step.host("shell-stop", "unreached"),
        step.host("idle-stop"),
        step.deliver(1, "lose"),
        step.deliver(0, "answer"),
      ],
    ],
    [
      "a stop refused as changed, answered after the auth client ended the session",
      [step.deliverAll, step.start, step.deliverAll, step.elsewhereStop, step.stop(false), step.sessionEnded, step.elsewhereStart("ws-a"), step.deliverAll],
    ],
    [
      "a retried reload after a host event that moves to a timer's workspace while the user's switch is on its way",
      [
        step.deliverAll,
        step.start,
        step.deliverAll,
        step.host("idle-stop"),
        step.deliver(0, "answer"),
        step.deliver(0, "lose"),
        step.switchTo("ws-b"),
        step.elsewhereStart("ws-a"),
        step.poll("retry"),
        step.deliver(3, "answer"),
        step.deliverAll,
      ],
    ],
    [
      "a host stop of the timer a poll found, told before the start's own slow answer arrives",
      [
        step.deliverAll,
        step.start,
        step.poll("timer"),
        step.deliver(1, "answer"),
        step.host("idle-stop"),
        step.elsewhereStart("ws-a"),
      ],
    ],
  ])("%s", async (_name, steps) => {
    await runSequence(steps);
  });
});
