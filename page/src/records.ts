// The service's records as the page reads them, and the checks that an answer holds them.

export interface Entry {
  id: string;
  description: string | null;
  projectId: string | null;
  startAt: string;
  endAt: string;
  durationMinutes: number;
}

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

/** The answer of a 2xx request whose body lacks what the page reads; callers show their own sentence. */
export class UnreadableAnswer extends Error {
  constructor() {
    super("");
    this.name = "UnreadableAnswer";
  }
}

/** The error's own message, else the caller's sentence. */
export function messageOf(error: unknown, fallback: string): string {
  return error instanceof Error && error.message ? error.message : fallback;
}

export function isObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

const isString = (value: unknown): value is string => typeof value === "string";
const isOptionalString = (value: unknown): value is string | null | undefined => value == null || isString(value);

export function isTimer(value: unknown): value is Timer {
  return (
    isObject(value) &&
    isString(value.id) &&
    isOptionalString(value.workspaceId) &&
    isOptionalString(value.description) &&
    isOptionalString(value.projectId) &&
    isString(value.startedAt) &&
    isString(value.originDeviceId)
  );
}

export function isAccount(value: unknown): value is Account {
  return (
    isObject(value) &&
    isObject(value.user) &&
    isString(value.user.id) &&
    Array.isArray(value.workspaces) &&
    value.workspaces.every((w) => isObject(w) && isString(w.id) && isString(w.name) && isOptionalString(w.role))
  );
}

export function isCatalog(value: unknown): value is Catalog {
  return (
    isObject(value) &&
    isObject(value.workspace) &&
    isString(value.workspace.id) &&
    Array.isArray(value.projects) &&
    value.projects.every((p) => isObject(p) && isString(p.id) && isString(p.name) && isOptionalString(p.color))
  );
}

export function isEntry(value: unknown): value is Entry {
  return (
    isObject(value) &&
    isString(value.id) &&
    isOptionalString(value.description) &&
    isOptionalString(value.projectId) &&
    isString(value.startAt) &&
    isString(value.endAt) &&
    typeof value.durationMinutes === "number"
  );
}

export function read<T>(envelope: Envelope<unknown>, check: (value: unknown) => value is T): T {
  if (!check(envelope.data)) throw new UnreadableAnswer();
  return envelope.data;
}

/** The service's clock minus the local clock, or null when the answer carries no readable time. */
export function clockOffsetFrom(envelope: Envelope<unknown>, localNowMs: number): number | null {
  const serverTime = envelope.meta?.serverTime;
  const parsed = typeof serverTime === "string" ? Date.parse(serverTime) : Number.NaN;
  return Number.isNaN(parsed) ? null : parsed - localNowMs;
}

