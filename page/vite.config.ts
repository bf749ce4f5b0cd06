import { defineConfig } from "vite";
import preact from "@preact/preset-vite";
import { trimAuthClient } from "./auth-trim";
import { buildConstants, buildPlatform } from "./build-constants";

// The page is embedded into the host from ../dist, which must hold exactly the document,
// one script, one style sheet, the two fonts and their licence texts under fixed names. The browser tests build
// into a temporary directory instead (HOURGLADE_PAGE_OUT_DIR) so they never replace the
// files the host embeds.
export default defineConfig(({ command }) => {
  const constants = { ...buildConstants(process.env, command === "build"), VITE_PLATFORM: buildPlatform(process.env) };
  return {
    root: __dirname,
    publicDir: false,
    plugins: [trimAuthClient(), preact({ devToolsEnabled: false, prefreshEnabled: command === "serve" })],
    define: Object.fromEntries(
      Object.entries(constants).map(([key, value]) => [`import.meta.env.${key}`, JSON.stringify(value)]),
    ),
    server: { port: 1420, strictPort: true, host: "localhost" },
    build: {
      outDir: process.env.HOURGLADE_PAGE_OUT_DIR || "../dist",
      emptyOutDir: true,
      target: "es2022",
      minify: "terser",
      terserOptions: { compress: { passes: 2 }, format: { comments: false } },
      sourcemap: false,
      cssCodeSplit: false,
      assetsInlineLimit: 0,
      // The document runs under a policy that forbids inline script: no preload polyfill.
      modulePreload: { polyfill: false },
      rollupOptions: {
        output: {
          entryFileNames: "assets/index-[hash].js",
          chunkFileNames: "assets/index-[hash].js",
          inlineDynamicImports: true,
          hashCharacters: "hex",
          assetFileNames: (asset) => {
            const name = asset.names?.[0] ?? asset.name ?? "";
            if (name.endsWith(".woff2") || name.endsWith(".txt")) return "fonts/[name][extname]";
            return "assets/index-[hash][extname]";
          },
        },
      },
    },
  };
});
