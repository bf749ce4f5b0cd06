#include "connection_workers.h"

#include <malloc.h>

#include <exception>
#include <iostream>

namespace localservice {

ConnectionWorkers::ConnectionWorkers(WorkerLimits limits, StartThread start)
    : limits_(limits),
      start_(start ? std::move(start)
                   : [](std::function<void()> body) { return std::thread(std::move(body)); }) {}

ConnectionWorkers::~ConnectionWorkers() { shutdown(); }

void ConnectionWorkers::enqueue(std::function<void()> fn) {
  join_finished();
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(fn));
    if (jobs_.size() > idle_ && workers_.size() < limits_.max_workers) start_worker_locked();
  }
  ready_.notify_one();
}

void ConnectionWorkers::start_worker_locked() {
  try {
    const Worker self = workers_.emplace(workers_.end());
    try {
      // The new thread takes the lock before it looks at its own entry, so it finds it filled.
      *self = start_([this, self] { work(self); });
    } catch (...) {
      workers_.erase(self);
      throw;
    }
    start_failure_reported_ = false;
  } catch (const std::exception& error) {
    // Said once per run of failures, not once per connection.
    if (!start_failure_reported_) {
      std::cerr << "hourglade-localservice: cannot start a worker thread (" << error.what()
                << "); " << workers_.size() << " workers serve the waiting connections"
                << std::endl;
      start_failure_reported_ = true;
    }
  }
}

void ConnectionWorkers::work(Worker self) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      ++idle_;
      const bool woken = ready_.wait_for(lock, limits_.idle_linger,
                                         [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (!woken) {
        if (workers_.size() <= limits_.kept_workers) continue;
        // Retire: the next caller joins this thread.
        finished_.push_back(std::move(*self));
        workers_.erase(self);
        const bool back_to_kept_size = workers_.size() == limits_.kept_workers;
        lock.unlock();
        // Freed request buffers stay in the allocator's per-thread arenas otherwise.
        if (back_to_kept_size) malloc_trim(0);
        return;
      }
      if (jobs_.empty()) return;  // stopping, nothing left
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

void ConnectionWorkers::join_finished() {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mutex_);
    finished.swap(finished_);
  }
  for (auto& thread : finished) thread.join();
}

void ConnectionWorkers::shutdown() {
  std::list<std::thread> workers;
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Once stopping, no worker retires, so no worker touches the lists again.
    workers.swap(workers_);
    finished.swap(finished_);
  }
  ready_.notify_all();
  for (auto& thread : finished) thread.join();
  for (auto& thread : workers) {
    if (thread.joinable()) thread.join();
  }
}

std::size_t ConnectionWorkers::workers() const {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

std::size_t ConnectionWorkers::queued() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

}  // namespace localservice
