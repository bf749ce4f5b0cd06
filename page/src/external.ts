import { hasHost, openUrlWithHost } from "./host";

/** Opens an outside page: through the host's opener in the app, else in a new browser window. */
export async function openExternal(url: string): Promise<void> {
  if (hasHost) {
    await openUrlWithHost(url);
    return;
  }
  window.open(url, "_blank", "noopener,noreferrer");
}
