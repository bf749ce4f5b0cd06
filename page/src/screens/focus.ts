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

/**
 * Makes everything outside `element` inert (no focus, no clicks, hidden from assistive
 * technology), so that a modal dialog is modal however the focus left it; gives back the undo,
 * which restores only what this call changed.
 */
export function inertOutside(element: Element): () => void {
  const made: Element[] = [];
  for (let node: Element | null = element; node?.parentElement && node !== document.body; node = node.parentElement) {
    for (const sibling of node.parentElement.children) {
      if (sibling === node || sibling.hasAttribute("inert")) continue;
      sibling.setAttribute("inert", "");
      made.push(sibling);
    }
  }
  return () => {
    for (const other of made) other.removeAttribute("inert");
  };
}
