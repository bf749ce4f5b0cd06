import { platformTexts } from "../platform";
import { usePulseStepping } from "../pulse";
import type { View } from "../state";
import { handleSignOut } from "../timer/actions";
import { selectWorkspace } from "../workspace/data";
import { EntriesView } from "./EntriesView";
import { ACTIVE_TAB, focusFirst } from "./focus";
import { ChevronDownIcon, CrossIcon, LogOutIcon } from "./icons";
import { LegalLinks } from "./LegalLinks";
import { SwitchesMenu } from "./SwitchesMenu";
import type { MainScreenProps } from "./props";
import { BrandWordmark } from "./marks";
import { TimerView } from "./TimerView";

function TopBar({ ctx, state }: MainScreenProps) {
  const tracking = state.timer !== null;
  const workspaces = state.account?.workspaces ?? [];
  return (
    <header class="topbar">
      <div>
        <BrandWordmark class="brand-wordmark" />
        <div class="sync-state">
          <span class={tracking ? "live-dot" : "quiet-dot"} />
          {tracking ? "Tracking" : "Ready"}
        </div>
      </div>
      <div class="header-actions">
        {workspaces.length > 1 && (
          <label class="workspace-picker">
            <span class="sr-only">Workspace</span>
            <select
              value={state.workspaceId ?? ""}
              disabled={tracking}
              title={tracking ? "Stop the timer before changing workspace" : undefined}
              onChange={(event) => void selectWorkspace(ctx, event.currentTarget.value)}
            >
              {workspaces.map((workspace) => (
                <option key={workspace.id} value={workspace.id}>
                  {workspace.name}
                </option>
              ))}
            </select>
            <ChevronDownIcon size={13} />
          </label>
        )}
        {ctx.host && <SwitchesMenu host={ctx.host} />}
        <button type="button" class="icon-button" title="Sign out" onClick={() => void handleSignOut(ctx)}>
          <LogOutIcon size={16} />
          <span class="sr-only">Sign out</span>
        </button>
      </div>
    </header>
  );
}

function ViewTabs({ ctx, state }: MainScreenProps) {
  const tab = (view: View, label: string) => (
    <button
      type="button"
      class={state.view === view ? "active" : undefined}
      aria-pressed={state.view === view}
      onClick={() => ctx.store.update({ view })}
    >
      {label}
    </button>
  );
  return (
    <nav class="view-tabs" aria-label="Views">
      {tab("timer", "Timer")}
      {tab("entries", "Entries")}
    </nav>
  );
}

function StatusBanner({ ctx, state }: MainScreenProps) {
  const { errorMessage, notice } = state;
  if (!errorMessage && !notice) return null;
  const dismiss = () => {
    ctx.store.update(errorMessage ? { errorMessage: null } : { notice: null });
    focusFirst([".status-banner button", ACTIVE_TAB]);
  };
  return (
    <div class={errorMessage ? "status-banner status-error" : "status-banner"} aria-live="polite">
      <span>{errorMessage ?? notice}</span>
      <button type="button" aria-label="Dismiss" onClick={dismiss}>
        <CrossIcon size={13} />
      </button>
    </div>
  );
}

/** The signed-in screen: top bar, tabs, status banner, the timer or entries view and the footer. */
export function MainScreen(props: MainScreenProps) {
  usePulseStepping(props.state.timer !== null, props.clock);
  return (
    <main class="app-shell">
      <TopBar {...props} />
      <ViewTabs {...props} />
      <StatusBanner {...props} />
      {props.state.view === "timer" ? <TimerView {...props} /> : <EntriesView {...props} />}
      <footer class="app-footer">
        <span>{platformTexts.footer}</span>
        <LegalLinks />
      </footer>
    </main>
  );
}
