import { defineConfig } from "vitest/config";
import preact from "@preact/preset-vite";
import { LOCAL_DEFAULTS } from "./build-constants";

export default defineConfig({
  plugins: [preact({ devToolsEnabled: false, prefreshEnabled: false })],
  define: Object.fromEntries(
    Object.entries({ ...LOCAL_DEFAULTS, VITE_PLATFORM: process.env.VITE_PLATFORM || "linux" }).map(([key, value]) => [`import.meta.env.${key}`, JSON.stringify(value)]),
  ),
  test: {
    environment: "happy-dom",
    include: ["tests/unit/**/*.test.{ts,tsx}"],
    restoreMocks: true,
  },
});
