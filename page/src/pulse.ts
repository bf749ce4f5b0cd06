// The tracking pulse's rings are CSS animations ("tracking-pulse", styles/app.css). Left to play
// on their own, the engine renders a frame at the display's rate (60 a second) for as long as
// they run, to move a ring a few pixels over 2.2 s. While a timer runs, this holds them paused
// and moves them on twelve times a second, every ring to the same moment of its cycle, so the
// page renders one small frame per step and sleeps in between; the eye sees the same slow pulse.
// A steps() timing function in the stylesheet is no substitute: the window then changes twelve
// times a second, but WebKit goes on running its rendering loop at the display's rate.
// Animations that do not repeat forever are left alone: with reduced motion the stylesheet
// plays them once, at once, and they stand still. Nothing is stepped then, so while the desktop
// asks for reduced motion the steps do not run at all (the clock keeps its own second).
//
// The pulse moves only while the window has the keyboard focus, that is while the user is
// looking at it. Shown beside other work, minimised or hidden, it rests as under reduced motion:
// the root carries PULSE_RESTING_CLASS, the stylesheet takes the rings' animation away (the dots
// stay), and no step runs. When the window takes the focus again the class goes and the first
// step, in the same task, pauses the rings the stylesheet brings back at the current moment of
// their cycle, before a frame shows them.
//
// Each frame costs the web process and the host far more than its few pixels (a rendering
// update, a shared-memory frame and its hand-over), so each step also moves the page's clock
// on: the running time then changes in a step's frame instead of a frame of its own.
import { useEffect, useState } from "preact/hooks";
import { tickClock, type Clock } from "./clock";
import { everyWhileVisible } from "./visible";

export const PULSE_ANIMATION = "tracking-pulse";
export const PULSE_STEPS_PER_SECOND = 12;
export const PULSE_STEP_MS = 1000 / PULSE_STEPS_PER_SECOND;

/** What stepping needs of an animation (a CSSAnimation in the page). */
export interface SteppedAnimation {
  readonly animationName?: string;
  readonly playState: string;
  readonly effect: { getTiming(): { duration?: number | string; iterations?: number } } | null;
  currentTime: number | null | CSSNumberish;
  pause(): void;
}

/**
 * Moves every endlessly repeating pulse animation to `nowMs` within its cycle, pausing those
 * that still play on their own. Gives how many it moved.
 */
export function stepPulses(animations: Iterable<SteppedAnimation>, nowMs: number): number {
  let moved = 0;
  for (const animation of animations) {
    if (animation.animationName !== PULSE_ANIMATION) continue;
    const timing = animation.effect?.getTiming();
    const duration = timing?.duration;
    if (timing?.iterations !== Infinity || typeof duration !== "number" || duration <= 0) continue;
    if (animation.playState !== "paused") animation.pause();
    animation.currentTime = nowMs % duration;
    moved += 1;
  }
  return moved;
}

/** The document's animations; none where the engine has no Web Animations API. */
function documentAnimations(): Iterable<SteppedAnimation> {
  return typeof document.getAnimations === "function" ? (document.getAnimations() as unknown as SteppedAnimation[]) : [];
}

/** What a run of steps reads and does; each part has the page's own by default. */
export interface PulseStepping {
  animations?: () => Iterable<SteppedAnimation>;
  now?: () => number;
  /** Called first at each step. */
  beforeStep?: () => void;
}

/** Steps the document's pulses from now on while it is visible; gives the stop function. */
export function startPulseStepping({
  animations = documentAnimations,
  now = () => performance.now(),
  beforeStep = () => undefined,
}: PulseStepping = {}): () => void {
  const step = () => {
    beforeStep();
    stepPulses(animations(), now());
  };
  step();
  return everyWhileVisible(step, PULSE_STEP_MS, step);
}

export const REDUCED_MOTION_QUERY = "(prefers-reduced-motion: reduce)";

/** Whether the desktop asks for reduced motion; follows the setting as the user changes it. */
export function useReducedMotion(): boolean {
  const query = () => (typeof matchMedia === "function" ? matchMedia(REDUCED_MOTION_QUERY) : null);
  const [reduced, setReduced] = useState(() => query()?.matches ?? false);
  useEffect(() => {
    const list = query();
    if (!list) return;
    const follow = () => setReduced(list.matches);
    follow();
    list.addEventListener("change", follow);
    return () => list.removeEventListener("change", follow);
  }, []);
  return reduced;
}

/** The root's class while the pulse rests (styles/app.css takes the rings' animation away). */
export const PULSE_RESTING_CLASS = "pulse-resting";

/** Whether the window has the keyboard focus; follows the page's focus and blur. */
export function useWindowFocus(): boolean {
  const [focused, setFocused] = useState(() => document.hasFocus());
  useEffect(() => {
    const onFocus = () => setFocused(true);
    const onBlur = () => setFocused(false);
    setFocused(document.hasFocus());
    window.addEventListener("focus", onFocus);
    window.addEventListener("blur", onBlur);
    return () => {
      window.removeEventListener("focus", onFocus);
      window.removeEventListener("blur", onBlur);
    };
  }, []);
  return focused;
}

/** Marks the root so that the pulse rests; gives the function that lets it move again. */
function restPulses(): () => void {
  document.documentElement.classList.add(PULSE_RESTING_CLASS);
  return () => document.documentElement.classList.remove(PULSE_RESTING_CLASS);
}

/**
 * While `active` (a timer runs, so the live dot and the running pulse show): steps the pulses
 * while the window has the focus and the pulse moves at all, moving `clock` on at each step, and
 * rests them while the window has not the focus.
 */
export function usePulseStepping(active: boolean, clock: Clock): void {
  const reduced = useReducedMotion();
  const focused = useWindowFocus();
  const resting = active && !focused;
  const moving = active && focused && !reduced;
  useEffect(() => (resting ? restPulses() : undefined), [resting]);
  useEffect(() => (moving ? startPulseStepping({ beforeStep: () => tickClock(clock) }) : undefined), [moving, clock]);
}
