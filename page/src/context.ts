import type { AuthApi, HostPort } from "./auth/flow";
import type { PageState } from "./state";
import type { Store } from "./store";
import type { DesktopNotifier } from "./timer/notify";

/** What the page's actions work with: the one store, the auth client, the host and the device. */
export interface PageContext {
  store: Store<PageState>;
  auth: AuthApi;
  host: HostPort | null;
  deviceId: string;
  /** The web view's local storage, or null where the page may not use it. */
  storage: Storage | null;
  now(): number;
  /** The desktop's notifications while the window is not shown; absent outside the host. */
  notifier?: DesktopNotifier | null;
}
