// Figures of the built page: script and style sizes (raw and gzip) and the time from
// navigation to the sign-in screen in Chromium. Run: npm run bench
import fs from "node:fs";
import path from "node:path";
import { gzipSync } from "node:zlib";
import { markSignInShown, standInHost, startEnvironment } from "./harness.mjs";

const RUNS = 9;
const env = await startEnvironment();
try {
  for (const name of fs.readdirSync(path.join(env.outDir, "assets")).sort()) {
    const bytes = fs.readFileSync(path.join(env.outDir, "assets", name));
    const kind = name.replace(/-[0-9a-f]{8}/, "");
    console.log(`${kind}: ${bytes.length} bytes raw, ${gzipSync(bytes, { level: 9 }).length} bytes gzip`);
  }
  const times = [];
  for (let run = 0; run < RUNS; run++) {
    const context = await env.browser.newContext({ viewport: { width: 430, height: 720 }, ignoreHTTPSErrors: true });
    const page = await context.newPage();
    await page.addInitScript(markSignInShown);
    await page.addInitScript(standInHost, { token: null });
    await page.goto(`${env.web.origin}/`);
    await page.locator(".login-shell").waitFor();
    times.push(await page.evaluate(() => window.__signInShownAt));
    await context.close();
  }
  times.sort((a, b) => a - b);
  const ms = (t) => t.toFixed(0);
  console.log(
    `navigation to sign-in screen (Chromium, fresh context, ${RUNS} runs): median ${ms(times[RUNS >> 1])} ms, ` +
      `min ${ms(times[0])} ms, max ${ms(times[RUNS - 1])} ms`,
  );
} finally {
  await env.stop();
}
