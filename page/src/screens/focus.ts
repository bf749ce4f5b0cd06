/** The tab of the view that shows: where the focus goes when nothing nearer can take it. */
export const ACTIVE_TAB = ".view-tabs .active";

/**
 * After an action removed or disabled the control that had the focus, puts the focus on the
 * first of `selectors` that can take it, once the page has re-rendered. Focus the user has
 * moved elsewhere meanwhile is left alone.
 */
export function focusFirst(selectors: string[]): void {
  setTimeout(() => {
    const active = document.activeElement;
    if (active && active !== document.body && active.isConnected && !(active as HTMLButtonElement).disabled) return;
    for (const selector of selectors) {
      const target = document.querySelector<HTMLElement>(selector);
      if (target && !(target as HTMLButtonElement).disabled) {
        target.focus();
        return;
      }
    }
  }, 0);
}
