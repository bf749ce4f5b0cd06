import { Fragment } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { PRIVACY_URL, SUPPORT_URL, TERMS_URL } from "../config";
import { openExternal } from "../external";
import { inertOutside } from "./focus";
import { CrossIcon } from "./icons";
import plusJakartaLicenseUrl from "../../fonts/PlusJakartaSans-OFL.txt?url";
import geistMonoLicenseUrl from "../../fonts/GeistMono-OFL.txt?url";

const LINKS = [
  { label: "Privacy", url: PRIVACY_URL },
  { label: "Terms", url: TERMS_URL },
  { label: "Support", url: SUPPORT_URL },
];

const FONTS = [
  { name: "Plus Jakarta Sans", url: plusJakartaLicenseUrl },
  { name: "Geist Mono", url: geistMonoLicenseUrl },
];

// The licence texts are page assets of their own, fetched when the dialog first opens, so that
// they do not weigh on the script every start loads.
let licenceTexts: string[] | null = null;

async function loadLicenceTexts(): Promise<string[]> {
  licenceTexts ??= await Promise.all(
    FONTS.map(async (font) => {
      const response = await fetch(font.url);
      if (!response.ok) throw new Error(`${response.status}`);
      return response.text();
    }),
  );
  return licenceTexts;
}

function openPage(url: string): void {
  // A refused or failed open shows nothing.
  openExternal(url).catch(() => undefined);
}

/**
 * A modal dialog: takes the focus when it opens and keeps Tab inside, the rest of the page is
 * inert while it is open; only its close button closes it.
 */
function FontLicensesDialog(props: { onClose: () => void }) {
  const backdrop = useRef<HTMLDivElement>(null);
  const dialog = useRef<HTMLElement>(null);
  const [texts, setTexts] = useState<string[] | null>(null);
  const [failed, setFailed] = useState(false);
  const undoInert = useRef<(() => void) | null>(null);
  useEffect(() => {
    undoInert.current = backdrop.current ? inertOutside(backdrop.current) : null;
    return () => undoInert.current?.();
  }, []);
  // The page is live again before the focus goes back to the opener, which is part of it.
  const close = () => {
    undoInert.current?.();
    undoInert.current = null;
    props.onClose();
  };
  useEffect(() => {
    dialog.current?.focus();
    let open = true;
    loadLicenceTexts().then(
      (loaded) => open && setTexts(loaded),
      () => open && setFailed(true),
    );
    return () => {
      open = false;
    };
  }, []);
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === "Tab") {
      // The dialog itself (scrolled with the arrow keys) and its close button take turns.
      const close = dialog.current?.querySelector<HTMLElement>("button");
      event.preventDefault();
      (document.activeElement === close ? dialog.current : close)?.focus();
    }
  };
  return (
    <div ref={backdrop} class="license-backdrop" role="presentation">
      <section
        ref={dialog}
        class="license-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="font-licenses-title"
        tabIndex={-1}
        onKeyDown={onKeyDown}
      >
        <header>
          <div>
            <span class="eyebrow">Third-party notices</span>
            <h2 id="font-licenses-title">Open font licenses</h2>
          </div>
          <button type="button" class="icon-button" aria-label="Close font licenses" onClick={close}>
            <CrossIcon size={16} />
          </button>
        </header>
        {FONTS.map((font, index) => (
          <Fragment key={font.name}>
            <h3>{font.name}</h3>
            <pre>{texts?.[index] ?? (failed ? "The licence text could not be loaded." : "Loading…")}</pre>
          </Fragment>
        ))}
      </section>
    </div>
  );
}

/** Privacy, terms, support and the font-licence notices. */
export function LegalLinks() {
  const [fontLicensesOpen, setFontLicensesOpen] = useState(false);
  const opener = useRef<HTMLButtonElement>(null);
  const separator = <span aria-hidden="true">·</span>;
  const close = () => {
    setFontLicensesOpen(false);
    opener.current?.focus();
  };
  return (
    <>
      <nav class="legal-links" aria-label="Legal and support">
        {LINKS.map((link) => (
          <Fragment key={link.label}>
            <button type="button" onClick={() => openPage(link.url)}>
              {link.label}
            </button>
            {separator}
          </Fragment>
        ))}
        <button ref={opener} type="button" onClick={() => setFontLicensesOpen(true)}>
          Font licenses
        </button>
      </nav>
      {fontLicensesOpen && <FontLicensesDialog onClose={close} />}
    </>
  );
}
