// "Start at login": the user's XDG autostart entry ($XDG_CONFIG_HOME/autostart/, named as the
// installed desktop entry), which every desktop's session starts at login. The entry's presence
// is the switch's state, read again each time the switch is shown, so that a change made in the
// desktop's own startup settings shows; an entry a desktop turned off (Hidden=true, or GNOME's
// X-GNOME-Autostart-enabled=false) counts as off.
//
// Thread-safety: the functions touch only the file they are given.
#pragma once

#include <string>
#include <string_view>

#include "shell/shell.h"

namespace hourglade {

// The flag that the entry's command carries: the app starts without showing its window where a
// panel shows its tray icon, and with it where none does.
inline constexpr std::string_view kAtLoginFlag = "--at-login";

// $XDG_CONFIG_HOME/autostart/<desktop_file_name>.
std::string autostart_entry_path(std::string_view desktop_file_name);

// The entry's whole text for the program at `executable` (an absolute path).
std::string autostart_entry_text(std::string_view executable);

// One argument of an entry's Exec key, quoted as the desktop entry specification asks where it
// needs it, then escaped as a key file's string value.
std::string exec_argument(std::string_view argument);

bool autostart_enabled(const std::string& path);
// Writes the entry (making the folder), replacing whatever was there.
Status enable_autostart(const std::string& path, std::string_view executable);
// Removes the entry; no entry is success.
Status disable_autostart(const std::string& path);

}  // namespace hourglade
