// How this process was started: the managed state that start-up puts once, before the shell
// builds anything, and that setup and the track reminder read.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace hourglade {

struct LaunchOptions {
  // Started by the session's autostart ("--at-login"): the window stays hidden where a panel
  // shows the tray icon.
  bool at_login = false;
};

// Takes `flag` out of the arguments (after the program's name); whether it was there.
inline bool take_flag(std::vector<std::string>& args, std::string_view flag) {
  if (args.empty()) return false;
  const auto first = args.begin() + 1;
  const auto end = std::remove(first, args.end(), flag);
  const bool found = end != args.end();
  args.erase(end, args.end());
  return found;
}

}  // namespace hourglade
