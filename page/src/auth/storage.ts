import { AUTH_STORAGE_KEY } from "../config";

/**
 * The auth client's storage: strings in memory only, empty at every start, so nothing of the
 * login ever reaches the web view's persistent storage.
 */
export class MemoryStorage {
  private readonly items = new Map<string, string>();

  getItem(key: string): string | null {
    return this.items.get(key) ?? null;
  }

  setItem(key: string, value: string): void {
    this.items.set(key, value);
  }

  removeItem(key: string): void {
    this.items.delete(key);
  }
}

export const CODE_VERIFIER_KEY = `${AUTH_STORAGE_KEY}-code-verifier`;

/** The pending PKCE code verifier, as far as the page itself looks at it. */
export interface VerifierStore {
  hasCodeVerifier(): boolean;
  clearCodeVerifier(): void;
}

export function verifierStore(storage: MemoryStorage): VerifierStore {
  return {
    hasCodeVerifier: () => Boolean(storage.getItem(CODE_VERIFIER_KEY)),
    clearCodeVerifier: () => storage.removeItem(CODE_VERIFIER_KEY),
  };
}
