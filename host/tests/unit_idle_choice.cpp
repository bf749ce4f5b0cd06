// Which idle time source a session gets.
#include <gtest/gtest.h>

#include "platform/idle_backends.h"

namespace hourglade {
namespace {

struct ChoiceCase {
  const char* name;
  IdleEnvironment environment;
  IdleBackend backend;
};

class IdleChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(IdleChoice, FollowsTheSessionTypeAndTheServicesOnTheBus) {
  EXPECT_EQ(choose_idle_backend(GetParam().environment), GetParam().backend);
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, IdleChoice,
    ::testing::Values(
        ChoiceCase{"x11", {"x11", false, false}, IdleBackend::x11},
        ChoiceCase{"x11_with_gnome_services", {"x11", true, true}, IdleBackend::x11},
        ChoiceCase{"unknown_type", {"", false, false}, IdleBackend::x11},
        ChoiceCase{"tty", {"tty", false, true}, IdleBackend::x11},
        ChoiceCase{"gnome_wayland", {"wayland", true, true}, IdleBackend::mutter},
        ChoiceCase{"kde_wayland", {"wayland", false, true}, IdleBackend::screensaver},
        ChoiceCase{"other_wayland", {"wayland", false, false}, IdleBackend::unavailable}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace hourglade
