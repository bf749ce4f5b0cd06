import { describe, expect, it } from "vitest";
import { LOCAL_DEFAULTS, buildConstants } from "../../build-constants";

const full = {
  VITE_API_ORIGIN: "https://api.example.test",
  VITE_AUTH_URL: "https://auth.example.test",
  VITE_AUTH_PUBLIC_KEY: "key",
  VITE_PRIVACY_URL: "https://example.test/privacy",
  VITE_TERMS_URL: "https://example.test/terms",
  VITE_SUPPORT_URL: "https://example.test/support",
};

describe("buildConstants", () => {
  it("falls back to the local service values when none is given", () => {
    expect(buildConstants({ PATH: "/bin" }, true)).toEqual(LOCAL_DEFAULTS);
  });

  it("takes a complete set as given", () => {
    expect(buildConstants({ ...full }, true)).toEqual(full);
  });

  it.each([
    ["one missing", { ...full, VITE_TERMS_URL: undefined }, /missing build constant\(s\) VITE_TERMS_URL/],
    ["one empty", { ...full, VITE_AUTH_PUBLIC_KEY: "" }, /missing build constant\(s\) VITE_AUTH_PUBLIC_KEY/],
    ["plain http origin", { ...full, VITE_API_ORIGIN: "http://api.example.test" }, /not an https URL: VITE_API_ORIGIN/],
    ["not a URL", { ...full, VITE_SUPPORT_URL: "support" }, /not an https URL: VITE_SUPPORT_URL/],
  ])("stops the build with %s", (_name, env, message) => {
    expect(() => buildConstants(env, true)).toThrow(message);
  });
});
