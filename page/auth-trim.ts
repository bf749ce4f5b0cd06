import path from "node:path";
import type { Plugin } from "vite";

// Parts of the auth client that this page never calls are replaced at build time, which keeps
// the script within its size budget: the passkey (WebAuthn) and Ethereum wallet sign-in
// modules by stubs that fail plainly, and the admin API by its one call the client makes, the
// sign-out. The auth client's version is pinned exactly, so the names the stand-ins provide stay
// the ones it imports. The unit tests run with the same stand-ins as the built page.
const STAND_INS: Record<string, string> = {
  "./lib/webauthn": "src/auth/unused.ts",
  "./lib/web3/ethereum": "src/auth/unused.ts",
  "./GoTrueAdminApi": "src/auth/signOutAdminApi.ts",
};

export function trimAuthClient(): Plugin {
  return {
    name: "trim-auth-client",
    enforce: "pre",
    resolveId(source, importer) {
      const standIn = STAND_INS[source];
      if (standIn && importer && importer.includes("@supabase/auth-js")) return path.resolve(__dirname, standIn);
      return null;
    },
  };
}
