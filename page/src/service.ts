// The service API operations the page sends, with their bodies in the order the service
// documents them. Only the timer start and stop carry the device header.
import { apiRequest, type Entry } from "./api";
import { PLATFORM } from "./config";

export type { Entry };

export interface Workspace {
  id: string;
  name: string;
  role: string;
}

export interface Account {
  user: { id: string; timezone?: string | null };
  workspaces: Workspace[];
}

export interface Project {
  id: string;
  name: string;
  color: string;
}

export interface Catalog {
  workspace: { id: string };
  projects: Project[];
}

export interface Timer {
  id: string;
  workspaceId: string;
  description: string | null;
  projectId: string | null;
  startedAt: string;
  originDeviceId: string;
}

export interface Meta {
  serverTime?: string;
}

export interface Envelope<T> {
  data: T;
  meta?: Meta;
}

/** The timer card's drafts as the service takes them: blank text and no project become null. */
export interface TimerDrafts {
  description: string;
  projectId: string | null;
}

function draftFields(drafts: TimerDrafts) {
  return { projectId: drafts.projectId || null, description: drafts.description.trim() || null };
}

export function getSession(token: string) {
  return apiRequest<Envelope<Account>>("/api/v1/session", { token });
}

export function getTimer(token: string) {
  return apiRequest<Envelope<Timer | null>>("/api/v1/timer", { token });
}

export function getCatalog(token: string, workspaceId: string) {
  return apiRequest<Envelope<Catalog>>(`/api/v1/workspaces/${workspaceId}/catalog`, { token });
}

export function startTimer(token: string, deviceId: string, workspaceId: string, drafts: TimerDrafts) {
  return apiRequest<Envelope<{ timer: Timer }>>("/api/v1/timer/start", {
    token,
    deviceId,
    method: "POST",
    body: { operationId: crypto.randomUUID(), workspaceId, platform: PLATFORM, ...draftFields(drafts) },
  });
}

export function stopTimer(
  token: string,
  deviceId: string,
  timerId: string,
  reason: "user" | "logout",
  drafts: TimerDrafts,
) {
  return apiRequest<Envelope<{ discarded: boolean }>>("/api/v1/timer/stop", {
    token,
    deviceId,
    method: "POST",
    body: { operationId: crypto.randomUUID(), timerId, reason, ...draftFields(drafts) },
  });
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
      projectId: entry.projectId,
      tags: [],
    },
  });
}
