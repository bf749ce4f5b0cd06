// Stands in, at build time, for the auth client's admin API. Of that API the client itself uses
// one call, the sign-out that ends the session on the auth service; the rest needs the
// service's secret key and has no place in a desktop app. The sign-out goes through the auth
// client's own request helper, so it is sent and read exactly as the library sends and reads it.
import { isAuthError } from "@supabase/auth-js/dist/module/lib/errors";
import { _request } from "@supabase/auth-js/dist/module/lib/fetch";
import { resolveFetch } from "@supabase/auth-js/dist/module/lib/helpers";

type Fetch = typeof fetch;
const SIGN_OUT_SCOPES = ["global", "local", "others"] as const;
type SignOutScope = (typeof SIGN_OUT_SCOPES)[number];

export default class SignOutAdminApi {
  url: string;
  headers: Record<string, string>;
  fetch: Fetch;

  constructor({ url = "", headers = {}, fetch }: { url?: string; headers?: Record<string, string>; fetch?: Fetch }) {
    this.url = url;
    this.headers = headers;
    this.fetch = resolveFetch(fetch);
  }

  async signOut(jwt: string, scope: SignOutScope = "global"): Promise<{ data: null; error: unknown }> {
    if (!SIGN_OUT_SCOPES.includes(scope)) throw new Error(`Sign-out scope must be one of ${SIGN_OUT_SCOPES.join(", ")}`);
    try {
      await _request(this.fetch, "POST", `${this.url}/logout?scope=${scope}`, {
        headers: this.headers,
        jwt,
        noResolveJson: true,
      });
      return { data: null, error: null };
    } catch (error) {
      if (isAuthError(error)) return { data: null, error };
      throw error;
    }
  }
}
