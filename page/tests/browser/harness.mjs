// Starts what the browser tests need: the local reference service on a free loopback port, a
// build of the page pointed at it, a static server for that build on 127.0.0.1 (with the
// app's content-security policy, so an inline script would be refused), and Debian's Chromium.
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const pageDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const repoDir = path.resolve(pageDir, "..");

export const CHROMIUM = process.env.HOURGLADE_CHROMIUM || "/usr/bin/chromium";
export const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
];
export const DEMO_EMAIL = "demo@hourglade.test";

/** The newest local reference service binary under ../build*, or the one named by the environment. */
export function findLocalService() {
  if (process.env.HOURGLADE_LOCALSERVICE) return process.env.HOURGLADE_LOCALSERVICE;
  const candidates = fs
    .readdirSync(repoDir)
    .filter((name) => name.startsWith("build"))
    .map((name) => path.join(repoDir, name, "localservice", "hourglade-localservice"))
    .filter((file) => fs.existsSync(file))
    .sort((a, b) => fs.statSync(b).mtimeMs - fs.statSync(a).mtimeMs);
  return candidates[0] ?? null;
}

/** A plain HTTP server for the built page; unknown paths answer the document, like the host. */
export async function startStaticServer() {
  let root = null;
  let policy = "default-src 'self'";
  const types = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css", ".woff2": "font/woff2" };
  const server = http.createServer((req, res) => {
    const urlPath = decodeURIComponent(new URL(req.url, "http://127.0.0.1").pathname);
    let file = path.join(root, path.normalize(urlPath === "/" ? "/index.html" : urlPath));
    if (!file.startsWith(root) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      file = path.join(root, "index.html");
    }
    const headers = { "Content-Type": types[path.extname(file)] ?? "application/octet-stream" };
    if (file.endsWith(".html")) headers["Content-Security-Policy"] = policy;
    res.writeHead(200, headers);
    fs.createReadStream(file).pipe(res);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    serve(dir, connectSources) {
      root = dir;
      policy = [
        "default-src 'self'",
        `connect-src 'self' ${connectSources.join(" ")}`,
        "img-src 'self' data:",
        "style-src 'self' 'unsafe-inline'",
        "font-src 'self' data:",
      ].join("; ");
    },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

/** Starts the local reference service with fresh demo data; resolves once it listens. */
export async function startLocalService(binary, pageOrigin) {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), "hourglade-page-test-"));
  const password = randomBytes(12).toString("base64url");
  const publicKey = `test-${randomBytes(16).toString("base64url")}`;
  const child = spawn(
    binary,
    [
      "--port", "0", "--data-dir", dataDir, "--fresh", "--demo-password", password,
      "--public-key", publicKey, "--allow-origin", pageOrigin,
    ],
    { stdio: ["ignore", "pipe", "pipe"] },
  );
  let stderr = "";
  child.stderr.on("data", (chunk) => (stderr += chunk));
  const origin = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`local service did not start: ${stderr}`)), 20_000);
    let out = "";
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const match = /listening on (https:\/\/localhost:\d+)/.exec(out);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    });
    child.on("exit", (code) => reject(new Error(`local service exited with ${code}: ${stderr}`)));
  });
  const ca = fs.readFileSync(path.join(dataDir, "ca.pem"));
  return {
    origin,
    password,
    publicKey,
    ca,
    async stop() {
      child.kill("SIGTERM");
      await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once("exit", resolve)));
      fs.rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

/** Builds the page for a given service origin into a temporary directory. */
export async function buildPage(serviceOrigin, publicKey) {
  const outDir = fs.mkdtempSync(path.join(os.tmpdir(), "hourglade-page-dist-"));
  Object.assign(process.env, {
    VITE_API_ORIGIN: serviceOrigin,
    VITE_AUTH_URL: serviceOrigin,
    VITE_AUTH_PUBLIC_KEY: publicKey,
    VITE_PRIVACY_URL: `${serviceOrigin}/privacy`,
    VITE_TERMS_URL: `${serviceOrigin}/terms`,
    VITE_SUPPORT_URL: `${serviceOrigin}/support`,
    HOURGLADE_PAGE_OUT_DIR: outDir,
  });
  const { build } = await import("vite");
  await build({ configFile: path.join(pageDir, "vite.config.ts"), logLevel: "warn" });
  return outDir;
}

/** An HTTPS request to the local service, trusting only its own CA. */
export function serviceRequest(service, method, urlPath, { headers = {}, body } = {}) {
  // A body goes with its length, as every client of the service sends it (it refuses chunked bodies).
  const sent = body === undefined ? headers : { ...headers, "Content-Length": Buffer.byteLength(body) };
  return new Promise((resolve, reject) => {
    const req = https.request(
      new URL(urlPath, service.origin),
      { method, headers: sent, ca: service.ca },
      (res) => {
        let text = "";
        res.on("data", (chunk) => (text += chunk));
        res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, text }));
      },
    );
    req.on("error", reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

/**
 * Installed into every page before its scripts run: a stand-in for the host's bridge object
 * that records commands, answers them from `init`, and lets the test emit host events.
 */
export function standInHost(init) {
  const log = [];
  const listeners = new Map();
  let nextId = 1;
  const state = {
    token: init.token ?? null,
    launchUrls: init.launchUrls ?? null,
    switches: { startAtLogin: false, remindToTrack: true },
  };
  window.__hostLog = log;
  window.__hostState = state;
  window.__hostEmit = (event, payload) => {
    for (const [id, handler] of listeners.get(event) ?? []) handler({ event, id, payload });
  };
  const invoke = async (command, args = {}) => {
    log.push({ command, args });
    switch (command) {
      case "load_refresh_token":
        return state.token;
      case "save_refresh_token":
        state.token = args.refreshToken;
        return null;
      case "delete_refresh_token":
        state.token = null;
        return null;
      case "focus_main_window":
      case "configure_runtime":
      case "opener.open_url":
        return null;
      case "deep_link.get_current":
        return state.launchUrls;
      case "get_daily_switches":
        return { ...state.switches };
      case "set_daily_switch":
        state.switches[args.id === "start-at-login" ? "startAtLogin" : "remindToTrack"] = args.on;
        return { ...state.switches };
      default:
        throw new Error(`Unknown command ${command}`);
    }
  };
  const listen = async (event, handler) => {
    const id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return () => listeners.get(event)?.delete(id);
  };
  window.__HOURGLADE__ = { invoke, listen };
}

/** Records when the sign-in screen first appears, in the page's own clock. */
export function markSignInShown() {
  new MutationObserver((_records, observer) => {
    if (document.querySelector(".login-shell")) {
      window.__signInShownAt = performance.now();
      observer.disconnect();
    }
  }).observe(document, { childList: true, subtree: true });
}

/** Everything the browser runs need, started in order; `stop` ends it all again. */
export async function startEnvironment() {
  const binary = findLocalService();
  if (!binary) {
    throw new Error(
      "Browser tests need the local reference service: build it first (cmake --build <dir> --target hourglade-localservice) or set HOURGLADE_LOCALSERVICE.",
    );
  }
  const { chromium } = await import("playwright-core");
  const env = {};
  try {
    env.web = await startStaticServer();
    env.service = await startLocalService(binary, env.web.origin);
    env.outDir = await buildPage(env.service.origin, env.service.publicKey);
    env.web.serve(env.outDir, [env.service.origin]);
    env.browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS, headless: true });
  } catch (error) {
    await stopEnvironment(env);
    throw error;
  }
  return { ...env, stop: () => stopEnvironment(env) };
}

async function stopEnvironment(env) {
  await env.browser?.close();
  await env.service?.stop();
  await env.web?.close();
  if (env.outDir) fs.rmSync(env.outDir, { recursive: true, force: true });
}
