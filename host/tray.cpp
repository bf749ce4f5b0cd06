#include "tray.h"

#include <chrono>
#include <string>

namespace hourglade {

void show_main_window(Shell& app) {
  if (!app.has_window(kMainWindow)) return;
  // Each step is attempted even when the one before failed.
  (void)app.unminimize_window(kMainWindow);
  (void)app.show_window(kMainWindow);
  (void)app.focus_window(kMainWindow);
}

std::optional<std::string> tray_title(std::optional<std::int64_t> started_at_ms,
                                      std::optional<std::int64_t> now_ms) {
  if (!started_at_ms || !now_ms) return std::nullopt;
  // A start at or after now counts as zero. Otherwise the difference fits in 64 unsigned bits,
  // and unsigned subtraction gives it without signed overflow for any two signed values.
  const std::uint64_t elapsed =
      *now_ms <= *started_at_ms
          ? 0
          : static_cast<std::uint64_t>(*now_ms) - static_cast<std::uint64_t>(*started_at_ms);
  const std::uint64_t hours = elapsed / 3'600'000;
  const std::uint64_t minutes = (elapsed / 60'000) % 60;
  return " " + std::to_string(hours) + (minutes < 10 ? ":0" : ":") + std::to_string(minutes);
}

namespace {
std::optional<std::int64_t> system_now_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}
}  // namespace

void update_tray_elapsed(Shell& app, std::optional<std::int64_t> started_at_ms) {
  if (!app.has_tray(kTrayId)) return;
  (void)app.set_tray_title(kTrayId, tray_title(started_at_ms, system_now_ms()));
}

}  // namespace hourglade
