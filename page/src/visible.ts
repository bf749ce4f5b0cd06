// Periodic work that only matters while the window is shown: it sleeps while the document is
// hidden (the window closed to the tray) and catches up once when it shows again.

/**
 * Calls `callback` every `periodMs` while the document is visible, and `onShow` each time it
 * becomes visible again. Gives the function that stops it all.
 */
export function everyWhileVisible(callback: () => void, periodMs: number, onShow: () => void = () => undefined): () => void {
  let interval: ReturnType<typeof setInterval> | null = null;
  const run = () => {
    if (interval === null) interval = setInterval(callback, periodMs);
  };
  const pause = () => {
    if (interval !== null) clearInterval(interval);
    interval = null;
  };
  const onVisibility = () => {
    if (document.visibilityState === "hidden") return pause();
    onShow();
    run();
  };
  document.addEventListener("visibilitychange", onVisibility);
  if (document.visibilityState !== "hidden") run();
  return () => {
    pause();
    document.removeEventListener("visibilitychange", onVisibility);
  };
}
