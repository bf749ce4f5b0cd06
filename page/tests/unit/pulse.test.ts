import { act, renderHook } from "@testing-library/preact";
import { afterEach, describe, expect, it, vi } from "vitest";
import { createClock } from "../../src/clock";
import {
  PULSE_RESTING_CLASS,
  PULSE_STEP_MS,
  REDUCED_MOTION_QUERY,
  startPulseStepping,
  stepPulses,
  usePulseStepping,
  type SteppedAnimation,
} from "../../src/pulse";

function setVisibility(state: "visible" | "hidden") {
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => state });
  document.dispatchEvent(new Event("visibilitychange"));
}

afterEach(() => {
  setVisibility("visible");
  vi.useRealTimers();
});

class FakeAnimation implements SteppedAnimation {
  currentTime: number | null = 0;
  pauses = 0;
  constructor(
    readonly animationName: string,
    public playState: string,
    private readonly timing: { duration?: number | string; iterations?: number },
  ) {}
  get effect() {
    return { getTiming: () => this.timing };
  }
  pause() {
    this.pauses += 1;
    this.playState = "paused";
  }
}

describe("stepping the tracking pulse", () => {
  const forever = { duration: 2200, iterations: Infinity };
  const cases: Array<{ what: string; animation: FakeAnimation; moved: boolean }> = [
    { what: "a playing pulse", animation: new FakeAnimation("tracking-pulse", "running", forever), moved: true },
    { what: "a pulse already held", animation: new FakeAnimation("tracking-pulse", "paused", forever), moved: true },
    // Reduced motion: the stylesheet plays it once, at once; it must stay still.
    {
      what: "a pulse played once (reduced motion)",
      animation: new FakeAnimation("tracking-pulse", "finished", { duration: 0.00001, iterations: 1 }),
      moved: false,
    },
    { what: "another animation", animation: new FakeAnimation("breathe", "running", { duration: 1800, iterations: Infinity }), moved: false },
    { what: "a pulse without a duration", animation: new FakeAnimation("tracking-pulse", "running", { duration: "auto", iterations: Infinity }), moved: false },
  ];

  it.each(cases)("$what", ({ animation, moved }) => {
    const before = animation.playState;
    expect(stepPulses([animation], 5_000)).toBe(moved ? 1 : 0);
    if (moved) {
      expect(animation.playState).toBe("paused");
      expect(animation.pauses).toBe(before === "paused" ? 0 : 1);
      expect(animation.currentTime).toBe(5_000 % 2200);
    } else {
      expect(animation.playState).toBe(before);
      expect(animation.pauses).toBe(0);
      expect(animation.currentTime).toBe(0);
    }
  });

  it("puts every ring at the same moment of its cycle", () => {
    const rings = [new FakeAnimation("tracking-pulse", "running", forever), new FakeAnimation("tracking-pulse", "paused", forever)];
    expect(stepPulses(rings, 123_456)).toBe(2);
    expect(rings.map((ring) => ring.currentTime)).toEqual([123_456 % 2200, 123_456 % 2200]);
  });

  it("steps at once, about twelve times a second while shown, not while hidden, and stops", () => {
    vi.useFakeTimers();
    let now = 1_000;
    const ring = new FakeAnimation("tracking-pulse", "running", { duration: 2200, iterations: Infinity });
    const stop = startPulseStepping({ animations: () => [ring], now: () => now });
    expect(ring.currentTime).toBe(1_000);

    now = 1_100;
    vi.advanceTimersByTime(PULSE_STEP_MS);
    expect(ring.currentTime).toBe(1_100);
    now = 2_300;
    vi.advanceTimersByTime(1_000);
    expect(ring.currentTime).toBe(100);

    setVisibility("hidden");
    now = 3_000;
    vi.advanceTimersByTime(2_000);
    expect(ring.currentTime).toBe(100);
    expect(vi.getTimerCount()).toBe(0);

    setVisibility("visible");
    expect(ring.currentTime).toBe(800);

    stop();
    now = 4_000;
    vi.advanceTimersByTime(1_000);
    expect(ring.currentTime).toBe(800);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("moves the clock on at each step, before the rings, so a new second shares the step's frame", () => {
    vi.useFakeTimers();
    const clock = createClock();
    let now = 10_000;
    const seen: Array<[number, number | null]> = [];
    const ring = new FakeAnimation("tracking-pulse", "running", forever);
    const stop = startPulseStepping({
      animations: () => {
        seen.push([clock.getState().nowMs, ring.currentTime]);
        return [ring];
      },
      now: () => now,
      beforeStep: () => clock.update({ nowMs: now }),
    });
    now = 10_083;
    vi.advanceTimersByTime(PULSE_STEP_MS);
    stop();
    // The clock already shows the step's moment when the rings are moved to it.
    expect(seen).toEqual([
      [10_000, 0],
      [10_083, 10_000 % 2200],
    ]);
  });
});

describe("the pulse's steps and the desktop's reduced motion", () => {
  /** A desktop whose reduced-motion setting the test turns on and off. */
  function desktopMotion(reduced: boolean) {
    const listeners = new Set<() => void>();
    const list = {
      get matches() {
        return reduced;
      },
      addEventListener: (_type: string, listener: () => void) => listeners.add(listener),
      removeEventListener: (_type: string, listener: () => void) => listeners.delete(listener),
    };
    vi.stubGlobal("matchMedia", (query: string) => {
      expect(query).toBe(REDUCED_MOTION_QUERY);
      return list;
    });
    return {
      listeners,
      set(next: boolean) {
        reduced = next;
        act(() => listeners.forEach((listener) => listener()));
      },
    };
  }

  afterEach(() => {
    vi.unstubAllGlobals();
    Reflect.deleteProperty(document, "getAnimations");
  });

  it("steps only while a timer runs and the desktop lets things move, following the setting as it changes", () => {
    vi.useFakeTimers();
    const motion = desktopMotion(true);
    const looks = vi.fn(() => [] as Animation[]);
    Object.defineProperty(document, "getAnimations", { configurable: true, value: looks });
    const clock = createClock();
    const { rerender, unmount } = renderHook((props: { active: boolean }) => usePulseStepping(props.active, clock), {
      initialProps: { active: true },
    });

    // Reduced motion: no steps, so the page wakes for the clock's second alone.
    vi.advanceTimersByTime(1_000);
    expect(looks).not.toHaveBeenCalled();
    expect(vi.getTimerCount()).toBe(0);

    motion.set(false);
    looks.mockClear();
    vi.advanceTimersByTime(1_000);
    expect(looks.mock.calls.length).toBeGreaterThanOrEqual(11);

    motion.set(true);
    looks.mockClear();
    vi.advanceTimersByTime(1_000);
    expect(looks).not.toHaveBeenCalled();

    motion.set(false);
    rerender({ active: false });
    looks.mockClear();
    vi.advanceTimersByTime(1_000);
    expect(looks).not.toHaveBeenCalled();

    unmount();
    expect(motion.listeners.size).toBe(0);
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("the pulse and the window's focus", () => {
  const forever = { duration: 2200, iterations: Infinity };
  const root = () => document.documentElement;

  /** A window whose focus the test gives and takes, as the desktop does. */
  function windowFocus(focused: boolean) {
    vi.spyOn(document, "hasFocus").mockImplementation(() => focused);
    return (next: boolean) => {
      focused = next;
      act(() => void window.dispatchEvent(new FocusEvent(next ? "focus" : "blur")));
    };
  }

  /**
   * The page's rings as the stylesheet makes them: none while the root rests them, else one per
   * dot, each new one playing on its own from the start of its cycle.
   */
  function stylesheetRings() {
    let rings: FakeAnimation[] = [];
    const current = () => {
      if (root().classList.contains(PULSE_RESTING_CLASS)) rings = [];
      else if (rings.length === 0) rings = [0, 1].map(() => new FakeAnimation("tracking-pulse", "running", forever));
      return rings;
    };
    const looks = vi.fn(() => current() as unknown as Animation[]);
    Object.defineProperty(document, "getAnimations", { configurable: true, value: looks });
    return { looks, rings: current };
  }

  afterEach(() => {
    vi.restoreAllMocks();
    Reflect.deleteProperty(document, "getAnimations");
    root().classList.remove(PULSE_RESTING_CLASS);
  });

  it("steps while focused, rests without a timer of its own while not, and resumes at once on focus, every ring at the same moment", () => {
    vi.useFakeTimers({ now: 50_000 });
    const focus = windowFocus(true);
    const { looks, rings } = stylesheetRings();
    const clock = createClock();
    const { unmount } = renderHook(() => usePulseStepping(true, clock));
    vi.advanceTimersByTime(1_000);
    expect(looks.mock.calls.length).toBeGreaterThanOrEqual(11);
    expect(root().classList.contains(PULSE_RESTING_CLASS)).toBe(false);

    focus(false);
    looks.mockClear();
    vi.advanceTimersByTime(5_000);
    expect(looks).not.toHaveBeenCalled();
    expect(vi.getTimerCount()).toBe(0);
    expect(root().classList.contains(PULSE_RESTING_CLASS)).toBe(true);
    expect(rings()).toEqual([]);

    // Back in focus: the rings come back and are put in step before any timer runs.
    const back = performance.now();
    focus(true);
    expect(root().classList.contains(PULSE_RESTING_CLASS)).toBe(false);
    expect(looks).toHaveBeenCalledTimes(1);
    expect(rings().map((ring) => [ring.playState, ring.currentTime])).toEqual([
      ["paused", back % 2200],
      ["paused", back % 2200],
    ]);
    looks.mockClear();
    vi.advanceTimersByTime(1_000);
    expect(looks.mock.calls.length).toBeGreaterThanOrEqual(11);

    unmount();
    expect(root().classList.contains(PULSE_RESTING_CLASS)).toBe(false);
    expect(vi.getTimerCount()).toBe(0);
  });

  it.each([
    { what: "a window shown without the focus from the start", active: true, reduced: false, rests: true },
    { what: "reduced motion as well", active: true, reduced: true, rests: true },
    { what: "no timer (no rings to rest)", active: false, reduced: false, rests: false },
  ])("$what: no steps", ({ active, reduced, rests }) => {
    vi.useFakeTimers();
    windowFocus(false);
    vi.stubGlobal("matchMedia", () => ({ matches: reduced, addEventListener: () => undefined, removeEventListener: () => undefined }));
    const { looks } = stylesheetRings();
    const { unmount } = renderHook(() => usePulseStepping(active, createClock()));
    vi.advanceTimersByTime(1_000);
    expect(looks).not.toHaveBeenCalled();
    expect(vi.getTimerCount()).toBe(0);
    expect(root().classList.contains(PULSE_RESTING_CLASS)).toBe(rests);
    unmount();
    vi.unstubAllGlobals();
  });

  it("a timer that ends while the window rests leaves nothing resting", () => {
    windowFocus(false);
    const { rerender, unmount } = renderHook((props: { active: boolean }) => usePulseStepping(props.active, createClock()), {
      initialProps: { active: true },
    });
    expect(root().classList.contains(PULSE_RESTING_CLASS)).toBe(true);
    rerender({ active: false });
    expect(root().classList.contains(PULSE_RESTING_CLASS)).toBe(false);
    unmount();
  });
});
