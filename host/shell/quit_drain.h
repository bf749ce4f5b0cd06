// When the exit may go ahead. Two bounds run at once from the first exit request: the stop on
// quit's own (its HTTP client's time-out, in the runtime), which holds the exit back until that
// stop asks to exit again, and the one for the page's host commands: the calls the page sent
// before the quit are taken in (a round trip through the page), and the token commands already
// queued may finish. The exit goes ahead once an exit request has passed (the stop is over)
// and the page's calls are in, or the commands' bound has run out; the queue then gets what is
// left of that bound. A quit with nothing pending ends at once.
//
// Thread-safety: none; the shell keeps it on the event-loop thread.
#pragma once

#include <chrono>
#include <optional>

namespace hourglade {

// How long the exit waits at most for the host commands the page called before it: a keyring
// write or delete takes milliseconds on an unlocked keyring and a few hundred on a busy one, so
// 2 s lets it land; a locked keyring asks the user for a password, which no short wait can
// cover, so a prompt nobody answers keeps the app for no longer than this. Under the stop's 3 s,
// a quit with a timer guarded is never made longer by a pending save.
inline constexpr std::chrono::milliseconds kQuitCommandsBound{2'000};

class QuitDrain {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Next {
    keep_running,    // no exit request has passed yet (none made, or the stop on quit runs)
    wait_for_page,   // the page's last calls are still on their way, within the bound
    drain_and_exit,  // drain the queue until commands_deadline(), then end the loop
  };

  explicit QuitDrain(Clock::duration commands_bound = kQuitCommandsBound)
      : commands_bound_(commands_bound) {}

  // An exit request arrived. The first one starts the commands' bound (true); later ones
  // change nothing (false).
  bool begin(Clock::time_point now);
  // Every call the page sent before the quit has reached the shell.
  void page_calls_taken() { page_calls_taken_ = true; }
  // An exit request passed the run-event callback with this status.
  void exit_passed(int status) { exit_status_ = status; }

  Next next(Clock::time_point now) const;

  bool begun() const { return started_.has_value(); }
  // Until when the host commands may run; meaningful once begun.
  Clock::time_point commands_deadline() const;
  // The status of the exit that passed (0 before one has).
  int exit_status() const { return exit_status_.value_or(0); }

 private:
  Clock::duration commands_bound_;
  std::optional<Clock::time_point> started_;
  std::optional<int> exit_status_;
  bool page_calls_taken_ = false;
};

}  // namespace hourglade
