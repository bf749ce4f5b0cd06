// The page's state, owned by `AppRoot` as one store, and the values derived from it.
import type { Session } from "./auth/flow";
import type { Account, Catalog, Entry, Project, Timer, Workspace } from "./service";

export type View = "timer" | "entries";

export interface ManualDraft {
  description: string;
  date: string;
  startTime: string;
  endTime: string;
  projectId: string;
}

export interface PageState {
  // Sign-in
  booting: boolean;
  session: Session | null;
  authError: string | null;
  oauthProcessing: boolean;
  // Workspace data
  account: Account | null;
  workspaceId: string | null;
  catalog: Catalog | null;
  entries: Entry[];
  loading: boolean;
  accountLoadStarted: boolean;
  /** Counts sign-outs, so that a load started for an earlier sign-in is recognised and dropped. */
  signInGeneration: number;
  loadedDayKey: string | null;
  clockOffsetMs: number;
  // Timer
  timer: Timer | null;
  descriptionDraft: string;
  projectDraft: string;
  finishReminderOpen: boolean;
  seededTimerId: string | null;
  /**
   * Counts the page's own changes of the timer (a start, a stop, a timer adopted from a refused
   * start). A read of the timer that began before one of them is older than what it would undo.
   */
  ownTimerChanges: number;
  busy: boolean;
  /**
   * The host reported a change of the timer and no read of it has succeeded since: the notice
   * to show when a retry finds no timer left. The read is tried again until it succeeds.
   */
  runtimeRefreshPending: string | null;
  // Manual entries
  manualDraft: ManualDraft;
  /** The date the page itself last put in the manual form; while the form shows it, it follows the day. */
  manualDefaultDate: string;
  manualFormOpen: boolean;
  // Screen
  view: View;
  errorMessage: string | null;
  notice: string | null;
}

export function initialState(nowMs: number): PageState {
  const today = new Date(nowMs).toISOString().slice(0, 10);
  return {
    booting: true,
    session: null,
    authError: null,
    oauthProcessing: false,
    account: null,
    workspaceId: null,
    catalog: null,
    entries: [],
    loading: false,
    accountLoadStarted: false,
    signInGeneration: 0,
    loadedDayKey: null,
    clockOffsetMs: 0,
    timer: null,
    descriptionDraft: "",
    projectDraft: "",
    finishReminderOpen: false,
    seededTimerId: null,
    ownTimerChanges: 0,
    busy: false,
    runtimeRefreshPending: null,
    manualDraft: {
      description: "",
      date: today,
      startTime: "09:00",
      endTime: "10:00",
      projectId: "",
    },
    manualDefaultDate: today,
    manualFormOpen: false,
    view: "timer",
    errorMessage: null,
    notice: null,
  };
}

export function accessToken(state: PageState): string | null {
  return state.session?.access_token || null;
}

const usableZones = new Map<string, boolean>();

/** Whether this engine can format dates in `zone`; an unknown zone would make every format throw. */
function isUsableTimeZone(zone: string): boolean {
  let usable = usableZones.get(zone);
  if (usable === undefined) {
    try {
      new Intl.DateTimeFormat("en-US", { timeZone: zone });
      usable = true;
    } catch {
      usable = false;
    }
    usableZones.set(zone, usable);
  }
  return usable;
}

function accountZone(state: Pick<PageState, "account">): string | null {
  const zone = state.account?.user?.timezone;
  return typeof zone === "string" && zone !== "" ? zone : null;
}

/**
 * The zone the page keeps days and shows times in: the user's IANA zone; "UTC" without an
 * account, without a zone, or for a zone this engine does not know (the page then says so,
 * see `unknownTimeZone`).
 */
export function timeZoneOf(state: Pick<PageState, "account">): string {
  const zone = accountZone(state);
  return zone !== null && isUsableTimeZone(zone) ? zone : "UTC";
}

/** The account's zone when this engine does not know it, else null. */
export function unknownTimeZone(state: Pick<PageState, "account">): string | null {
  const zone = accountZone(state);
  return zone !== null && !isUsableTimeZone(zone) ? zone : null;
}

/**
 * The zone a manual entry's wall-clock times are sent in: the account's own zone as the service
 * gave it, also one this engine does not know, so the service reads the times as the user meant
 * them; "UTC" only without a zone.
 */
export function entryTimeZone(state: Pick<PageState, "account">): string {
  return accountZone(state) ?? "UTC";
}

export function currentWorkspace(state: Pick<PageState, "account" | "workspaceId">): Workspace | null {
  return state.account?.workspaces.find((workspace) => workspace.id === state.workspaceId) ?? null;
}

export function timerWorkspaceMatches(state: Pick<PageState, "workspaceId" | "catalog" | "timer">): boolean {
  if (!state.workspaceId || state.catalog?.workspace?.id !== state.workspaceId) return false;
  return !state.timer || !state.timer.workspaceId || state.timer.workspaceId === state.workspaceId;
}

export function canEdit(state: Pick<PageState, "account" | "workspaceId" | "catalog" | "timer">): boolean {
  const workspace = currentWorkspace(state);
  return workspace !== null && workspace.role !== "viewer" && timerWorkspaceMatches(state);
}

export function projectsById(catalog: Catalog | null): Map<string, Project> {
  return new Map((catalog?.projects ?? []).map((project) => [project.id, project]));
}

export function recentWork(entries: Entry[]): Entry[] {
  return entries.filter((entry) => Boolean(entry.description) || Boolean(entry.projectId)).slice(0, 2);
}

export function trackedMinutes(entries: Entry[]): number {
  return entries.reduce((sum, entry) => sum + (Number.isFinite(entry.durationMinutes) ? entry.durationMinutes : 0), 0);
}

/** The running time: service time now minus the timer's start; 0 before the first clock tick. */
export function elapsedMs(timer: Timer | null, nowMs: number, clockOffsetMs: number): number {
  if (!timer || nowMs <= 0) return 0;
  const started = Date.parse(timer.startedAt);
  return Number.isNaN(started) ? 0 : nowMs + clockOffsetMs - started;
}

export function isOwnTimer(timer: Timer | null, deviceId: string): timer is Timer {
  return timer !== null && timer.originDeviceId === deviceId;
}

export const NO_PROJECT_COLOR = "#9aabba";

export function stripeColor(projectId: string | null, projects: Map<string, Project>): string {
  return (projectId ? projects.get(projectId)?.color : undefined) || NO_PROJECT_COLOR;
}
