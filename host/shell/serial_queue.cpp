#include "shell/serial_queue.h"

#include <cstdio>
#include <exception>
#include <utility>

namespace hourglade {

SerialQueue::SerialQueue(StartWorker start_worker) : start_worker_(std::move(start_worker)) {}

bool SerialQueue::push(Job job) {
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    if (draining_) return false;
    jobs_.push_back(std::move(job));
    start = !std::exchange(worker_started_, true);
  }
  if (start) {
    start_worker_([this](std::stop_token stop) { run_worker(stop); });
  } else {
    queued_.notify_one();
  }
  return true;
}

void SerialQueue::close() {
  std::lock_guard lock(mutex_);
  draining_ = true;
}

bool SerialQueue::drain(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  draining_ = true;
  return finished_.wait_until(lock, deadline, [this] { return jobs_.empty() && !job_running_; });
}

// A job that throws ends alone: were the exception to leave the worker, the job would count as
// running for good, so every later command would wait behind it and every drain until its
// deadline.
void SerialQueue::run_job(const Job& job) noexcept {
  try {
    job();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "queued job ended by an exception: %s\n", error.what());
  } catch (...) {
    std::fprintf(stderr, "queued job ended by an exception\n");
  }
}

void SerialQueue::run_worker(const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!queued_.wait(lock, stop, [this] { return !jobs_.empty(); })) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    job_running_ = true;
    lock.unlock();
    run_job(job);
    job = nullptr;  // what the job holds is released before a drain hears that it ended
    lock.lock();
    job_running_ = false;
    if (jobs_.empty()) finished_.notify_all();
  }
}

}  // namespace hourglade
