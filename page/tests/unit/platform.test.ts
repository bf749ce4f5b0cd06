import { describe, expect, it } from "vitest";
import { buildPlatform } from "../../build-constants";
import { platformTexts, textsFor } from "../../src/platform";

const REST =
  " runs, the app checks system idle duration and sends a bounded idle-seconds value only to stop and backdate that timer. It does not capture screenshots, apps, windows, or keystrokes.";
const DATA_START = "Time you enter, including descriptions and projects, syncs with Hourglade. While a timer started on ";

describe("texts that name where the login is kept", () => {
  it.each([
    [
      "macos",
      {
        loginNote: "Use the same account as the Hourglade web app. Your refresh token stays in macOS Keychain.",
        dataNote: `${DATA_START}this Mac${REST}`,
        keychainUnavailable:
          "Hourglade couldn't access your saved login in macOS Keychain. You can still sign in again.",
        saveLoginFailed: "Couldn't save your login to the macOS Keychain, you may need to sign in again next launch.",
        footer: "Desktop capture uses macOS Keychain for your refresh token.",
      },
    ],
    [
      "linux",
      {
        loginNote: "Use the same account as the Hourglade web app. Your refresh token stays in your system keyring.",
        dataNote: `${DATA_START}this computer${REST}`,
        keychainUnavailable:
          "Hourglade couldn't access your saved login in your system keyring. You can still sign in again.",
        saveLoginFailed:
          "Couldn't save your login to your system keyring, you may need to sign in again next launch.",
        footer: "Desktop capture uses your system keyring for your refresh token.",
      },
    ],
  ] as const)("%s build", (platform, expected) => {
    expect(textsFor(platform)).toMatchObject(expected);
  });

  it("this build (the tests') is worded for Linux", () => {
    expect(platformTexts).toEqual(textsFor("linux"));
  });

  it.each([
    [undefined, "linux"],
    ["", "linux"],
    ["macos", "macos"],
    ["linux", "linux"],
  ])("the build constant %s gives %s", (given, platform) => {
    expect(buildPlatform({ VITE_PLATFORM: given })).toBe(platform);
  });

  it("an unknown platform stops the build", () => {
    expect(() => buildPlatform({ VITE_PLATFORM: "windows" })).toThrow(/linux or macos/);
  });
});
