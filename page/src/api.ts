import { API_ORIGIN, APP_VERSION, ENTRIES_PAGE_SIZE, REQUEST_TIMEOUT_MS } from "./config";
import { isEntry, UnreadableAnswer, type Entry } from "./records";

export type { Entry };

export type Problem = Record<string, unknown>;

const DEFAULT_API_MESSAGE = "The request could not be completed.";
export const REPEATED_CURSOR_MESSAGE = "Hourglade returned a repeated entries cursor.";

/** A service answer outside 200 to 299. */
export class ApiError extends Error {
  readonly status: number;
  readonly code: string;
  readonly problem: Problem;

  constructor(status: number, problem: Problem) {
    super(typeof problem.detail === "string" ? problem.detail : DEFAULT_API_MESSAGE);
    this.name = "ApiError";
    this.status = status;
    this.code = typeof problem.code === "string" ? problem.code : "unknown_error";
    this.problem = problem;
  }
}

export interface ApiRequestOptions {
  token: string;
  method?: string;
  body?: unknown;
  deviceId?: string;
}

// An answer that is not a JSON object (an HTML error page, an empty body, a bare `null`)
// counts as an empty object, so callers reading `data` or `code` never trip over it.
function parseBody(text: string): Problem {
  try {
    const parsed: unknown = JSON.parse(text);
    return parsed !== null && typeof parsed === "object" ? (parsed as Problem) : {};
  } catch {
    return {};
  }
}

/** Sends one service request and gives the parsed body of a 2xx answer. */
export async function apiRequest<T = Problem>(path: string, options: ApiRequestOptions): Promise<T> {
  const headers: Record<string, string> = { Authorization: `Bearer ${options.token}` };
  const hasBody = options.body !== undefined;
  if (hasBody) headers["Content-Type"] = "application/json";
  if (options.deviceId !== undefined) headers["X-Hourglade-Device-Id"] = options.deviceId;
  headers["X-Hourglade-App-Version"] = APP_VERSION;

  const response = await fetchWithTimeLimit(`${API_ORIGIN}${path}`, {
    method: options.method ?? "GET",
    headers,
    body: hasBody ? JSON.stringify(options.body) : undefined,
  });
  const body = parseBody(await response.text());
  if (response.status < 200 || response.status > 299) throw new ApiError(response.status, body);
  return body as T;
}

// Statuses whose answer has no body; a Response made for them must not be given one.
const BODILESS_STATUSES = new Set([204, 205, 304]);

/**
 * `fetch` with the page's request time-out over the whole exchange, reading of the answer
 * included: the answer comes back with its body already read, and a request that has not
 * finished after 15 s is aborted (the platform's abort error). The auth client sends its
 * requests through it too, so that no request the page waits on can hang for ever.
 */
export async function fetchWithTimeLimit(input: RequestInfo | URL, init: RequestInit = {}): Promise<Response> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), REQUEST_TIMEOUT_MS);
  const callerSignal = init.signal;
  const passAbort = () => controller.abort();
  if (callerSignal?.aborted) controller.abort();
  callerSignal?.addEventListener("abort", passAbort, { once: true });
  try {
    const response = await fetch(input, { ...init, signal: controller.signal });
    const text = await response.text();
    return new Response(BODILESS_STATUSES.has(response.status) ? null : text, {
      status: response.status,
      statusText: response.statusText,
      headers: response.headers,
    });
  } finally {
    clearTimeout(timer);
    callerSignal?.removeEventListener("abort", passAbort);
  }
}

interface EntriesPage {
  data?: { entries?: unknown; nextCursor?: unknown };
}

/** All completed entries of one day of one workspace, across pages, in the service's order. */
export async function fetchDayEntries(
  token: string,
  workspaceId: string,
  dayKey: string,
  timeZone: string,
): Promise<Entry[]> {
  const entries: Entry[] = [];
  const seen = new Set<string>();
  let cursor: string | null = null;
  for (;;) {
    let path =
      `/api/v1/workspaces/${workspaceId}/entries?from=${dayKey}&to=${dayKey}` +
      `&timezone=${encodeURIComponent(timeZone)}&limit=${ENTRIES_PAGE_SIZE}`;
    if (cursor) path += `&cursor=${encodeURIComponent(cursor)}`;
    const page: EntriesPage = await apiRequest<EntriesPage>(path, { token });
    // A page without its list (an HTML page or an empty body from something in between counts
    // as an empty object) is no empty day: the load fails and what is shown stays.
    const pageEntries = page.data?.entries;
    if (!Array.isArray(pageEntries)) throw new UnreadableAnswer();
    entries.push(...pageEntries.filter(isEntry));
    const next = page.data?.nextCursor;
    if (typeof next !== "string" || next === "") return entries;
    if (seen.has(next)) throw new Error(REPEATED_CURSOR_MESSAGE);
    seen.add(next);
    cursor = next;
  }
}
