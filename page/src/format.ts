// Calendar days and the three time formats shown on the page.

type Instant = Date | number | string;

function pad2(value: number): string {
  return String(value).padStart(2, "0");
}

const formats = new Map<string, Intl.DateTimeFormat>();

/**
 * One formatter per kind and zone, made on first use: making one loads the locale's and the
 * zone's data, far dearer than formatting with it (the day check runs every minute).
 */
function cachedFormat(key: string, make: () => Intl.DateTimeFormat): Intl.DateTimeFormat {
  let format = formats.get(key);
  if (!format) {
    format = make();
    formats.set(key, format);
  }
  return format;
}

/** The calendar day of `instant` in `timeZone` as YYYY-MM-DD, independent of the user's locale. */
export function dateKeyInZone(instant: Instant, timeZone: string): string {
  const dayFormat = cachedFormat(
    `day ${timeZone}`,
    () => new Intl.DateTimeFormat("en-US", { timeZone, year: "numeric", month: "2-digit", day: "2-digit" }),
  );
  const parts = dayFormat.formatToParts(new Date(instant));
  const part = (type: Intl.DateTimeFormatPartTypes) => parts.find((p) => p.type === type)?.value ?? "";
  return `${part("year").padStart(4, "0")}-${part("month")}-${part("day")}`;
}

/** HH:MM:SS of a duration in milliseconds; hours are not wrapped at 24. */
export function formatElapsed(milliseconds: number): string {
  const total = Math.max(0, Math.floor(milliseconds / 1000));
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  return `${pad2(hours)}:${pad2(minutes)}:${pad2(total % 60)}`;
}

/** "2h 15m" / "59m" of a whole number of minutes. */
export function formatMinutes(minutes: number): string {
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  return hours > 0 ? `${hours}h ${rest}m` : `${rest}m`;
}

function clockFormat(timeZone: string | undefined): Intl.DateTimeFormat {
  return cachedFormat(
    `clock ${timeZone ?? ""}`,
    () => new Intl.DateTimeFormat(undefined, { timeZone, hour: "2-digit", minute: "2-digit" }),
  );
}

/**
 * The time of day of an ISO 8601 instant in `timeZone`, in the user's locale. It never throws:
 * a zone this engine does not know falls back to the computer's zone, an unreadable instant
 * shows as "--:--".
 */
export function formatClock(instant: string, timeZone: string): string {
  const date = new Date(instant);
  if (Number.isNaN(date.getTime())) return "--:--";
  try {
    return clockFormat(timeZone).format(date);
  } catch {
    return clockFormat(undefined).format(date);
  }
}
