// When the exit may go ahead: the stop on quit and the page's host commands each have their own
// bound, both counted from the first exit request. Time here is a fake clock: plain time points.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shell/quit_drain.h"

namespace hourglade {
namespace {

using namespace std::chrono_literals;
using Clock = QuitDrain::Clock;
using Next = QuitDrain::Next;

const Clock::time_point kQuit = Clock::time_point{} + 1h;  // the first exit request

struct BudgetCase {
  const char* name;
  std::optional<Clock::duration> page_calls_taken;  // when the page's last calls were in
  std::optional<Clock::duration> exit_passed;       // when an exit request passed (stop over)
  Clock::duration checked;                          // when the shell looks
  Next expected;
};

class QuitBudget : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(QuitBudget, TheExitGoesAheadOnceTheStopIsOverAndThePageCallsAreInOrOutOfTime) {
  const BudgetCase& c = GetParam();
  QuitDrain drain(2s);
  ASSERT_TRUE(drain.begin(kQuit));
  if (c.page_calls_taken) drain.page_calls_taken();
  if (c.exit_passed) drain.exit_passed(0);
  EXPECT_EQ(drain.next(kQuit + c.checked), c.expected);
  EXPECT_EQ(drain.commands_deadline(), kQuit + 2s);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuitBudget,
    ::testing::Values(
        // Nothing guarded, nothing pending: the round trip through the page is all there is.
        BudgetCase{"nothing_pending_ends_at_once", 5ms, 1ms, 5ms, Next::drain_and_exit},
        // The stop on quit still runs: its own bound (3 s) decides, not the commands'.
        BudgetCase{"stop_running_keeps_the_loop", 5ms, std::nullopt, 2500ms,
                   Next::keep_running},
        BudgetCase{"stop_running_past_the_commands_bound", std::nullopt, std::nullopt, 10s,
                   Next::keep_running},
        // The stop is over but the page's last calls are still on their way.
        BudgetCase{"page_calls_on_their_way", std::nullopt, 1ms, 1999ms, Next::wait_for_page},
        BudgetCase{"page_never_answers_bound_runs_out", std::nullopt, 1ms, 2s,
                   Next::drain_and_exit},
        // A stop that took longer than the commands' bound: the commands ran beside it.
        BudgetCase{"stop_longer_than_the_commands_bound", 5ms, 2800ms, 2800ms,
                   Next::drain_and_exit}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(QuitDrain, NothingHappensBeforeAnExitRequest) {
  QuitDrain drain;
  EXPECT_FALSE(drain.begun());
  EXPECT_EQ(drain.next(kQuit), Next::keep_running);
}

// The user quits again while the stop runs (that request passes at once): the commands keep
// the bound that started with the first request.
TEST(QuitDrain, ALaterExitRequestNeitherRestartsTheBoundNorChangesIt) {
  QuitDrain drain(2s);
  ASSERT_TRUE(drain.begin(kQuit));
  EXPECT_FALSE(drain.begin(kQuit + 1500ms));
  drain.exit_passed(0);
  EXPECT_EQ(drain.commands_deadline(), kQuit + 2s);
  EXPECT_EQ(drain.next(kQuit + 2s), Next::drain_and_exit);
}

TEST(QuitDrain, TheExitKeepsTheStatusOfTheRequestThatPassed) {
  QuitDrain drain;
  ASSERT_TRUE(drain.begin(kQuit));
  EXPECT_EQ(drain.exit_status(), 0);
  drain.exit_passed(3);
  EXPECT_EQ(drain.exit_status(), 3);
}

}  // namespace
}  // namespace hourglade
