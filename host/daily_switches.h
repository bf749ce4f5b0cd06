// The two switches for daily use, "Start at login" and "Remind me to track", as the tray menu's
// check items and the page's settings menu show and change them. The settings file keeps both;
// for "Start at login" the autostart entry is the truth (a desktop's own startup settings may
// add, remove or turn it off), read again each time the switch is shown, and the file follows.
//
// Thread-safety: every member may be called from any thread; one mutex orders the file work.
#pragma once

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/settings_file.h"
#include "shell/shell.h"

namespace hourglade {

inline constexpr std::string_view kStartAtLoginSwitch = "start-at-login";
inline constexpr std::string_view kRemindToTrackSwitch = "remind-to-track";

struct SwitchPaths {
  std::string settings;    // the settings file
  std::string autostart;   // the user's autostart entry
  std::string executable;  // the program the autostart entry starts
};

// This user's paths, and this program as it runs.
SwitchPaths system_switch_paths();

class DailySwitches {
 public:
  explicit DailySwitches(SwitchPaths paths) : paths_(std::move(paths)) {}
  // The switches as they stand now.
  DailySettings read();
  // Turns one switch on or off; fails for an unknown id or when its file cannot be written (the
  // switch then stays as it was).
  Result<DailySettings> set(std::string_view id, bool on);
  // The last value read or set, for the monitor's tick.
  bool remind_to_track() const { return remind_.load(); }

 private:
  DailySettings read_locked();
  std::mutex mutex_;
  SwitchPaths paths_;
  std::atomic<bool> remind_{false};
};

// The switches as the page reads them.
nlohmann::json switches_json(const DailySettings& settings);

}  // namespace hourglade
