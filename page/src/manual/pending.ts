// Operation identifiers of manual entries whose outcome is not known yet, kept in local storage
// so that a retry, even after a restart, carries the same identifier.
import { entryKey, type EntryKeyFields } from "./entryKey";

export const PENDING_ENTRIES_KEY = "hourglade.desktop.pending-manual-entry";
const ENTRY_KEY_PATTERN = /^[0-9a-f]{64}$/;

/** The stored map of entry keys to identifiers; anything unreadable or malformed reads as empty. */
export function readPendingEntries(storage: Storage | null): Record<string, string> {
  let parsed: unknown;
  try {
    const text = storage?.getItem(PENDING_ENTRIES_KEY);
    if (!text) return {};
    parsed = JSON.parse(text);
  } catch {
    return {};
  }
  if (parsed === null || typeof parsed !== "object" || Array.isArray(parsed)) return {};
  const pending: Record<string, string> = {};
  for (const [key, value] of Object.entries(parsed)) {
    if (ENTRY_KEY_PATTERN.test(key) && typeof value === "string") pending[key] = value;
  }
  return pending;
}

function writePendingEntries(storage: Storage | null, pending: Record<string, string>): void {
  try {
    if (Object.keys(pending).length === 0) storage?.removeItem(PENDING_ENTRIES_KEY);
    else storage?.setItem(PENDING_ENTRIES_KEY, JSON.stringify(pending));
  } catch {
    // Not remembered: a retry after this would get a new identifier.
  }
}

/** The entry's identifier, made and stored on its first submission. Fails when no digest can be made. */
export async function pendingEntryOperationId(storage: Storage | null, fields: EntryKeyFields): Promise<string> {
  const key = await entryKey(fields);
  const pending = readPendingEntries(storage);
  const known = pending[key];
  if (known) return known;
  const created = crypto.randomUUID();
  writePendingEntries(storage, { ...pending, [key]: created });
  return created;
}

export function forgetPendingEntry(storage: Storage | null, operationId: string): void {
  const pending = readPendingEntries(storage);
  const key = Object.keys(pending).find((candidate) => pending[candidate] === operationId);
  if (key === undefined) return;
  delete pending[key];
  writePendingEntries(storage, pending);
}
