import { Fragment } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { PRIVACY_URL, SUPPORT_URL, TERMS_URL } from "../config";
import { openExternal } from "../external";
import { CrossIcon } from "./icons";
import plusJakartaLicense from "../../fonts/PlusJakartaSans-OFL.txt?raw";
import geistMonoLicense from "../../fonts/GeistMono-OFL.txt?raw";

const LINKS = [
  { label: "Privacy", url: PRIVACY_URL },
  { label: "Terms", url: TERMS_URL },
  { label: "Support", url: SUPPORT_URL },
];

function openPage(url: string): void {
  // A refused or failed open shows nothing.
  openExternal(url).catch(() => undefined);
}

/** A modal dialog: takes the focus when it opens, keeps Tab inside, closes on Escape. */
function FontLicensesDialog(props: { onClose: () => void }) {
  const dialog = useRef<HTMLElement>(null);
  useEffect(() => dialog.current?.focus(), []);
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === "Escape") {
      event.preventDefault();
      props.onClose();
    } else if (event.key === "Tab") {
      // The dialog itself (scrolled with the arrow keys) and its close button take turns.
      const close = dialog.current?.querySelector<HTMLElement>("button");
      event.preventDefault();
      (document.activeElement === close ? dialog.current : close)?.focus();
    }
  };
  return (
    <div class="license-backdrop" role="presentation">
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
          <button type="button" class="icon-button" aria-label="Close font licenses" onClick={props.onClose}>
            <CrossIcon size={16} />
          </button>
        </header>
        <h3>Plus Jakarta Sans</h3>
        <pre>{plusJakartaLicense}</pre>
        <h3>Geist Mono</h3>
        <pre>{geistMonoLicense}</pre>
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
