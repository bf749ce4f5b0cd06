/*
 * Decides whether an exit may go ahead purely from recorded events and the caller's clock
 * readings, without waiting.
 */
#include "shell/quit_drain.h"

namespace hourglade {

bool QuitDrain::begin(Clock::time_point now) {
  if (started_) return false;
  started_ = now;
  return true;
}

QuitDrain::Clock::time_point QuitDrain::commands_deadline() const {
  return started_.value_or(Clock::time_point{}) + commands_bound_;
}

QuitDrain::Next QuitDrain::next(Clock::time_point now) const {
  if (!started_ || !exit_status_) return Next::keep_running;
  // Begun at 10 s with the 2 s bound, 12 s exactly already drains.
  if (page_calls_taken_ || now >= commands_deadline()) return Next::drain_and_exit;
  return Next::wait_for_page;
}

}  // namespace hourglade
