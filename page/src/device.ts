import { DEVICE_ID_KEY, WORKSPACE_ID_KEY } from "./config";

/** The device identifier: made once, kept in local storage across restarts. */
export function loadDeviceId(storage: Storage = window.localStorage): string {
  const stored = storage.getItem(DEVICE_ID_KEY);
  if (stored) return stored;
  const created = crypto.randomUUID();
  storage.setItem(DEVICE_ID_KEY, created);
  return created;
}

/** The workspace that was loaded last, if any. */
export function loadRememberedWorkspaceId(storage: Storage = window.localStorage): string | null {
  return storage.getItem(WORKSPACE_ID_KEY) || null;
}

export function rememberWorkspaceId(workspaceId: string, storage: Storage = window.localStorage): void {
  storage.setItem(WORKSPACE_ID_KEY, workspaceId);
}
