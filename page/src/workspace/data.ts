// Loading the account, the active timer, a workspace's catalog and today's entries, and keeping
// them current. The service is the only source of truth; answers replace what the page holds.
import { fetchDayEntries } from "../api";
import type { Session } from "../auth/flow";
import type { PageContext } from "../context";
import { loadRememberedWorkspaceId, rememberWorkspaceId } from "../device";
import { dateKeyInZone } from "../format";
import { clockOffsetFrom, getCatalog, getSession, getTimer, messageOf, type Catalog, type Timer, type Workspace } from "../service";
import { accessToken, timeZoneOf, unknownTimeZone, type PageState } from "../state";

export const workspaceMessages = {
  noWorkspace: "This account does not have a workspace yet.",
  loadFailed: "Hourglade could not load.",
  dayRefreshFailed: "Today's entries could not be refreshed.",
  timerWorkspaceUnknown:
    "A timer is running in a workspace this session cannot access. Refresh your account before editing or stopping it.",
  timerWorkspaceFailed: "The running timer was found, but its workspace could not be loaded. Editing remains disabled.",
  switchFailed: "Workspace failed to load.",
  unknownTimeZone: (zone: string) =>
    `Your account's time zone ${zone} isn't known to this computer; times are shown in UTC.`,
} as const;

/**
 * The state after taking `timer` as the active one. A timer other than the one the drafts were
 * seeded from seeds them anew and closes the finish reminder; the same timer again (every
 * reload) leaves the drafts as the user edited them.
 */
export function applyTimer(state: PageState, answer: Timer | null): Partial<PageState> {
  // An answer that repeats the timer held keeps the held object, so the 30 s poll of an
  // unchanged timer changes nothing and re-renders nothing.
  const timer = sameTimer(state.timer, answer) ? state.timer : answer;
  const id = timer?.id ?? null;
  if (id === state.seededTimerId) return { timer };
  return {
    timer,
    descriptionDraft: timer?.description ?? "",
    projectDraft: timer?.projectId ?? "",
    finishReminderOpen: false,
    seededTimerId: id,
  };
}

/** `applyTimer` for a change the page itself made; reads begun before it are then dropped. */
export function applyOwnTimer(state: PageState, timer: Timer | null): Partial<PageState> {
  return { ...applyTimer(state, timer), ownTimerChanges: state.ownTimerChanges + 1 };
}

/**
 * What a sign-out clears (and starts a new sign-in generation, so that loads still in flight
 * for the old one change nothing); banners, the view, the manual form and the clock offset stay.
 */
export function signOutReset(state: PageState): Partial<PageState> {
  return {
    signInGeneration: state.signInGeneration + 1,
    accountLoadStarted: false,
    account: null,
    workspaceId: null,
    catalog: null,
    entries: [],
    timer: null,
    descriptionDraft: "",
    projectDraft: "",
    finishReminderOpen: false,
    seededTimerId: null,
    runtimeRefreshPending: null,
  };
}

/** Takes the auth client's session; no session clears what belonged to the signed-in user. */
export function withSession(state: PageState, session: Session | null): Partial<PageState> {
  return session ? { session } : { session: null, ...signOutReset(state) };
}

/**
 * The drafts' projects that are not valid in `workspaceId` become no project, so that the
 * selects always show what a start or a manual entry would send. Valid: a project of the
 * workspace's catalog (when `catalog` is that workspace's), or the project of the timer that
 * runs in that workspace.
 */
export function draftProjectsFor(state: PageState, workspaceId: string | null, catalog: Catalog | null): Partial<PageState> {
  const known = catalog !== null && catalog.workspace?.id === workspaceId ? catalog.projects : [];
  const valid = (projectId: string) =>
    projectId === "" ||
    known.some((project) => project.id === projectId) ||
    (state.timer !== null && state.timer.workspaceId === workspaceId && state.timer.projectId === projectId);
  const patch: Partial<PageState> = {};
  if (!valid(state.projectDraft)) patch.projectDraft = "";
  if (!valid(state.manualDraft.projectId)) patch.manualDraft = { ...state.manualDraft, projectId: "" };
  return patch;
}

/** A new selection: the drafts keep no project of the workspace left behind. */
export function withSelection(state: PageState, workspaceId: string): Partial<PageState> {
  if (workspaceId === state.workspaceId) return {};
  return { workspaceId, ...draftProjectsFor(state, workspaceId, null) };
}

/** A load whose sign-in ended while it ran; its result is dropped without a message. */
export class StaleLoad extends Error {
  constructor() {
    super("");
    this.name = "StaleLoad";
  }
}

/**
 * Runs `request`; rejects with `StaleLoad` when the sign-in changed meanwhile, whether the
 * request succeeded or failed: a failure of the ended sign-in says nothing about the next one.
 */
export async function forThisSignIn<T>(ctx: PageContext, request: Promise<T>): Promise<T> {
  const generation = ctx.store.getState().signInGeneration;
  const stale = () => ctx.store.getState().signInGeneration !== generation;
  let result: T;
  try {
    result = await request;
  } catch (error) {
    throw stale() ? new StaleLoad() : error;
  }
  if (stale()) throw new StaleLoad();
  return result;
}

/** Offsets closer than this to the one held are the same clock measured again. */
export const CLOCK_OFFSET_SLACK_MS = 250;

/** The clock offset to keep, when an answer carried a readable service time that moved. */
export function withClockOffset(offset: number | null, heldMs: number): Partial<PageState> {
  if (offset === null || Math.abs(offset - heldMs) < CLOCK_OFFSET_SLACK_MS) return {};
  return { clockOffsetMs: offset };
}

function sameTimer(held: Timer | null, answer: Timer | null): boolean {
  if (held === null || answer === null) return held === answer;
  return (Object.keys(answer) as (keyof Timer)[]).every((key) => held[key] === answer[key]) &&
    Object.keys(held).length === Object.keys(answer).length;
}

/**
 * Reads the active timer, applies it and the service's clock; fails with no state changed.
 * Among overlapping reads the last answer wins, but an answer to a read that began before the
 * page's own start or stop is older than that change: it is dropped (`StaleLoad`).
 */
export async function reloadTimer(ctx: PageContext, token: string): Promise<Timer | null> {
  const changes = ctx.store.getState().ownTimerChanges;
  const { timer, envelope } = await forThisSignIn(ctx, getTimer(token));
  if (ctx.store.getState().ownTimerChanges !== changes) throw new StaleLoad();
  const offset = clockOffsetFrom(envelope, ctx.now());
  ctx.store.update((state) => ({ ...applyTimer(state, timer), ...withClockOffset(offset, state.clockOffsetMs) }));
  return timer;
}

/**
 * Loads one workspace's catalog and today's entries; nothing changes unless both arrive. Loads
 * may overlap and the last to finish wins, but only while its workspace is still the selected
 * one: the answer for a workspace the user has left meanwhile is dropped (`StaleLoad`), neither
 * shown nor remembered.
 */
export async function loadWorkspace(ctx: PageContext, token: string, workspaceId: string, timeZone: string) {
  const day = dateKeyInZone(ctx.now(), timeZone);
  const [{ catalog, envelope }, entries] = await forThisSignIn(
    ctx,
    Promise.all([getCatalog(token, workspaceId), fetchDayEntries(token, workspaceId, day, timeZone)]),
  );
  if (ctx.store.getState().workspaceId !== workspaceId) throw new StaleLoad();
  const offset = clockOffsetFrom(envelope, ctx.now());
  ctx.store.update((state) => ({
    catalog,
    entries,
    ...draftProjectsFor(state, workspaceId, catalog),
    ...withClockOffset(offset, state.clockOffsetMs),
    loadedDayKey: `${workspaceId}:${day}`,
  }));
  rememberWorkspaceId(workspaceId, ctx.storage);
}

/** The account's workspace the timer runs in (or the selected one when the timer names none). */
export function findTimerWorkspace(
  timerWorkspaceId: string | null | undefined,
  selectedWorkspaceId: string | null,
  workspaces: Workspace[],
): Workspace | null {
  const id = timerWorkspaceId || selectedWorkspaceId;
  if (!id) return null;
  return workspaces.find((workspace) => workspace.id === id) ?? null;
}

/** The first of the timer's workspace, the remembered one and the first one that the account lists. */
export function chooseWorkspace(
  workspaces: Workspace[],
  timerWorkspaceId: string | null | undefined,
  rememberedId: string | null,
): Workspace | null {
  for (const id of [timerWorkspaceId, rememberedId]) {
    const found = id ? workspaces.find((workspace) => workspace.id === id) : undefined;
    if (found) return found;
  }
  return workspaces[0] ?? null;
}

/**
 * The account load, once per sign-in. A result that arrives after the access token changed
 * (a refresh or a new sign-in) is dropped and the load starts again with the current token.
 * A failed load waits for the next change of the token to try again.
 */
export async function loadAccount(ctx: PageContext): Promise<void> {
  const { store } = ctx;
  const token = accessToken(store.getState());
  if (!token || store.getState().accountLoadStarted) return;
  store.update({ accountLoadStarted: true, loading: true, errorMessage: null });
  const stale = () => accessToken(store.getState()) !== token;
  const dropStale = () => {
    store.update({ accountLoadStarted: false, loading: false });
    return loadAccount(ctx);
  };

  try {
    // A timer read overtaken by the page's own change leaves the timer the page holds.
    const timerRead = reloadTimer(ctx, token).catch((error) =>
      error instanceof StaleLoad ? store.getState().timer : Promise.reject(error),
    );
    const [account, timer] = await Promise.all([getSession(token), timerRead]);
    if (stale()) return dropStale();
    const today = dateKeyInZone(ctx.now(), timeZoneOf({ account }));
    const unknownZone = unknownTimeZone({ account });
    store.update((state) => ({
      account,
      manualDraft: { ...state.manualDraft, date: today },
      manualDefaultDate: today,
      // Days and times then follow UTC; the user is told once, at the load.
      ...(unknownZone !== null ? { errorMessage: workspaceMessages.unknownTimeZone(unknownZone) } : {}),
    }));
    const choice = chooseWorkspace(account.workspaces, timer?.workspaceId, loadRememberedWorkspaceId(ctx.storage));
    if (!choice) {
      store.update({ errorMessage: workspaceMessages.noWorkspace, loading: false });
      return;
    }
    store.update((state) => withSelection(state, choice.id));
    await loadWorkspace(ctx, token, choice.id, timeZoneOf({ account }));
    if (stale()) return dropStale();
    store.update({ loading: false });
  } catch (error) {
    if (stale()) return dropStale();
    // The user chose another workspace meanwhile; that choice loads it.
    if (error instanceof StaleLoad) return;
    store.update({
      accountLoadStarted: false,
      errorMessage: messageOf(error, workspaceMessages.loadFailed),
      loading: false,
    });
  }
}

/** The workspace picker's action. The old catalog and entries stay until the new ones arrive. */
export async function selectWorkspace(ctx: PageContext, workspaceId: string): Promise<void> {
  const { store } = ctx;
  const state = store.getState();
  const token = accessToken(state);
  if (!token || !state.account) return;
  store.update((current) => ({ ...withSelection(current, workspaceId), loading: true, errorMessage: null }));
  try {
    await loadWorkspace(ctx, token, workspaceId, timeZoneOf(state));
  } catch (error) {
    if (error instanceof StaleLoad) return;
    store.update({ errorMessage: messageOf(error, workspaceMessages.switchFailed) });
  }
  store.update({ loading: false });
}

/** The manual form's date moves to `today` unless the user has chosen a date of their own. */
export function withManualDateOn(state: PageState, today: string): Partial<PageState> {
  if (state.manualDefaultDate === today || state.manualDraft.date !== state.manualDefaultDate) return {};
  return { manualDraft: { ...state.manualDraft, date: today }, manualDefaultDate: today };
}

/**
 * The 60 s check: reloads the selected workspace when its loaded day is not today, and moves
 * the manual form's date to the new day when the user has not chosen one.
 */
export async function pollDay(ctx: PageContext): Promise<void> {
  const state = ctx.store.getState();
  const token = accessToken(state);
  if (!token || !state.workspaceId || !state.account) return;
  const timeZone = timeZoneOf(state);
  const today = dateKeyInZone(ctx.now(), timeZone);
  ctx.store.update((current) => withManualDateOn(current, today));
  if (state.loadedDayKey === `${state.workspaceId}:${today}`) return;
  try {
    await loadWorkspace(ctx, token, state.workspaceId, timeZone);
  } catch (error) {
    if (!(error instanceof StaleLoad)) ctx.store.update({ errorMessage: workspaceMessages.dayRefreshFailed });
  }
}

/**
 * The 30 s poll for a timer started or stopped on another device. `knownTimerId` is the timer
 * the page held when the poll was set up.
 */
export async function pollTimer(ctx: PageContext, knownTimerId: string | null): Promise<void> {
  const { store } = ctx;
  const token = accessToken(store.getState());
  if (!token) return;
  let found: Timer | null;
  try {
    found = await reloadTimer(ctx, token);
  } catch {
    return;
  }
  if (found && found.id === knownTimerId && !inOtherListedWorkspace(store.getState(), found)) return;
  await followTimerWorkspace(ctx, token, found);
}

/** Whether `timer` runs in a workspace the account lists other than the selected one. */
export function inOtherListedWorkspace(state: PageState, timer: Timer): boolean {
  const id = timer.workspaceId;
  return Boolean(id) && id !== state.workspaceId && (state.account?.workspaces ?? []).some((w) => w.id === id);
}

/**
 * Selects and loads the workspace of `found` (the selected one again when no timer runs), so
 * that the card's timer and the loaded data agree and the timer can be stopped. A timer in a
 * workspace the account does not list leaves the selection as it is and says so.
 */
export async function followTimerWorkspace(ctx: PageContext, token: string, found: Timer | null): Promise<void> {
  const { store } = ctx;
  const state = store.getState();
  const workspace = findTimerWorkspace(found?.workspaceId, state.workspaceId, state.account?.workspaces ?? []);
  if (!workspace) {
    if (found) store.update({ errorMessage: workspaceMessages.timerWorkspaceUnknown });
    return;
  }
  store.update((current) => ({ ...withSelection(current, workspace.id), loading: true }));
  try {
    await loadWorkspace(ctx, token, workspace.id, timeZoneOf(state));
  } catch (error) {
    if (error instanceof StaleLoad) return;
    // Without a timer this was the plain reload of the selected workspace, and says so.
    store.update({ errorMessage: found ? workspaceMessages.timerWorkspaceFailed : workspaceMessages.dayRefreshFailed });
  }
  store.update({ loading: false });
}
