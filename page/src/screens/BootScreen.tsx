import { BrandMark } from "./marks";

/** Shown while the saved login is being restored. */
export function BootScreen() {
  return (
    <main class="boot-shell">
      <BrandMark class="brand-mark boot-mark" />
      Restoring Hourglade…
    </main>
  );
}
