import path from "node:path";
import { defineConfig } from "vitest/config";
import preact from "@preact/preset-vite";
import { trimAuthClient } from "./auth-trim";
import { LOCAL_DEFAULTS } from "./build-constants";

export default defineConfig({
  // The auth client as the build bundles it (its ES modules, run through the build's plugins), so
  // that the tests use the trimmed client the page ships.
  resolve: {
    alias: [{ find: /^@supabase\/auth-js$/, replacement: path.resolve(__dirname, "node_modules/@supabase/auth-js/dist/module/index.js") }],
  },
  plugins: [trimAuthClient(), preact({ devToolsEnabled: false, prefreshEnabled: false })],
  define: Object.fromEntries(
    Object.entries({ ...LOCAL_DEFAULTS, VITE_PLATFORM: process.env.VITE_PLATFORM || "linux" }).map(([key, value]) => [`import.meta.env.${key}`, JSON.stringify(value)]),
  ),
  test: {
    environment: "happy-dom",
    include: ["tests/unit/**/*.test.{ts,tsx}"],
    restoreMocks: true,
    server: { deps: { inline: ["@supabase/auth-js"] } },
  },
});
