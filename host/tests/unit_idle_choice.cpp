// Which idle time source a session gets, and how the chosen one is kept or dropped.
#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "platform/idle_backends.h"
#include "platform/idle_notices.h"

namespace hourglade {
namespace {

using namespace std::chrono_literals;
using B = IdleBackend;

// --- The candidates per session -------------------------------------------------------------

struct CandidatesCase {
  const char* name;
  IdleEnvironment environment;
  std::vector<IdleBackend> candidates;
  friend void PrintTo(const CandidatesCase& c, std::ostream* os) { *os << c.name; }
};

class IdleCandidates : public ::testing::TestWithParam<CandidatesCase> {};

TEST_P(IdleCandidates, FollowTheSessionType) {
  EXPECT_EQ(idle_candidates(GetParam().environment), GetParam().candidates);
}

const std::vector<IdleBackend> kOnWayland{B::mutter, B::wayland, B::screensaver};
const std::vector<IdleBackend> kOnX11{B::mutter, B::x11};

INSTANTIATE_TEST_SUITE_P(
    Sessions, IdleCandidates,
    ::testing::Values(CandidatesCase{"wayland", {"wayland", true}, kOnWayland},
                      CandidatesCase{
                          "wayland_type_without_the_variable", {"wayland", false}, kOnWayland},
                      CandidatesCase{"tty_session_running_a_compositor", {"tty", true}, kOnWayland},
                      CandidatesCase{"unknown_type_with_a_compositor", {"", true}, kOnWayland},
                      CandidatesCase{"x11", {"x11", false}, kOnX11},
                      CandidatesCase{"x11_nested_in_a_compositor", {"x11", true}, kOnX11},
                      CandidatesCase{"unknown_type_no_compositor", {"", false}, kOnX11},
                      CandidatesCase{"tty_without_a_compositor", {"tty", false}, kOnX11}),
    [](const auto& p) { return std::string(p.param.name); });

// --- The choice by what answers ---------------------------------------------------------------

IdleReading ms(long value) { return std::chrono::milliseconds(value); }
const IdleReading kNever = std::unexpected(IdleFailure::never);
const IdleReading kFailed = std::unexpected(IdleFailure::failed);

// A backend's readings, one per call; the last one repeats.
class ScriptedSource : public IdleSource {
 public:
  explicit ScriptedSource(std::deque<IdleReading> readings) : readings_(std::move(readings)) {}
  IdleReading idle_time() override {
    IdleReading reading = readings_.front();
    if (readings_.size() > 1) readings_.pop_front();
    return reading;
  }

 private:
  std::deque<IdleReading> readings_;
};

// The desktop under test: what each backend answers, one script per backend made; a backend
// with no script is not there at all (its maker gives none). Records what was made.
struct Desktop {
  explicit Desktop(std::map<IdleBackend, std::vector<IdleReading>> given)
      : answers(std::move(given)) {}
  std::map<IdleBackend, std::vector<IdleReading>> answers;
  std::vector<IdleBackend> made;
  std::chrono::steady_clock::time_point now{};

  ChoosingIdleSource source(std::vector<IdleBackend> candidates) {
    return ChoosingIdleSource(
        std::move(candidates),
        [this](IdleBackend backend) -> std::shared_ptr<IdleSource> {
          made.push_back(backend);
          auto found = answers.find(backend);
          if (found == answers.end()) return nullptr;
          return std::make_shared<ScriptedSource>(
              std::deque<IdleReading>(found->second.begin(), found->second.end()));
        },
        [this] { return now; });
  }
};

struct ChoiceCase {
  const char* name;
  std::vector<IdleBackend> candidates;
  std::map<IdleBackend, std::vector<IdleReading>> answers;
  std::optional<IdleBackend> chosen;
  IdleReading first_reading;
  std::vector<IdleBackend> asked;
  friend void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }
};

class IdleChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(IdleChoice, TakesTheFirstThatAnswers) {
  Desktop desktop(GetParam().answers);
  auto source = desktop.source(GetParam().candidates);
  EXPECT_EQ(source.idle_time(), GetParam().first_reading);
  EXPECT_EQ(source.backend(), GetParam().chosen);
  EXPECT_EQ(desktop.made, GetParam().asked);
}

INSTANTIATE_TEST_SUITE_P(
    Desktops, IdleChoice,
    ::testing::Values(
        ChoiceCase{"gnome_wayland_mutter",
                   kOnWayland,
                   {{B::mutter, {ms(1200)}}, {B::wayland, {ms(0)}}},
                   B::mutter,
                   ms(1200),
                   {B::mutter}},
        // KWin owns the screen saver name but answers NotSupported; it offers the protocols.
        ChoiceCase{"kde_wayland_protocol_before_the_screen_saver",
                   kOnWayland,
                   {{B::mutter, {kNever}}, {B::wayland, {ms(0)}}, {B::screensaver, {kNever}}},
                   B::wayland,
                   ms(0),
                   {B::mutter, B::wayland}},
        ChoiceCase{"sway_protocol",
                   kOnWayland,
                   {{B::mutter, {kNever}}, {B::wayland, {ms(0)}}, {B::screensaver, {kNever}}},
                   B::wayland,
                   ms(0),
                   {B::mutter, B::wayland}},
        ChoiceCase{"screen_saver_where_it_really_answers",
                   kOnWayland,
                   {{B::mutter, {kNever}}, {B::screensaver, {ms(7000)}}},
                   B::screensaver,
                   ms(7000),
                   {B::mutter, B::wayland, B::screensaver}},
        ChoiceCase{"not_supported_everywhere_is_no_source",
                   kOnWayland,
                   {{B::mutter, {kNever}}, {B::wayland, {kNever}}, {B::screensaver, {kNever}}},
                   std::nullopt,
                   kNever,
                   {B::mutter, B::wayland, B::screensaver}},
        ChoiceCase{"xfce_x11",
                   kOnX11,
                   {{B::mutter, {kNever}}, {B::x11, {ms(300)}}},
                   B::x11,
                   ms(300),
                   {B::mutter, B::x11}},
        ChoiceCase{"gnome_x11_mutter",
                   kOnX11,
                   {{B::mutter, {ms(5)}}, {B::x11, {ms(6)}}},
                   B::mutter,
                   ms(5),
                   {B::mutter}},
        ChoiceCase{"busy_mutter_falls_through_to_one_that_answers",
                   kOnX11,
                   {{B::mutter, {kFailed}}, {B::x11, {ms(300)}}},
                   B::x11,
                   ms(300),
                   {B::mutter, B::x11}},
        // A candidate that failed only this time: not "no source" yet.
        ChoiceCase{"busy_and_nothing_else_is_a_failure_this_time",
                   kOnWayland,
                   {{B::mutter, {kFailed}}, {B::screensaver, {kNever}}},
                   std::nullopt,
                   kFailed,
                   {B::mutter, B::wayland, B::screensaver}}),
    [](const auto& p) { return std::string(p.param.name); });

// --- The choice over time ---------------------------------------------------------------------

TEST(ChoosingIdleSource, NoSourceIsAskedAgainOnlyAfterTheRetryIntervalAndOneAppearingIsTaken) {
  Desktop desktop({{B::mutter, {kNever}}});
  auto source = desktop.source(kOnX11);
  EXPECT_EQ(source.idle_time(), kNever);
  desktop.now += 59s;
  EXPECT_EQ(source.idle_time(), kNever);
  EXPECT_EQ(desktop.made.size(), 2u) << "asked again before the retry interval";
  desktop.answers[B::x11] = {ms(42)};
  desktop.now += 1s;
  EXPECT_EQ(source.idle_time(), ms(42));
  EXPECT_EQ(source.backend(), B::x11);
  EXPECT_EQ(desktop.made, (std::vector<IdleBackend>{B::mutter, B::x11, B::mutter, B::x11}));
}

TEST(ChoosingIdleSource, AFailureThisTimeKeepsTheSourceAndNeverDropsItAtOnce) {
  // Mutter answers, then is busy once, then leaves the bus (the shell restarts on X11).
  Desktop desktop({{B::mutter, {ms(10), kFailed, ms(20), kNever}}, {B::x11, {ms(30)}}});
  auto source = desktop.source(kOnX11);
  EXPECT_EQ(source.idle_time(), ms(10));
  EXPECT_EQ(source.idle_time(), kFailed);
  EXPECT_EQ(source.backend(), B::mutter);
  EXPECT_EQ(source.idle_time(), ms(20));
  desktop.answers[B::mutter] = {kNever};  // gone from the bus: a new Mutter source says so too
  EXPECT_EQ(source.idle_time(), ms(30));
  EXPECT_EQ(source.backend(), B::x11);
  EXPECT_EQ(desktop.made, (std::vector<IdleBackend>{B::mutter, B::mutter, B::x11}));
}

TEST(ChoosingIdleSource, AfterAFailureThisTimeTheChoiceIsMadeAgainAtTheNextReading) {
  Desktop desktop({{B::mutter, {kFailed}}});
  auto source = desktop.source(kOnX11);
  EXPECT_EQ(source.idle_time(), kFailed);
  desktop.answers[B::mutter] = {ms(8)};
  EXPECT_EQ(source.idle_time(), ms(8));
  EXPECT_EQ(source.backend(), B::mutter);
}

// --- D-Bus errors -----------------------------------------------------------------------------

struct BusErrorCase {
  const char* error_name;
  IdleFailure failure;
};

class BusErrors : public ::testing::TestWithParam<BusErrorCase> {};

TEST_P(BusErrors, MeanNeverOnlyWhenTheMethodIsNotThere) {
  EXPECT_EQ(classify_bus_error(GetParam().error_name), GetParam().failure);
}

INSTANTIATE_TEST_SUITE_P(
    Names, BusErrors,
    ::testing::Values(BusErrorCase{"org.freedesktop.DBus.Error.NotSupported", IdleFailure::never},
                      BusErrorCase{"org.freedesktop.DBus.Error.UnknownMethod", IdleFailure::never},
                      BusErrorCase{"org.freedesktop.DBus.Error.UnknownObject", IdleFailure::never},
                      BusErrorCase{"org.freedesktop.DBus.Error.UnknownInterface",
                                   IdleFailure::never},
                      BusErrorCase{"org.freedesktop.DBus.Error.ServiceUnknown", IdleFailure::never},
                      BusErrorCase{"org.freedesktop.DBus.Error.NameHasNoOwner", IdleFailure::never},
                      BusErrorCase{"org.freedesktop.DBus.Error.NoReply", IdleFailure::failed},
                      BusErrorCase{"org.freedesktop.DBus.Error.Timeout", IdleFailure::failed},
                      BusErrorCase{"org.freedesktop.DBus.Error.Failed", IdleFailure::failed},
                      BusErrorCase{"org.kde.SomethingElse", IdleFailure::failed},
                      BusErrorCase{"", IdleFailure::failed}));

// --- A compositor's idle notices --------------------------------------------------------------

TEST(IdleNotices, TheTimeSinceTheLastInputIsTheTimeSinceTheNoticePlusTheTimeout) {
  using Clock = IdleNotices::Clock;
  const Clock::time_point t0{};
  IdleNotices notices(1000ms);
  struct Step {
    char event;  // 'i' idle notice, 'r' resumed, '-' none
    std::chrono::milliseconds at;
    std::chrono::milliseconds expect;
  };
  for (const Step& step : std::vector<Step>{{'-', 0ms, 0ms},
                                            {'-', 900ms, 0ms},  // active: counted as none
                                            {'i', 1000ms, 1000ms},
                                            {'-', 301'000ms, 301'000ms},
                                            {'r', 301'500ms, 0ms},
                                            {'-', 302'000ms, 0ms},
                                            {'i', 303'500ms, 1000ms},
                                            {'-', 303'750ms, 1250ms}}) {
    if (step.event == 'i') notices.idled(t0 + step.at);
    if (step.event == 'r') notices.resumed();
    EXPECT_EQ(notices.since_last_input(t0 + step.at), step.expect) << "at " << step.at.count();
  }
}

}  // namespace
}  // namespace hourglade
