#include "shell/process_environment.h"

#include <cstdlib>
#include <utility>

namespace hourglade {

namespace {

std::vector<EnvironmentChange>& applied_changes() {
  static std::vector<EnvironmentChange> changes;
  return changes;
}
bool prepared = false;

}  // namespace

std::vector<EnvironmentChange> plan_host_environment(const EnvironmentLookup& lookup,
                                                     bool automation) {
  std::vector<EnvironmentChange> plan;
  // The page's script is small and runs mostly once: without JavaScriptCore's JIT tiers the
  // app's processes hold 7.5 MiB less (the web process inherits this).
  //
  // Without the JIT, JavaScriptCore also puts WebKit's own allocator into its smallest mode,
  // whose scavenger thread wakes every 5 ms for as long as anything allocates: with a timer
  // running and the window shown (the clock and the pulse redraw many times a second) it was a
  // quarter of the web process's CPU. WebKit's allocator reads Malloc when it first allocates,
  // which in the host is before this runs, so the web and network processes, which inherit
  // it, use the C library's allocator instead: the same memory here, and no such thread. The
  // host keeps its own JIT instead (toolkit_start.cpp).
  //
  // WebKit's memory pressure monitor is a thread of the host that reads the system's memory
  // figures every 5 s for as long as the app runs, and keeps the web process checking too:
  // with the window closed to the tray it was about half of what the whole app spent. What it
  // would release under pressure (caches of one small page) is little. WebKit reads it whenever
  // it starts a web process, so it stays set for the host's life.
  for (const auto& [name, value] : {std::pair{kJitVariable, "0"}, std::pair{"Malloc", "1"},
                                    std::pair{"WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1"}}) {
    if (!lookup(name)) plan.push_back({name, std::string(value), std::nullopt});
  }
  if (!automation) {
    for (const char* name : {"WEBKIT_INSPECTOR_HTTP_SERVER", "WEBKIT_INSPECTOR_SERVER"}) {
      if (auto user = lookup(name)) plan.push_back({name, std::nullopt, std::move(user)});
    }
  }
  return plan;
}

void prepare_host_environment(bool automation) {
  if (std::exchange(prepared, true)) return;
  auto& changes = applied_changes();
  changes = plan_host_environment(
      [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        return value ? std::optional<std::string>(value) : std::nullopt;
      },
      automation);
  for (const auto& change : changes) {
    if (change.host_value) {
      setenv(change.name.c_str(), change.host_value->c_str(), 1);
    } else {
      unsetenv(change.name.c_str());
    }
  }
}

const std::vector<EnvironmentChange>& host_environment_changes() { return applied_changes(); }

}  // namespace hourglade
