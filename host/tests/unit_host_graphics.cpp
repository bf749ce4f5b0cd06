// When the host keeps GL out of its own process: only where the display is certainly X11 and
// the user has not chosen GDK's GL mode.
#include <gtest/gtest.h>

#include "shell/gtk/host_graphics.h"

namespace hourglade::gtk {
namespace {

struct GlCase {
  const char* name;
  GraphicsEnvironment environment;
  bool off;
};

class HostGl : public ::testing::TestWithParam<GlCase> {};

TEST_P(HostGl, StaysOffOnlyOnACertainX11Display) {
  EXPECT_EQ(host_gl_can_stay_off(GetParam().environment), GetParam().off);
}

const std::nullopt_t unset = std::nullopt;

INSTANTIATE_TEST_SUITE_P(
    Sessions, HostGl,
    ::testing::Values(
        GlCase{"x11", {":0", unset, unset, unset}, true},
        GlCase{"x11_empty_wayland_variable", {":0", "", unset, unset}, true},
        GlCase{"x11_forced_on_wayland", {":0", "wayland-0", "x11", unset}, true},
        GlCase{"wayland_with_xwayland", {":0", "wayland-0", unset, unset}, false},
        GlCase{"wayland_forced", {":0", unset, "wayland", unset}, false},
        GlCase{"backend_list", {":0", unset, "wayland,x11", unset}, false},
        GlCase{"no_display", {unset, unset, unset, unset}, false},
        GlCase{"empty_display", {"", unset, unset, unset}, false},
        GlCase{"user_chose_gl", {":0", unset, unset, "always"}, false}),
    [](const ::testing::TestParamInfo<GlCase>& param_info) {
      return std::string(param_info.param.name);
    });

TEST(ScopedEnvironmentVariable, SetsOrRemovesForTheScopeAndPutsBackWhatWasThere) {
  setenv("HOURGLADE_TEST_VARIABLE", "before", 1);
  {
    ScopedEnvironmentVariable scoped("HOURGLADE_TEST_VARIABLE", "during");
    EXPECT_STREQ(std::getenv("HOURGLADE_TEST_VARIABLE"), "during");
    ScopedEnvironmentVariable removed("HOURGLADE_TEST_VARIABLE", nullptr);
    EXPECT_EQ(std::getenv("HOURGLADE_TEST_VARIABLE"), nullptr);
  }
  EXPECT_STREQ(std::getenv("HOURGLADE_TEST_VARIABLE"), "before");
  unsetenv("HOURGLADE_TEST_VARIABLE");
  {
    ScopedEnvironmentVariable scoped("HOURGLADE_TEST_VARIABLE", "during");
  }
  EXPECT_EQ(std::getenv("HOURGLADE_TEST_VARIABLE"), nullptr);
}

}  // namespace
}  // namespace hourglade::gtk
