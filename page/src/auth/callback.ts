import { AUTH_CALLBACK_URL } from "../config";
import { messages } from "./messages";

export type ParsedCallback = { code: string } | { error: string };

function parseUrl(text: string): URL | null {
  try {
    return new URL(text);
  } catch {
    return null;
  }
}

/** Reads a deep link: null when it is no auth callback, else its code or the error to show. */
export function parseAuthCallback(text: string): ParsedCallback | null {
  const url = parseUrl(text);
  if (!url) return null;
  if (url.protocol !== "com.hourglade.desktop:" || url.host !== "auth" || url.pathname !== "/callback") return null;

  const sources = [url.searchParams];
  if (url.hash.length > 1) sources.push(new URLSearchParams(url.hash.slice(1)));

  for (const source of sources) {
    const value = source.has("error") ? source.get("error") : source.get("error_code");
    if (value) {
      return { error: value === "access_denied" ? messages.googleCancelled : messages.googleNotCompleted };
    }
  }

  const codes = sources.flatMap((source) => source.getAll("code"));
  if (codes.length !== 1 || codes[0].trim() === "") return { error: messages.googleInvalidResponse };
  return { code: codes[0] };
}

/** Whether an authorize URL from the auth client may be handed to the system browser. */
export function isTrustedAuthorizeUrl(authorizeUrl: string, projectUrl: string): boolean {
  const url = parseUrl(authorizeUrl);
  const project = parseUrl(projectUrl);
  if (!url || !project) return false;
  const query = url.searchParams;
  return (
    url.protocol === "https:" &&
    url.origin === project.origin &&
    url.pathname === "/auth/v1/authorize" &&
    query.get("provider") === "google" &&
    query.get("redirect_to") === AUTH_CALLBACK_URL &&
    Boolean(query.get("code_challenge")) &&
    query.get("code_challenge_method") === "s256"
  );
}
