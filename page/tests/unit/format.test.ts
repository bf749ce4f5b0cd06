import { describe, expect, it } from "vitest";
import { dateKeyInZone, formatClock, formatElapsed, formatMinutes } from "../../src/format";

describe("formatElapsed", () => {
  it.each([
    [-5000, "00:00:00"],
    [0, "00:00:00"],
    [999, "00:00:00"],
    [1000, "00:00:01"],
    [3_600_000 - 1, "00:59:59"],
    [(25 * 3600 + 61) * 1000, "25:01:01"],
    [100 * 3600 * 1000, "100:00:00"],
  ])("%d ms is %s", (ms, text) => {
    expect(formatElapsed(ms)).toBe(text);
  });
});

describe("formatMinutes", () => {
  it.each([
    [0, "0m"],
    [59, "59m"],
    [60, "1h 0m"],
    [135, "2h 15m"],
    [1505, "25h 5m"],
  ])("%d minutes is %s", (minutes, text) => {
    expect(formatMinutes(minutes)).toBe(text);
  });
});

describe("dateKeyInZone", () => {
  it.each([
    ["2024-03-01T23:30:00Z", "UTC", "2024-03-01"],
    ["2024-03-01T23:30:00Z", "Asia/Tokyo", "2024-03-02"],
    ["2024-03-01T03:30:00Z", "America/Los_Angeles", "2024-02-29"],
    ["0999-06-15T12:00:00Z", "UTC", "0999-06-15"],
  ])("%s in %s is %s", (instant, zone, key) => {
    expect(dateKeyInZone(new Date(instant), zone)).toBe(key);
  });

  it("fails for a zone that does not exist", () => {
    expect(() => dateKeyInZone(Date.now(), "Mars/Olympus")).toThrow(RangeError);
  });
});

describe("formatClock", () => {
  it("shows hours and minutes of the instant in the given zone", () => {
    const text = formatClock("2024-03-01T08:05:00Z", "Europe/Berlin");
    expect(text).toMatch(/09.05/);
    expect(formatClock("2024-03-01T08:05:00Z", "UTC")).toMatch(/08.05/);
  });

  it.each([
    ["an instant that is not one", "soon", "UTC", /^--:--$/],
    ["a missing instant", undefined as unknown as string, "UTC", /^--:--$/],
    ["a zone this engine does not know", "2024-03-01T08:05:00Z", "Mars/Olympus", /^\d\d.\d\d/],
  ])("never throws for %s", (_name, instant, zone, shown) => {
    expect(formatClock(instant, zone)).toMatch(shown);
  });
});
