#pragma once
// Start-up phases for the benchmarks: with HOURGLADE_START_TRACE set, each phase prints one
// line "start-phase NAME EPOCH_MS" to stderr, so that a benchmark can set them against the
// moment it started the process. Without the variable nothing is printed.
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace hourglade::gtk {

inline void trace_start_phase(const char* name) {
  static const bool enabled = std::getenv("HOURGLADE_START_TRACE") != nullptr;
  if (!enabled) return;
  const double now = std::chrono::duration<double, std::milli>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  std::fprintf(stderr, "start-phase %s %.1f\n", name, now);
}

}  // namespace hourglade::gtk
