import { beforeEach, describe, expect, it } from "vitest";
import { loadDeviceId } from "../../src/device";

const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

describe("loadDeviceId", () => {
  beforeEach(() => localStorage.clear());

  it("makes a lower-case v4 UUID once and keeps it across loads", () => {
    const first = loadDeviceId();
    expect(first).toMatch(UUID_V4);
    expect(localStorage.getItem("hourglade.device-id")).toBe(first);
    expect(loadDeviceId()).toBe(first);
  });

  it.each([
    ["missing", null],
    ["empty", ""],
  ])("makes a new one when the stored value is %s", (_name, stored) => {
    if (stored !== null) localStorage.setItem("hourglade.device-id", stored);
    const id = loadDeviceId();
    expect(id).toMatch(UUID_V4);
    expect(localStorage.getItem("hourglade.device-id")).toBe(id);
  });

  it.each([
    ["reading throws", { getItem: () => { throw new Error("denied"); }, setItem: () => undefined }],
    ["writing throws", { getItem: () => null, setItem: () => { throw new Error("quota"); } }],
    ["no storage at all", null],
  ])("when %s, an identifier kept in memory serves this run", (_name, storage) => {
    expect(loadDeviceId(storage as unknown as Storage | null)).toMatch(UUID_V4);
  });

  it("keeps an existing value as it is", () => {
    localStorage.setItem("hourglade.device-id", "kept-device");
    expect(loadDeviceId()).toBe("kept-device");
  });
});
