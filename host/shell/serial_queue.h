// Jobs run one at a time, in the order queued, on one worker of their own. The shell runs the
// page's host commands through one: a keyring write never overtakes the clear asked for before
// it, and the exit drains the queue so that a write already asked for reaches the keyring.
//
// Thread-safety: every member may be called from any thread except the worker itself (a job
// that drains its own queue waits for the deadline).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>

namespace hourglade {

class SerialQueue {
 public:
  using Job = std::function<void()>;  // what it throws is reported and ends it alone
  using Worker = std::function<void(std::stop_token)>;
  // Starts the worker on a thread: called once, on the first push. The worker runs until its
  // stop token is set; the queue must outlive it.
  using StartWorker = std::function<void(Worker)>;

  explicit SerialQueue(StartWorker start_worker);

  // Queues a job behind the others. Once a drain has begun it refuses: the job is dropped
  // without running and the answer is false.
  bool push(Job job);

  // Refuses every later job, as a drain does, without waiting: the jobs queued before go on.
  void close();

  // Refuses every later job and waits until the jobs queued before have finished or the
  // deadline has passed. True when they have all finished. A job that is still running at the
  // deadline goes on, and so do the ones behind it.
  bool drain(std::chrono::steady_clock::time_point deadline);

 private:
  void run_worker(const std::stop_token& stop);
  static void run_job(const Job& job) noexcept;

  StartWorker start_worker_;
  std::mutex mutex_;
  std::condition_variable_any queued_;   // the worker waits here for a job
  std::condition_variable_any finished_;  // a drain waits here for the last job to end
  std::deque<Job> jobs_;
  bool worker_started_ = false;
  bool job_running_ = false;
  bool draining_ = false;
};

}  // namespace hourglade
