import { AuthClient } from "@supabase/auth-js";
import { fetchWithTimeLimit } from "../api";
import { AUTH_PUBLIC_KEY, AUTH_STORAGE_KEY, AUTH_URL } from "../config";
import { MemoryStorage } from "./storage";

export const authStorage = new MemoryStorage();

/**
 * The one auth client of the page: PKCE, session kept in memory only. Its requests have the
 * service requests' time limit; the client has none of its own, and a sign-in, a code exchange
 * or a sign-out over a connection that went stale would otherwise never end.
 */
export function createAuthClient(storage: MemoryStorage = authStorage): InstanceType<typeof AuthClient> {
  return new AuthClient({
    url: `${AUTH_URL.replace(/\/$/, "")}/auth/v1`,
    headers: { apikey: AUTH_PUBLIC_KEY, Authorization: `Bearer ${AUTH_PUBLIC_KEY}` },
    storageKey: AUTH_STORAGE_KEY,
    storage,
    persistSession: true,
    autoRefreshToken: true,
    detectSessionInUrl: false,
    flowType: "pkce",
    fetch: fetchWithTimeLimit,
  });
}
