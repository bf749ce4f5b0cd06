import type { Clock } from "../clock";
import type { PageContext } from "../context";
import type { PageState } from "../state";

/** What the main screen and its two views render from: the page, its state and the clock. */
export interface MainScreenProps {
  ctx: PageContext;
  state: PageState;
  clock: Clock;
}
