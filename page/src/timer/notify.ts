// Telling the desktop what the host's guard did to the timer while the window is not shown:
// the page's own notice goes out once more as a desktop notification, through the web view's
// notifications, which the host hands to the desktop's notification service.

export const NOTIFICATION_TITLE = "Hourglade";
/** One tag for every notice: a newer notification replaces the one still on screen. */
export const NOTIFICATION_TAG = "timer-runtime";

/** What the reload after a runtime event found. */
export type ReloadResult = "no-timer" | "timer-left" | "failed" | "skipped";

export interface DesktopNotifier {
  /** Whether the window is on screen now (not hidden to the tray, minimised or elsewhere). */
  windowShown(): boolean;
  /** Sends the notice; the host sends none while the user can see the window after all. */
  notify(text: string): void;
}

export interface NoticeCircumstances {
  windowShown: boolean;
  /** The user stopped it themselves from the tray: the tray's label going away says enough. */
  stoppedByUser: boolean;
  reload: ReloadResult;
}

/** Whether the notice of a runtime event that ended the timer also goes to the desktop. */
export function notifiesDesktop(c: NoticeCircumstances): boolean {
  return !c.windowShown && !c.stoppedByUser && c.reload === "no-timer";
}

/** The web view's notifications, where the page may use them; null elsewhere. */
export function webNotifier(): DesktopNotifier | null {
  if (typeof document === "undefined" || typeof Notification !== "function") return null;
  return {
    // WebKit reports a hidden or minimised window as hidden, but one on another workspace as
    // visible: a window without the focus may be out of sight too, and the host, which knows
    // the window, sends nothing while the user can see it.
    windowShown: () => document.visibilityState === "visible" && document.hasFocus(),
    notify: (text) => {
      if (Notification.permission !== "granted") return;
      try {
        new Notification(NOTIFICATION_TITLE, { body: text, tag: NOTIFICATION_TAG });
      } catch {
        // No notification service: the window still shows the notice.
      }
    },
  };
}
