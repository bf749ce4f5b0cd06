// Texts the sign-in flow shows.
import { platformTexts } from "../platform";

export const messages = {
  googleCancelled: "Google sign-in was cancelled.",
  googleNotCompleted: "Google sign-in could not be completed. Please try again.",
  googleInvalidResponse: "Google returned an invalid sign-in response. Please try again.",
  googleExpired: "This Google sign-in request has expired. Please start again.",
  googleStartFailed: "Google sign-in could not start. Please try again.",
  googleInitFailed: "Google sign-in could not be initialized.",
  keychainUnavailable: platformTexts.keychainUnavailable,
  restoreFailed: "Hourglade couldn't restore your saved login. Check your connection and try again.",
  signInFailed: "Sign in could not be completed.",
  saveLoginFailed: platformTexts.saveLoginFailed,
} as const;
