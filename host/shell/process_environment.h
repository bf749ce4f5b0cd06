// The environment the host sets for itself: JavaScriptCore without its JIT tiers, WebKit on the
// C library's allocator, WebKit's memory pressure monitor off, and WebKit's remote inspector
// servers closed. It is changed once, before the toolkit starts, and the programs the app opens
// (the browser of a sign-in) get the user's own environment back.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace hourglade {

// One variable the host changes: its value for the host (none: removed) and the user's value
// before the change (none: it was not set), which the programs the app opens get back.
struct EnvironmentChange {
  std::string name;
  std::optional<std::string> host_value;
  std::optional<std::string> user_value;
  bool operator==(const EnvironmentChange&) const = default;
};

// JavaScriptCore's JIT switch, which the web process inherits from the host.
inline constexpr const char* kJitVariable = "JSC_useJIT";

using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

// What the host changes, given the environment it started with. A value the user set for the
// JIT, the allocator or the memory monitor stays. The inspector servers would let any local user
// drive the page (and read what it holds) over loopback without a login, so they are removed,
// except in a test build started to be driven by the test tools (`automation`).
std::vector<EnvironmentChange> plan_host_environment(const EnvironmentLookup& lookup,
                                                     bool automation);

// Applies the plan to this process once and keeps it for children_environment(). Call it while
// the process has one thread: setenv beside threads that read the environment is undefined.
void prepare_host_environment(bool automation);

// The changes prepare_host_environment made (empty before it ran).
const std::vector<EnvironmentChange>& host_environment_changes();

}  // namespace hourglade
