import { afterEach, describe, expect, it, vi } from "vitest";
import { createClock, startClock } from "../../src/clock";

function setVisibility(state: "visible" | "hidden") {
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => state });
  document.dispatchEvent(new Event("visibilitychange"));
}

afterEach(() => {
  setVisibility("visible");
  vi.useRealTimers();
});

describe("the page's clock", () => {
  it("ticks every second, sleeps while hidden and ticks at once when shown again", () => {
    vi.useFakeTimers();
    let now = 1_000;
    const clock = createClock();
    const stop = startClock(clock, () => now);
    expect(clock.getState().nowMs).toBe(0);
    now = 2_000;
    vi.advanceTimersByTime(1_000);
    expect(clock.getState().nowMs).toBe(2_000);

    setVisibility("hidden");
    now = 9_000;
    vi.advanceTimersByTime(5_000);
    expect(clock.getState().nowMs).toBe(2_000);
    expect(vi.getTimerCount()).toBe(0);

    setVisibility("visible");
    expect(clock.getState().nowMs).toBe(9_000);
    now = 10_000;
    vi.advanceTimersByTime(1_000);
    expect(clock.getState().nowMs).toBe(10_000);

    stop();
    expect(vi.getTimerCount()).toBe(0);
  });

  it("does not start ticking while the page starts hidden", () => {
    vi.useFakeTimers();
    setVisibility("hidden");
    const clock = createClock();
    const stop = startClock(clock, () => 5);
    vi.advanceTimersByTime(3_000);
    expect(clock.getState().nowMs).toBe(0);
    stop();
  });
});
