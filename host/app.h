// Start-up and assembly of the application.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace hourglade {

// Ends the process itself, with the shell's exit status once the shell has run, so code placed
// after the call is not reached.
int run();
void handle_second_launch(Shell& app, const std::vector<std::string>& args,
                          const std::string& cwd);
Status setup_app(Shell& app);
void handle_window_event(Shell& app, std::string_view label, WindowEvent& event);
void handle_run_event(Shell& app, RunEvent& event);

}  // namespace hourglade
