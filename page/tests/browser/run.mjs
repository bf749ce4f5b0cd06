// Browser tests of the built page in Debian's Chromium, with a stand-in host bridge and the
// local reference service as the auth peer. Run: node tests/browser/run.mjs
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";
import { DEMO_EMAIL, markSignInShown, serviceRequest, standInHost, startEnvironment } from "./harness.mjs";
import { defineMainScreenTests } from "./main-screen.mjs";

const pageDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const shotsDir = path.join(pageDir, "test-results", "screenshots");
const axeSource = fs.readFileSync(path.join(pageDir, "node_modules/axe-core/axe.min.js"), "utf8");
const CALLBACK = "com.hourglade.desktop://auth/callback";

let env;
let web;
let service;
let browser;

before(async () => {
  env = await startEnvironment();
  ({ web, service, browser } = env);
  fs.mkdirSync(shotsDir, { recursive: true });
});

after(async () => {
  await env?.stop();
});

/**
 * A fresh browser context showing the page. `host` is the stand-in bridge's starting state, or
 * null for a plain browser. Page errors and refused scripts fail the test at `done()`.
 */
async function openPage({
  host = { token: null },
  colorScheme = "light",
  contrast = "no-preference",
  reducedMotion = "no-preference",
  width = 430,
  height = 720,
  beforeGoto = async () => undefined,
  allowConsole = null,
} = {}) {
  const context = await browser.newContext({
    viewport: { width, height },
    colorScheme,
    contrast,
    reducedMotion,
    // The local service's certificate comes from its own CA; this is loopback only.
    ignoreHTTPSErrors: true,
  });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("console", (message) => {
    // Failed requests are expected outcomes here (a wrong password, a dead token); anything
    // else on the console, such as a refused script, is a fault.
    const text = message.text();
    if (message.type() === "error" && !text.startsWith("Failed to load resource") && !allowConsole?.test(text)) {
      problems.push(`console error: ${text}`);
    }
  });
  await page.addInitScript(markSignInShown);
  if (host) await page.addInitScript(standInHost, host);
  await beforeGoto(page);
  await page.goto(`${web.origin}/`);
  return {
    page,
    hostLog: () => page.evaluate(() => window.__hostLog.map((entry) => ({ ...entry }))),
    commands: async () => (await page.evaluate(() => window.__hostLog.map((entry) => entry.command))),
    async done() {
      await context.close();
      assert.deepEqual(problems, []);
    },
  };
}

async function signInWithPassword(page, password) {
  await page.getByLabel("Email").fill(DEMO_EMAIL);
  await page.getByLabel("Password").fill(password);
  await page.getByRole("button", { name: "Sign in", exact: true }).click();
}

/** A refresh token of the demo user straight from the auth service. */
async function demoRefreshToken() {
  const answer = await serviceRequest(service, "POST", "/auth/v1/token?grant_type=password", {
    headers: { apikey: service.publicKey, "Content-Type": "application/json" },
    body: JSON.stringify({ email: DEMO_EMAIL, password: service.password }),
  });
  assert.equal(answer.status, 200);
  return JSON.parse(answer.text).refresh_token;
}

/** What the system browser does with the authorize URL: the demo user continues. */
async function continueAsDemoUser(authorizeUrl, action = "continue") {
  const url = new URL(authorizeUrl);
  const pageAnswer = await serviceRequest(service, "GET", url.pathname + url.search);
  assert.equal(pageAnswer.status, 200, "the service accepts the authorize URL");
  const form = new URLSearchParams({
    redirect_to: url.searchParams.get("redirect_to"),
    code_challenge: url.searchParams.get("code_challenge"),
    action,
  });
  const answer = await serviceRequest(service, "POST", "/auth/v1/authorize/continue", {
    headers: { "Content-Type": "application/x-www-form-urlencoded" },
    body: form.toString(),
  });
  assert.equal(answer.status, 303);
  return answer.headers.location;
}

async function savedTokens(session) {
  return (await session.hostLog())
    .filter((entry) => entry.command === "save_refresh_token")
    .map((entry) => entry.args.refreshToken);
}

describe("sign-in in Chromium", () => {
  it("signs in with e-mail and password and hands the refresh token to the host", async () => {
    const session = await openPage();
    const { page } = session;
    await page.locator(".login-shell").waitFor();
    // This build is worded for Linux: the login is kept in the system keyring.
    assert.equal(
      await page.locator(".login-note").textContent(),
      "Use the same account as the Hourglade web app. Your refresh token stays in your system keyring.",
    );
    assert.match(await page.locator(".login-data-note").textContent(), /While a timer started on this computer runs,/);
    await signInWithPassword(page, service.password);
    await page.locator(".app-shell").waitFor();
    assert.equal(
      await page.locator(".app-footer > span").textContent(),
      "Desktop capture uses your system keyring for your refresh token.",
    );
    const tokens = await savedTokens(session);
    assert.equal(tokens.length, 1);
    assert.ok(typeof tokens[0] === "string" && tokens[0].length > 10);
    // Nothing of the login is kept in the page's storage. The chosen workspace is remembered
    // once the workspaces have loaded, which may come after the start button shows.
    await page.locator(".start-button").waitFor();
    await page.waitForFunction(() => localStorage.getItem("hourglade.workspace-id") !== null);
    const stored = await page.evaluate(() => ({
      local: Object.keys(localStorage).sort(),
      values: Object.values(localStorage),
      session: Object.keys(sessionStorage),
      cookies: document.cookie,
    }));
    assert.deepEqual(
      { ...stored, values: undefined },
      { local: ["hourglade.device-id", "hourglade.workspace-id"], values: undefined, session: [], cookies: "" },
    );
    assert.ok(stored.values.every((value) => !value.includes(tokens[0]) && value.length < 64), "no token in storage");
    await session.done();
  });

  it("shows the service's message for a wrong password and keeps the fields", async () => {
    const session = await openPage();
    const { page } = session;
    await signInWithPassword(page, "not-the-password");
    await assert.doesNotReject(page.locator(".form-error", { hasText: "Invalid login credentials" }).waitFor());
    assert.equal(await page.getByLabel("Email").inputValue(), DEMO_EMAIL);
    assert.equal(await page.getByLabel("Password").inputValue(), "not-the-password");
    assert.ok(!(await session.commands()).includes("save_refresh_token"));
    await session.done();
  });

  it("the form's required check stops a submission with an empty field", async () => {
    const session = await openPage();
    const { page } = session;
    const tokenRequests = [];
    page.on("request", (request) => {
      if (request.url().includes("/auth/v1/token")) tokenRequests.push(request.url());
    });
    await page.getByLabel("Email").fill(DEMO_EMAIL);
    await page.getByRole("button", { name: "Sign in", exact: true }).click();
    await page.waitForTimeout(300);
    assert.equal(await page.getByRole("button", { name: "Sign in", exact: true }).textContent(), "Sign in");
    assert.equal(await page.getByLabel("Password").evaluate((input) => input.validity.valueMissing), true);
    assert.deepEqual(tokenRequests, []);
    await session.done();
  });

  it("starts Google sign-in through the host opener and completes it from the callback deep link", async () => {
    const session = await openPage();
    const { page } = session;
    await page.getByRole("button", { name: "Continue with Google" }).click();
    await page.waitForFunction(() => window.__hostLog.some((entry) => entry.command === "opener.open_url"));
    const opened = (await session.hostLog()).find((entry) => entry.command === "opener.open_url").args.url;
    const authorize = new URL(opened);
    assert.equal(authorize.origin, service.origin);
    assert.equal(authorize.pathname, "/auth/v1/authorize");
    assert.equal(authorize.searchParams.get("provider"), "google");
    assert.equal(authorize.searchParams.get("redirect_to"), CALLBACK);
    assert.equal(authorize.searchParams.get("code_challenge_method"), "s256");
    assert.equal(await page.getByRole("button", { name: "Continue with Google" }).isEnabled(), true);

    const callback = await continueAsDemoUser(opened);
    assert.ok(callback.startsWith(`${CALLBACK}?code=`));
    await page.evaluate((url) => window.__hostEmit("deep-link://new-url", [url]), callback);
    await page.locator(".app-shell").waitFor();
    const commands = await session.commands();
    assert.ok(commands.includes("focus_main_window"));
    assert.equal((await savedTokens(session)).length, 1);
    // The same callback delivered again is not exchanged a second time.
    await page.evaluate((url) => window.__hostEmit("deep-link://new-url", [url]), callback);
    await page.waitForTimeout(300);
    assert.equal((await savedTokens(session)).length, 1);
    await session.done();
  });

  it("shows the cancel message when the user cancels in the browser", async () => {
    const session = await openPage();
    const { page } = session;
    await page.getByRole("button", { name: "Continue with Google" }).click();
    await page.waitForFunction(() => window.__hostLog.some((entry) => entry.command === "opener.open_url"));
    const opened = (await session.hostLog()).find((entry) => entry.command === "opener.open_url").args.url;
    const callback = await continueAsDemoUser(opened, "cancel");
    await page.evaluate((url) => window.__hostEmit("deep-link://new-url", [url]), callback);
    await page.locator(".form-error", { hasText: "Google sign-in was cancelled." }).waitFor();
    await session.done();
  });

  it("restores the login from a saved token and saves the rotated one", async () => {
    const saved = await demoRefreshToken();
    const session = await openPage({ host: { token: saved } });
    await session.page.locator(".app-shell").waitFor();
    const tokens = await savedTokens(session);
    assert.equal(tokens.length, 1);
    // Compared without printing: tokens never go to the test output.
    assert.ok(typeof tokens[0] === "string" && tokens[0] !== saved, "the host received the rotated token");
    await session.done();
  });

  for (const [name, token] of [
    ["an unknown saved token", "not-a-real-refresh-token"],
    ["an already used saved token", "used"],
  ]) {
    it(`deletes ${name} and shows the sign-in screen without a message`, async () => {
      let value = token;
      if (token === "used") {
        value = await demoRefreshToken();
        const first = await serviceRequest(service, "POST", "/auth/v1/token?grant_type=refresh_token", {
          headers: { apikey: service.publicKey, "Content-Type": "application/json" },
          body: JSON.stringify({ refresh_token: value }),
        });
        assert.equal(first.status, 200);
      }
      const session = await openPage({ host: { token: value } });
      await session.page.locator(".login-shell").waitFor();
      await session.page.waitForFunction(() => window.__hostLog.some((e) => e.command === "delete_refresh_token"));
      assert.equal(await session.page.locator(".form-error").count(), 0);
      await session.done();
    });
  }

  it("a restore without a connection keeps the saved token and shows the connection message", async () => {
    const saved = await demoRefreshToken();
    const started = Date.now();
    const session = await openPage({
      host: { token: saved },
      beforeGoto: (page) => page.route("**/auth/v1/token**", (route) => route.abort("connectionrefused")),
      // The auth client reports each failed attempt of its retries on the console.
      allowConsole: /^TypeError: Failed to fetch/,
    });
    const message = "Hourglade couldn't restore your saved login. Check your connection and try again.";
    await session.page.locator(".form-error", { hasText: message }).waitFor({ timeout: 60_000 });
    console.log(`figure: restore without a connection gave up after ${Date.now() - started} ms`);
    assert.ok(!(await session.commands()).includes("delete_refresh_token"));
    const kept = await session.page.evaluate(() => window.__hostState.token);
    assert.ok(kept === saved, "the saved token stays for the next start");
    await session.done();
  });

  it("a launch by a callback without a pending start shows the expired message and does not restore", async () => {
    const saved = await demoRefreshToken();
    const session = await openPage({ host: { token: saved, launchUrls: [`${CALLBACK}?code=stale`] } });
    await session.page
      .locator(".form-error", { hasText: "This Google sign-in request has expired. Please start again." })
      .waitFor();
    assert.ok(!(await session.commands()).includes("load_refresh_token"));
    await session.done();
  });

  it("without the host shows sign-in at once and Google start fails with its message", async () => {
    const session = await openPage({ host: null });
    const { page } = session;
    await page.locator(".login-shell").waitFor();
    await page.getByRole("button", { name: "Continue with Google" }).click();
    await page.locator(".form-error", { hasText: "Google sign-in could not start. Please try again." }).waitFor();
    await session.done();
  });
});

describe("look and accessibility", () => {
  for (const colorScheme of ["light", "dark"]) {
    for (const [width, height] of [
      [430, 720],
      [380, 720],
    ]) {
      it(`sign-in screen, ${colorScheme}, ${width}×${height}: screenshot and no axe violations`, async () => {
        const session = await openPage({ colorScheme, width, height });
        const { page } = session;
        await page.locator(".login-shell").waitFor();
        await page.evaluate(() => document.fonts.ready);
        await page.screenshot({ path: path.join(shotsDir, `signin-${colorScheme}-${width}.png`), fullPage: true });
        await page.evaluate(axeSource);
        const violations = await page.evaluate(async () => (await window.axe.run(document)).violations);
        assert.deepEqual(violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target).join(", ")}`), []);

        await page.getByRole("button", { name: "Font licenses" }).click();
        await page.getByRole("dialog", { name: "Open font licenses" }).waitFor();
        // The licence texts arrive when the dialog opens, the notices of both fonts.
        await page.locator(".license-dialog pre", { hasText: "SIL Open Font License, Version 1.1" }).nth(1).waitFor();
        assert.match(await page.locator(".license-dialog pre").first().textContent(), /Plus Jakarta Sans Project Authors/);
        await page.screenshot({ path: path.join(shotsDir, `licenses-${colorScheme}-${width}.png`) });
        const dialogViolations = await page.evaluate(async () => (await window.axe.run(document)).violations);
        assert.deepEqual(dialogViolations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target).join(", ")}`), []);
        await session.done();
      });
    }

    it(`start screen, ${colorScheme}: screenshot`, async () => {
      const session = await openPage({
        colorScheme,
        host: { token: "slow" },
        // The refresh never answers, so the start screen stays.
        beforeGoto: (page) => page.route("**/auth/v1/token**", () => undefined),
      });
      const { page } = session;
      await page.locator(".boot-shell").waitFor();
      assert.equal(await page.locator(".boot-shell").textContent(), "Restoring Hourglade…");
      await page.screenshot({ path: path.join(shotsDir, `start-${colorScheme}.png`) });
      await page.unrouteAll({ behavior: "ignoreErrors" });
      await session.done();
    });
  }
});

defineMainScreenTests({
  get service() {
    return service;
  },
  openPage,
  demoRefreshToken,
  shotsDir,
  axeSource,
});

describe("build output", () => {
  function listFiles(dir, prefix = "") {
    return fs.readdirSync(dir, { withFileTypes: true }).flatMap((entry) =>
      entry.isDirectory() ? listFiles(path.join(dir, entry.name), `${prefix}${entry.name}/`) : [`${prefix}${entry.name}`],
    );
  }

  it("holds exactly the document, one script, one style sheet, the two fonts and their licence texts", () => {
    const files = listFiles(env.outDir).sort();
    assert.equal(files.length, 7, files.join(", "));
    const [first, second, ...rest] = files;
    const [script, style] = first.endsWith(".js") ? [first, second] : [second, first];
    assert.match(script, /^assets\/index-[0-9a-f]{8}\.js$/);
    assert.match(style, /^assets\/index-[0-9a-f]{8}\.css$/);
    assert.deepEqual(rest, [
      "fonts/GeistMono-OFL.txt",
      "fonts/GeistMono.woff2",
      "fonts/PlusJakartaSans-OFL.txt",
      "fonts/PlusJakartaSans.woff2",
      "index.html",
    ]);
    const css = fs.readFileSync(path.join(env.outDir, style), "utf8");
    assert.ok(css.includes('url("/fonts/PlusJakartaSans.woff2")') || css.includes("url(/fonts/PlusJakartaSans.woff2)"));
  });

  it("the document has no inline script and refers to the hashed files", () => {
    const html = fs.readFileSync(path.join(env.outDir, "index.html"), "utf8");
    const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
    assert.equal(scripts.length, 1);
    assert.match(scripts[0][1], /^ type="module" crossorigin src="\/assets\/index-[0-9a-f]{8}\.js"$/);
    assert.equal(scripts[0][2], "");
    assert.match(html, /<link rel="stylesheet" crossorigin href="\/assets\/index-[0-9a-f]{8}\.css">/);
    assert.match(html, /<html lang="en">/);
    assert.match(html, /<meta charset="UTF-8" \/>/);
    assert.match(html, /<meta name="viewport" content="width=device-width, initial-scale=1.0" \/>/);
    assert.match(html, /<meta name="theme-color" media="\(prefers-color-scheme: light\)" content="#f7f7f9" \/>/);
    assert.match(html, /<meta name="theme-color" media="\(prefers-color-scheme: dark\)" content="#03090b" \/>/);
    assert.match(html, /<title>Hourglade<\/title>/);
    assert.match(html, /<body>\s*<div id="root"><\/div>\s*<\/body>/);
    assert.doesNotMatch(html, /modulepreload|<style|\son[a-z]+=/);
  });
});
