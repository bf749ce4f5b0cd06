// What the host changes in its own environment: its WebKit settings unless the user set them,
// and WebKit's inspector servers closed except for a test build being driven.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "shell/process_environment.h"

namespace hourglade {
namespace {

// A starting environment and the full list of changes it must lead to. The variables are a plain
// map, so the cases neither read nor alter the environment of the test process.
struct EnvironmentCase {
  const char* name;
  std::map<std::string, std::string> user;
  bool automation;
  // Compared as a whole and in order. In a change the second value is what to set, or none to
  // remove the variable, and the third is what the user had.
  std::vector<EnvironmentChange> expected;
};

class PlanHostEnvironment : public ::testing::TestWithParam<EnvironmentCase> {};

TEST_P(PlanHostEnvironment, ChangesWhatTheHostNeedsAndRemembersTheUsersValues) {
  const auto& user = GetParam().user;
  const auto plan = plan_host_environment(
      [&](const std::string& name) -> std::optional<std::string> {
        auto it = user.find(name);
        // Unset and set to an empty text must stay apart: the first is none, the second a value
        // that holds "". The case with an empty inspector variable rests on this, as its change
        // records "" as the old value.
        return it == user.end() ? std::nullopt : std::optional<std::string>(it->second);
      },
      GetParam().automation);
  EXPECT_EQ(plan, GetParam().expected);
}

// These three carry no old value, since they are planned only where the lookup finds none. With
// Malloc already "0", for example, the plan keeps just kJitOff and kMonitorOff.
const EnvironmentChange kJitOff{"JSC_useJIT", "0", std::nullopt};
const EnvironmentChange kSystemMalloc{"Malloc", "1", std::nullopt};
const EnvironmentChange kMonitorOff{"WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", std::nullopt};

INSTANTIATE_TEST_SUITE_P(
    Cases, PlanHostEnvironment,
    ::testing::Values(
        EnvironmentCase{"nothing_set", {}, false, {kJitOff, kSystemMalloc, kMonitorOff}},
        EnvironmentCase{"users_own_webkit_settings_stay",
                        {{"JSC_useJIT", "1"},
                         {"Malloc", "0"},
                         {"WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "0"}},
                        false,
                        {}},
        EnvironmentCase{"only_what_the_user_left_unset",
                        {{"Malloc", "0"}},
                        false,
                        {kJitOff, kMonitorOff}},
        EnvironmentCase{"inspector_servers_closed",
                        {{"WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:9222"},
                         {"WEBKIT_INSPECTOR_SERVER", "127.0.0.1:9223"}},
                        false,
                        {kJitOff, kSystemMalloc, kMonitorOff,
                         {"WEBKIT_INSPECTOR_HTTP_SERVER", std::nullopt, "127.0.0.1:9222"},
                         {"WEBKIT_INSPECTOR_SERVER", std::nullopt, "127.0.0.1:9223"}}},
        EnvironmentCase{"an_empty_inspector_value_is_removed_too",
                        {{"WEBKIT_INSPECTOR_HTTP_SERVER", ""}},
                        false,
                        {kJitOff, kSystemMalloc, kMonitorOff, {"WEBKIT_INSPECTOR_HTTP_SERVER", std::nullopt, ""}}},
        EnvironmentCase{"a_driven_test_build_keeps_the_inspector",
                        {{"WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:9222"}},
                        true,
                        {kJitOff, kSystemMalloc, kMonitorOff}}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace hourglade
