// The time since the last input, from a compositor's notices "idle for the timeout" and
// "resumed". The idle notice comes exactly one timeout after the last input, so from then on
// the time since the last input is the time since the notice plus the timeout. Before it (the
// user is active, or was less than one timeout ago) the time is counted as none.
#pragma once

#include <chrono>

namespace hourglade {

class IdleNotices {
 public:
  using Clock = std::chrono::steady_clock;

  explicit IdleNotices(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  void idled(Clock::time_point now) {
    idle_ = true;
    idle_notice_at_ = now;
  }
  void resumed() { idle_ = false; }

  std::chrono::milliseconds since_last_input(Clock::time_point now) const {
    if (!idle_) return std::chrono::milliseconds(0);
    const auto since_notice = now > idle_notice_at_ ? now - idle_notice_at_ : Clock::duration(0);
    return std::chrono::duration_cast<std::chrono::milliseconds>(since_notice) + timeout_;
  }

 private:
  std::chrono::milliseconds timeout_;
  bool idle_ = false;
  Clock::time_point idle_notice_at_{};
};

}  // namespace hourglade
