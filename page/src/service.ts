// The service API operations the page sends, with their bodies in the order the service
// documents them. Only the timer start and stop carry the device header.
import { apiRequest } from "./api";
import { PLATFORM } from "./config";
import {
  isObject,
  isTimer,
  read,
  type Account,
  type Catalog,
  type Envelope,
  type Timer,
  isAccount,
  isCatalog,
} from "./records";

export * from "./records";

/** The timer card's drafts as the service takes them: blank text and no project become null. */
export interface TimerDrafts {
  description: string;
  projectId: string | null;
}

function draftFields(drafts: TimerDrafts) {
  return { projectId: drafts.projectId || null, description: drafts.description.trim() || null };
}

export async function getSession(token: string): Promise<Account> {
  return read(await apiRequest<Envelope<unknown>>("/api/v1/session", { token }), isAccount);
}

/** The active timer (or null) and the answer's envelope for its clock. */
export async function getTimer(token: string) {
  const envelope = await apiRequest<Envelope<unknown>>("/api/v1/timer", { token });
  const timer = read(envelope, (value): value is Timer | null => value === null || isTimer(value));
  return { timer, envelope };
}

export async function getCatalog(token: string, workspaceId: string) {
  const envelope = await apiRequest<Envelope<unknown>>(`/api/v1/workspaces/${workspaceId}/catalog`, { token });
  return { catalog: read(envelope, isCatalog), envelope };
}

export async function startTimer(token: string, deviceId: string, workspaceId: string, drafts: TimerDrafts) {
  const envelope = await apiRequest<Envelope<unknown>>("/api/v1/timer/start", {
    token,
    deviceId,
    method: "POST",
    body: { operationId: crypto.randomUUID(), workspaceId, platform: PLATFORM, ...draftFields(drafts) },
  });
  const data = read(envelope, (value): value is { timer: Timer } => isObject(value) && isTimer(value.timer));
  return { timer: data.timer, envelope };
}

export async function stopTimer(
  token: string,
  deviceId: string,
  timerId: string,
  reason: "user" | "logout",
  drafts: TimerDrafts,
) {
  const envelope = await apiRequest<Envelope<unknown>>("/api/v1/timer/stop", {
    token,
    deviceId,
    method: "POST",
    body: { operationId: crypto.randomUUID(), timerId, reason, ...draftFields(drafts) },
  });
  // The stop succeeded with any 2xx answer; only a clear `true` means no entry was made.
  return { discarded: isObject(envelope.data) && envelope.data.discarded === true };
}

export interface ManualEntry {
  operationId: string;
  description: string;
  date: string;
  startTime: string;
  endTime: string;
  timezone: string;
  projectId: string | null;
}

/** Creates a manual entry; the caller keeps `operationId` across retries of the same entry. */
export function createEntry(token: string, workspaceId: string, entry: ManualEntry) {
  return apiRequest<unknown>(`/api/v1/workspaces/${workspaceId}/entries`, {
    token,
    method: "POST",
    body: {
      operationId: entry.operationId,
      description: entry.description,
      date: entry.date,
      startTime: entry.startTime,
      endTime: entry.endTime,
      timezone: entry.timezone,
      // An empty project choice goes out as no project.
      projectId: entry.projectId || null,
      tags: [],
    },
  });
}
