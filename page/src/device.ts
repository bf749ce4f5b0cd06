import { DEVICE_ID_KEY, WORKSPACE_ID_KEY } from "./config";

/** The web view's local storage, or null where the page may not use it (access itself can throw). */
export function pageStorage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

/**
 * The device identifier: made once, kept in local storage across restarts. When the storage
 * cannot be read or written, an identifier kept in memory serves for this run.
 */
export function loadDeviceId(storage: Storage | null = pageStorage()): string {
  try {
    const stored = storage?.getItem(DEVICE_ID_KEY);
    if (stored) return stored;
  } catch {
    // Unreadable storage: fall through to a new identifier.
  }
  const created = crypto.randomUUID();
  try {
    storage?.setItem(DEVICE_ID_KEY, created);
  } catch {
    // Not remembered; this run still has an identifier.
  }
  return created;
}

/** The workspace that was loaded last, if any. */
export function loadRememberedWorkspaceId(storage: Storage | null): string | null {
  try {
    return storage?.getItem(WORKSPACE_ID_KEY) || null;
  } catch {
    return null;
  }
}

export function rememberWorkspaceId(workspaceId: string, storage: Storage | null): void {
  try {
    storage?.setItem(WORKSPACE_ID_KEY, workspaceId);
  } catch {
    // Only the choice at the next start is lost.
  }
}
