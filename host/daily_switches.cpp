/*
 * Keeps the two daily switches in step with the settings file and the autostart entry. Reading and
 * setting both pass through read_locked under the mutex, so a change starts from freshly
 * reconciled values. The reminder flag is also mirrored in an atomic, which can be read without
 * waiting for file work.
 */
#include "daily_switches.h"

#include <unistd.h>

#include <array>

#include "build_constants.h"
#include "platform/autostart_entry.h"

namespace hourglade {

namespace {

std::string own_executable() {
  std::array<char, 4096> path{};
  // readlink adds no terminating null, so the returned length alone marks the end of the path.
  const ssize_t length = readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (length <= 0) return "hourglade";
  return std::string(path.data(), static_cast<std::size_t>(length));
}

}  // namespace

SwitchPaths system_switch_paths() {
  return {settings_file_path(),
          autostart_entry_path(std::string(build::kBundleIdentifier) + ".desktop"),
          own_executable()};
}

DailySettings DailySwitches::read_locked() {
  DailySettings settings = read_settings(paths_.settings).settings;
  const bool entry = autostart_enabled(paths_.autostart);
  // With false in the file and an enabled entry, the result is true and the file is rewritten. A
  // failed write is ignored because the next read compares again.
  if (settings.start_at_login != entry) {
    settings.start_at_login = entry;
    (void)write_settings(paths_.settings, settings);
  }
  remind_.store(settings.remind_to_track);
  return settings;
}

DailySettings DailySwitches::read() {
  std::lock_guard lock(mutex_);
  return read_locked();
}

Result<DailySettings> DailySwitches::set(std::string_view id, bool on) {
  std::lock_guard lock(mutex_);
  DailySettings settings = read_locked();
  if (id == kStartAtLoginSwitch) {
    const Status changed = on ? enable_autostart(paths_.autostart, paths_.executable)
                              : disable_autostart(paths_.autostart);
    if (!changed) return std::unexpected(changed.error());
    settings.start_at_login = on;
  } else if (id == kRemindToTrackSwitch) {
    settings.remind_to_track = on;
  } else {
    return std::unexpected(Error("Unknown setting: ") + std::string(id));
  }
  // A failed write fails only the reminder switch, whose sole record is this file. The start
  // switch already took effect through its entry, from which a later read corrects the file.
  if (auto written = write_settings(paths_.settings, settings); !written) {
    if (id == kRemindToTrackSwitch) return std::unexpected(written.error());
  }
  remind_.store(settings.remind_to_track);
  return settings;
}

nlohmann::json switches_json(const DailySettings& settings) {
  return {{"remindToTrack", settings.remind_to_track}, {"startAtLogin", settings.start_at_login}};
}

}  // namespace hourglade
