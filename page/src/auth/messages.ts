// Texts the sign-in flow shows.
export const messages = {
  googleCancelled: "Google sign-in was cancelled.",
  googleNotCompleted: "Google sign-in could not be completed. Please try again.",
  googleInvalidResponse: "Google returned an invalid sign-in response. Please try again.",
  googleExpired: "This Google sign-in request has expired. Please start again.",
  googleStartFailed: "Google sign-in could not start. Please try again.",
  googleInitFailed: "Google sign-in could not be initialized.",
  keychainUnavailable: "Hourglade couldn't access your saved login in macOS Keychain. You can still sign in again.",
  restoreFailed: "Hourglade couldn't restore your saved login. Check your connection and try again.",
  signInFailed: "Sign in could not be completed.",
  saveLoginFailed: "Couldn't save your login to the macOS Keychain, you may need to sign in again next launch.",
} as const;
