// The identity of a manual entry across retries: a SHA-256 over its fields in a fixed JSON form.

import type { ManualEntry } from "../service";

/** The entry as it is sent, without its operation id, and whose entry in which workspace it is. */
export type EntryKeyFields = { ownerId: string; workspaceId: string } & Omit<ManualEntry, "operationId">;

const SHORT_ESCAPES: Record<number, string> = { 8: "\\b", 9: "\\t", 10: "\\n", 12: "\\f", 13: "\\r", 34: '\\"', 92: "\\\\" };

/** A JSON string that escapes only the quote, the backslash and the characters below U+0020. */
function jsonString(text: string): string {
  let out = '"';
  for (let i = 0; i < text.length; i++) {
    const code = text.charCodeAt(i);
    const short = SHORT_ESCAPES[code];
    if (short) out += short;
    else if (code < 0x20) out += `\\u${code.toString(16).padStart(4, "0")}`;
    else out += text[i];
  }
  return `${out}"`;
}

/** The compact JSON text of the key fields, in their fixed order. */
export function entryKeyJson(fields: EntryKeyFields): string {
  const values: [string, string | null][] = [
    ["ownerId", fields.ownerId],
    ["workspaceId", fields.workspaceId],
    ["description", fields.description],
    ["date", fields.date],
    ["startTime", fields.startTime],
    ["endTime", fields.endTime],
    ["timezone", fields.timezone],
    ["projectId", fields.projectId],
  ];
  return `{${values.map(([name, value]) => `"${name}":${value === null ? "null" : jsonString(value)}`).join(",")}}`;
}

/** 64 lower-case hex digits of the SHA-256 of the key fields' JSON text in UTF-8. */
export async function entryKey(fields: EntryKeyFields): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(entryKeyJson(fields)));
  return [...new Uint8Array(digest)].map((byte) => byte.toString(16).padStart(2, "0")).join("");
}
