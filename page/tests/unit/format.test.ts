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

  // The last second of a day and the first of the next, on both sides of each clock change.
  it.each([
    ["New York, the evening before spring forward", "2024-03-10T04:59:59Z", "America/New_York", "2024-03-09"],
    ["New York, the midnight before spring forward", "2024-03-10T05:00:00Z", "America/New_York", "2024-03-10"],
    ["New York, the 23-hour day's last second", "2024-03-11T03:59:59Z", "America/New_York", "2024-03-10"],
    ["New York, the midnight after spring forward", "2024-03-11T04:00:00Z", "America/New_York", "2024-03-11"],
    ["New York, the evening before fall back", "2024-11-03T03:59:59Z", "America/New_York", "2024-11-02"],
    ["New York, the 25-hour day's last second", "2024-11-04T04:59:59Z", "America/New_York", "2024-11-03"],
    ["New York, the midnight after fall back", "2024-11-04T05:00:00Z", "America/New_York", "2024-11-04"],
    ["Berlin, the evening before summer time", "2024-03-30T22:59:59Z", "Europe/Berlin", "2024-03-30"],
    ["Berlin, the midnight before summer time", "2024-03-30T23:00:00Z", "Europe/Berlin", "2024-03-31"],
    ["Berlin, the first summer midnight", "2024-03-31T22:00:00Z", "Europe/Berlin", "2024-04-01"],
    ["Lord Howe, the last second of the day its clock went half an hour forward", "2024-10-06T12:59:59Z", "Australia/Lord_Howe", "2024-10-06"],
    ["Lord Howe, the midnight after it", "2024-10-06T13:00:00Z", "Australia/Lord_Howe", "2024-10-07"],
  ])("across a daylight-saving change: %s (%s in %s) is %s", (_name, instant, zone, key) => {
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
