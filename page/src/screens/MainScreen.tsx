import { LegalLinks } from "./LegalLinks";
import { BrandWordmark } from "./marks";

export interface MainScreenProps {
  notice: string | null;
}

/** The signed-in screen; the timer and entries views are built on this frame. */
export function MainScreen(props: MainScreenProps) {
  return (
    <main class="app-shell">
      <header class="topbar">
        <BrandWordmark class="brand-wordmark" />
      </header>
      {props.notice && (
        <div class="status-banner" role="status">
          <span>{props.notice}</span>
        </div>
      )}
      <footer class="app-footer">
        <LegalLinks />
      </footer>
    </main>
  );
}
