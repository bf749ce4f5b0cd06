// The user's switches for daily use, kept in one small key file under the user's configuration
// folder ($XDG_CONFIG_HOME/hourglade/settings.ini). Both are off until the user turns them on.
//
// Reading never fails: a missing file gives the defaults; a file that cannot be parsed, or a
// switch whose value is not a boolean, reads as the default and the file is written again whole,
// so the next read finds it sound.
//
// Thread-safety: the functions touch only the file they are given; callers serialise writes.
#pragma once

#include <string>

#include "shell/shell.h"

namespace hourglade {

struct DailySettings {
  bool start_at_login = false;
  bool remind_to_track = false;
  bool operator==(const DailySettings&) const = default;
};

// $XDG_CONFIG_HOME/hourglade/settings.ini (GLib's user configuration folder).
std::string settings_file_path();

// What the file says, the defaults where it says nothing sound; `repaired` tells that the file was
// damaged and has been written again (or that the attempt was made: a write that fails is
// reported on the standard error stream and the defaults still stand).
struct SettingsRead {
  DailySettings settings;
  bool repaired = false;
};
SettingsRead read_settings(const std::string& path);

// Writes the whole file atomically (a new file renamed over the old), making its folder.
Status write_settings(const std::string& path, const DailySettings& settings);

}  // namespace hourglade
