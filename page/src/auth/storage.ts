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

/** The page's hold on the auth client's storage: the pending verifier, and the session itself. */
export interface ClientStorage extends VerifierStore {
  /**
   * Removes the client's stored session (and its verifier). The client reads its session from
   * this storage for every refresh and recovery, so afterwards it holds none.
   */
  forgetSession(): void;
}

export function clientStorage(storage: MemoryStorage): ClientStorage {
  return {
    ...verifierStore(storage),
    forgetSession: () => {
      for (const suffix of ["", "-user", "-code-verifier"]) storage.removeItem(`${AUTH_STORAGE_KEY}${suffix}`);
    },
  };
}
