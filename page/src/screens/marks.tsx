// Logo artwork (drawn by ../../tools/draw-marks.mjs) and the Google mark.

const BLOB = "M138 6C196 4 246 30 258 88C268 140 252 198 206 232C164 262 96 262 52 232C14 206 -2 156 6 108C14 54 72 8 138 6Z";
const HAND = "M117 58L117 130A15 15 0 0 0 147 130L147 58A15 15 0 0 0 117 58ZM120.2 120.7L76.2 176.7A15 15 0 0 0 99.8 195.3L143.8 139.3A15 15 0 0 0 120.2 120.7Z";
const LETTERS =
  "M387 26h23v188h-23ZM458 26h23v188h-23ZM387 108h94v23h-94ZM495 168a46 46 0 1 0 92 0a46 46 0 1 0 -92 0ZM518 168a23 23 0 1 1 46 0a23 23 0 1 1 -46 0ZM601 122h23v46h-23ZM693 168A46 46 0 0 1 601 168L624 168A23 23 0 0 0 670 168ZM670 122h23v92h-23ZM707 122h23v92h-23ZM710.1 156.2A52 52 0 0 1 776.8 125.1L768.9 146.7A29 29 0 0 0 731.7 164.1ZM777 168a46 46 0 1 0 92 0a46 46 0 1 0 -92 0ZM800 168a23 23 0 1 1 46 0a23 23 0 1 1 -46 0ZM846 122h23v96h-23ZM865 216A42 42 0 0 1 786.6 237L806.5 225.5A19 19 0 0 0 842 216ZM883 26h23v188h-23ZM920 168a46 46 0 1 0 92 0a46 46 0 1 0 -92 0ZM943 168a23 23 0 1 1 46 0a23 23 0 1 1 -46 0ZM989 122h23v92h-23ZM1026 168a46 46 0 1 0 92 0a46 46 0 1 0 -92 0ZM1049 168a23 23 0 1 1 46 0a23 23 0 1 1 -46 0ZM1095 26h23v188h-23ZM1219.7 187.4A46 46 0 1 1 1224 168L1201 168A23 23 0 1 0 1198.8 177.7ZM1136 158h84v20h-84Z";

interface MarkProps {
  class?: string;
}

/** The logo mark: the accent blob with the clock hand. */
export function BrandMark(props: MarkProps) {
  return (
    <svg class={props.class} viewBox="0 0 264 260" fill="none" role="img" aria-label="Hourglade">
      <path d={BLOB} fill="var(--volt)" />
      <path d={HAND} fill="#000000" />
    </svg>
  );
}

/** The logo mark followed by the product name; the letters take the text colour. */
export function BrandWordmark(props: MarkProps) {
  return (
    <svg class={props.class} viewBox="0 0 1240 260" fill="none" role="img" aria-label="Hourglade">
      <path d={BLOB} fill="var(--volt)" />
      <path d={HAND} fill="#000000" />
      <path d={LETTERS} fill="currentColor" />
    </svg>
  );
}

/** Google's four-colour G. */
export function GoogleMark(props: MarkProps) {
  return (
    <svg class={props.class} viewBox="0 0 24 24" aria-hidden="true" focusable="false">
      <path fill="#4285F4" d="M12 10.1H21.6C21.7 10.7 21.7 11.4 21.7 12C21.7 14.6 20.7 17 19 18.7L16.3 16.6C17.3 15.7 18 14.6 18.2 13.9H12Z" />
      <path fill="#34A853" d="M19.4 18.2A9.7 9.7 0 0 1 3.6 16.8L6.9 14.9A5.9 5.9 0 0 0 16.5 15.8Z" />
      <path fill="#FBBC05" d="M3.6 16.8A9.7 9.7 0 0 1 4.1 6.4L7.2 8.6A5.9 5.9 0 0 0 6.9 14.9Z" />
      <path fill="#EA4335" d="M4.1 6.4A9.7 9.7 0 0 1 19.2 5.5L16.4 8.1A5.9 5.9 0 0 0 7.2 8.6Z" />
    </svg>
  );
}
