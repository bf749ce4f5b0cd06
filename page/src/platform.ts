// Texts that name where the login is kept, worded for the platform the page is built for.
export type Platform = "linux" | "macos";

const TEXTS = {
  macos: {
    loginNote: "Use the same account as the Hourglade web app. Your refresh token stays in macOS Keychain.",
    thisComputer: "this Mac",
    keychainUnavailable: "Hourglade couldn't access your saved login in macOS Keychain. You can still sign in again.",
    saveLoginFailed: "Couldn't save your login to the macOS Keychain, you may need to sign in again next launch.",
    footer: "Desktop capture uses macOS Keychain for your refresh token.",
  },
  linux: {
    loginNote: "Use the same account as the Hourglade web app. Your refresh token stays in your system keyring.",
    thisComputer: "this computer",
    keychainUnavailable:
      "Hourglade couldn't access your saved login in your system keyring. You can still sign in again.",
    saveLoginFailed: "Couldn't save your login to your system keyring, you may need to sign in again next launch.",
    footer: "Desktop capture uses your system keyring for your refresh token.",
  },
} as const;

export function textsFor(platform: Platform) {
  const texts = TEXTS[platform];
  return {
    ...texts,
    dataNote: `Time you enter, including descriptions and projects, syncs with Hourglade. While a timer started on ${texts.thisComputer} runs, the app checks system idle duration and sends a bounded idle-seconds value only to stop and backdate that timer. It does not capture screenshots, apps, windows, or keystrokes.`,
  };
}

export const PLATFORM_NAME = import.meta.env.VITE_PLATFORM as Platform;
export const platformTexts = textsFor(PLATFORM_NAME);
