// Constants fixed at build time (see ../build-constants.ts for where the values come from).

function withoutTrailingSlash(origin: string): string {
  return origin.endsWith("/") ? origin.slice(0, -1) : origin;
}

export const API_ORIGIN = withoutTrailingSlash(import.meta.env.VITE_API_ORIGIN as string);
export const AUTH_URL = import.meta.env.VITE_AUTH_URL as string;
export const AUTH_PUBLIC_KEY = import.meta.env.VITE_AUTH_PUBLIC_KEY as string;
export const PRIVACY_URL = import.meta.env.VITE_PRIVACY_URL as string;
export const TERMS_URL = import.meta.env.VITE_TERMS_URL as string;
export const SUPPORT_URL = import.meta.env.VITE_SUPPORT_URL as string;

export const APP_VERSION = "0.1.0";
export const REQUEST_TIMEOUT_MS = 15_000;
export const ENTRIES_PAGE_SIZE = 200;
export const PLATFORM = "macos";

export const AUTH_CALLBACK_URL = "com.hourglade.desktop://auth/callback";
export const AUTH_STORAGE_KEY = "hourglade-desktop-auth";

export const DEVICE_ID_KEY = "hourglade.device-id";
export const WORKSPACE_ID_KEY = "hourglade.workspace-id";
