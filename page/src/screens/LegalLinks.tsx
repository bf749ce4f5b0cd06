import { Fragment } from "preact";
import { useState } from "preact/hooks";
import { X } from "lucide-preact";
import { PRIVACY_URL, SUPPORT_URL, TERMS_URL } from "../config";
import { openExternal } from "../external";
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

function FontLicensesDialog(props: { onClose: () => void }) {
  return (
    <div class="license-backdrop" role="presentation">
      <section class="license-dialog" role="dialog" aria-modal="true" aria-labelledby="font-licenses-title">
        <header>
          <div>
            <span class="eyebrow">Third-party notices</span>
            <h2 id="font-licenses-title">Open font licenses</h2>
          </div>
          <button type="button" class="icon-button" aria-label="Close font licenses" onClick={props.onClose}>
            <X size={16} aria-hidden="true" />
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
  const separator = <span aria-hidden="true">·</span>;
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
        <button type="button" onClick={() => setFontLicensesOpen(true)}>
          Font licenses
        </button>
      </nav>
      {fontLicensesOpen && <FontLicensesDialog onClose={() => setFontLicensesOpen(false)} />}
    </>
  );
}
