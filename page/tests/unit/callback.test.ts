import { describe, expect, it } from "vitest";
import { isTrustedAuthorizeUrl, parseAuthCallback } from "../../src/auth/callback";

const CB = "com.hourglade.desktop://auth/callback";
const INVALID = { error: "Google returned an invalid sign-in response. Please try again." };
const CANCELLED = { error: "Google sign-in was cancelled." };
const NOT_COMPLETED = { error: "Google sign-in could not be completed. Please try again." };

describe("parseAuthCallback", () => {
  it.each([
    ["code in the query", `${CB}?code=X`, { code: "X" }],
    ["code in the fragment", `${CB}#code=X`, { code: "X" }],
    ["code kept untrimmed", `${CB}?code=%20X%20`, { code: " X " }],
    ["code percent-decoded", `${CB}?code=a%2Bb`, { code: "a+b" }],
    ["code with other parameters", `${CB}?state=s&code=X#foo=bar`, { code: "X" }],
    ["code in query and fragment", `${CB}?code=X#code=Y`, INVALID],
    ["two codes in the query", `${CB}?code=X&code=X`, INVALID],
    ["blank code", `${CB}?code=%20%20`, INVALID],
    ["empty code", `${CB}?code=`, INVALID],
    ["no code", CB, INVALID],
    ["bare fragment sign", `${CB}?code=X#`, { code: "X" }],
    ["access_denied beside a code", `${CB}?error=access_denied&code=X`, CANCELLED],
    ["access_denied in the fragment", `${CB}#error=access_denied`, CANCELLED],
    ["error_code access_denied", `${CB}?error_code=access_denied`, CANCELLED],
    ["other error", `${CB}?error=server_error&code=X`, NOT_COMPLETED],
    ["empty error with error_code beside it", `${CB}?error=&error_code=access_denied&code=X`, { code: "X" }],
    ["empty query error, fragment error", `${CB}?error=#error=access_denied`, CANCELLED],
    ["query error wins over fragment error", `${CB}?error=boom#error=access_denied`, NOT_COMPLETED],
  ])("%s", (_name, url, expected) => {
    expect(parseAuthCallback(url)).toEqual(expected);
  });

  it.each([
    ["another path", "com.hourglade.desktop://auth/other?code=X"],
    ["path with trailing slash", "com.hourglade.desktop://auth/callback/?code=X"],
    ["another host", "com.hourglade.desktop://login/callback?code=X"],
    ["another scheme", "https://auth/callback?code=X"],
    ["similar scheme", "com.hourglade.desktopx://auth/callback?code=X"],
    ["no URL at all", "not a url"],
    ["empty string", ""],
  ])("%s is not a callback", (_name, url) => {
    expect(parseAuthCallback(url)).toBeNull();
  });
});

describe("isTrustedAuthorizeUrl", () => {
  const project = "https://auth.example.test";
  const good = new URL(`${project}/auth/v1/authorize`);
  good.search = new URLSearchParams({
    provider: "google",
    redirect_to: CB,
    code_challenge: "abc",
    code_challenge_method: "s256",
  }).toString();

  function variant(change: (url: URL) => void): string {
    const url = new URL(good.toString());
    change(url);
    return url.toString();
  }

  it("accepts the auth client's authorize URL", () => {
    expect(isTrustedAuthorizeUrl(good.toString(), project)).toBe(true);
  });

  it.each([
    ["another origin", variant((u) => (u.host = "evil.example.test"))],
    ["another port", variant((u) => (u.port = "8443"))],
    ["plain http", good.toString().replace("https:", "http:")],
    ["another path", variant((u) => (u.pathname = "/auth/v1/authorize/"))],
    ["another provider", variant((u) => u.searchParams.set("provider", "github"))],
    ["upper-case S256", variant((u) => u.searchParams.set("code_challenge_method", "S256"))],
    ["plain challenge method", variant((u) => u.searchParams.set("code_challenge_method", "plain"))],
    ["no challenge", variant((u) => u.searchParams.delete("code_challenge"))],
    ["another redirect", variant((u) => u.searchParams.set("redirect_to", "https://evil.example.test/cb"))],
    ["redirect with extra query", variant((u) => u.searchParams.set("redirect_to", `${CB}?x=1`))],
    ["no redirect", variant((u) => u.searchParams.delete("redirect_to"))],
    ["no URL at all", "::::"],
  ])("rejects %s", (_name, url) => {
    expect(isTrustedAuthorizeUrl(url, project)).toBe(false);
  });
});
