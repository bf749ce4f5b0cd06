// The queue that carries the page's host commands: jobs in order on one worker, and the drain
// that the exit uses (waits for the jobs queued before, gives up at its deadline, refuses new
// ones).
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <mutex>
#include <thread>
#include <vector>

#include "shell/serial_queue.h"

namespace hourglade {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far beyond any job here: a drain that reaches it has hung.
constexpr auto kNoDeadline = 60s;

// What the jobs did, in order; written on the worker, read on the test's thread.
class Record {
 public:
  void add(int job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(job);
  }
  std::vector<int> jobs() {
    std::lock_guard lock(mutex_);
    return jobs_;
  }

 private:
  std::mutex mutex_;
  std::vector<int> jobs_;
};

// A queue whose worker runs on a thread of the test's own.
class SerialQueueTest : public ::testing::Test {
 protected:
  // Asks the worker to stop and waits for it: whatever it still had queued has run by then.
  void stop_worker() { worker_ = std::jthread(); }

  Record record;
  SerialQueue queue{[this](SerialQueue::Worker worker) { worker_ = std::jthread(worker); }};

 private:
  std::jthread worker_;  // after the queue: stopped before the queue goes
};

struct DrainCase {
  const char* name;
  int jobs;
};

class SerialQueueDrain : public SerialQueueTest, public ::testing::WithParamInterface<DrainCase> {};

TEST_P(SerialQueueDrain, ReturnsOnceTheJobsQueuedBeforeHaveRunInOrder) {
  std::vector<int> queued;
  for (int job = 0; job < GetParam().jobs; ++job) {
    // Each job takes a moment, as a keyring write does, so the drain finds work left to wait for.
    ASSERT_TRUE(queue.push([this, job] {
      std::this_thread::sleep_for(10ms);
      record.add(job);
    }));
    queued.push_back(job);
  }
  EXPECT_TRUE(queue.drain(Clock::now() + kNoDeadline));
  EXPECT_EQ(record.jobs(), queued);
}

INSTANTIATE_TEST_SUITE_P(Cases, SerialQueueDrain,
                         ::testing::Values(DrainCase{"never_used", 0}, DrainCase{"one_job", 1},
                                           DrainCase{"several_jobs", 5}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(SerialQueueTest, DrainGivesUpAtTheDeadlineWhileAJobIsBlockedAndTheJobsGoOnAfterwards) {
  std::promise<void> keyring_answers;
  std::promise<void> second_ran;
  ASSERT_TRUE(queue.push([this, answered = keyring_answers.get_future().share()] {
    answered.wait();  // a keyring that does not answer
    record.add(0);
  }));
  ASSERT_TRUE(queue.push([this, &second_ran] {
    record.add(1);
    second_ran.set_value();
  }));

  EXPECT_FALSE(queue.drain(Clock::now() + 50ms));
  EXPECT_TRUE(record.jobs().empty());

  keyring_answers.set_value();
  ASSERT_EQ(second_ran.get_future().wait_for(kNoDeadline), std::future_status::ready);
  EXPECT_EQ(record.jobs(), (std::vector<int>{0, 1}));
}

TEST_F(SerialQueueTest, AJobQueuedAfterADrainFinishedIsRefusedAndNeverRuns) {
  ASSERT_TRUE(queue.push([this] { record.add(0); }));
  ASSERT_TRUE(queue.drain(Clock::now() + kNoDeadline));

  EXPECT_FALSE(queue.push([this] { record.add(1); }));
  stop_worker();
  EXPECT_EQ(record.jobs(), std::vector<int>{0});
}

TEST_F(SerialQueueTest, AJobQueuedByARunningJobWhileADrainIsUnderWayIsRefusedAndNeverRuns) {
  std::promise<void> drain_began;
  std::promise<bool> follow_up_queued;
  ASSERT_TRUE(queue.push([&, began = drain_began.get_future().share()] {
    began.wait();
    follow_up_queued.set_value(queue.push([this] { record.add(1); }));
    record.add(0);
  }));

  // A deadline already past: the drain begins, finds the job still waiting and returns.
  EXPECT_FALSE(queue.drain(Clock::now()));
  drain_began.set_value();

  auto queued = follow_up_queued.get_future();
  ASSERT_EQ(queued.wait_for(kNoDeadline), std::future_status::ready);
  EXPECT_FALSE(queued.get());
  stop_worker();
  EXPECT_EQ(record.jobs(), std::vector<int>{0});
}

// The exit closes the queue once the page's last calls are in, long before it waits on it.
TEST_F(SerialQueueTest, AJobQueuedAfterCloseIsRefusedWhileTheJobsQueuedBeforeRun) {
  std::promise<void> keyring_answers;
  ASSERT_TRUE(queue.push([this, answered = keyring_answers.get_future().share()] {
    answered.wait();
    record.add(0);
  }));
  ASSERT_TRUE(queue.push([this] { record.add(1); }));
  queue.close();
  EXPECT_FALSE(queue.push([this] { record.add(2); }));

  keyring_answers.set_value();
  EXPECT_TRUE(queue.drain(Clock::now() + kNoDeadline));
  EXPECT_EQ(record.jobs(), (std::vector<int>{0, 1}));
}

// A job that throws, whatever it throws, ends alone: the jobs behind it run and a drain still
// hears that the queue is empty.
TEST_F(SerialQueueTest, AJobThatThrowsAnythingEndsAloneAndTheQueueGoesOn) {
  ASSERT_TRUE(queue.push([] { throw std::runtime_error("keyring error"); }));
  ASSERT_TRUE(queue.push([] { throw 42; }));  // not a std::exception
  ASSERT_TRUE(queue.push([this] { record.add(2); }));
  EXPECT_TRUE(queue.drain(Clock::now() + kNoDeadline));
  EXPECT_EQ(record.jobs(), std::vector<int>{2});
}

}  // namespace
}  // namespace hourglade
