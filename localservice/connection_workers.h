// The threads that serve the service's connections, one connection at a time each.
//
// A kept-alive connection holds its worker while it waits for its next request, so a fixed pool
// lets idle connections lock everyone else out. Here a connection that finds no idle worker gets
// a new one, up to a maximum; only past that bound do connections wait. Workers beyond a few
// kept ones end after lingering idle, and once the pool is back at that size the memory the
// busy time took is handed back to the system.
//
// A thread that cannot be started (no memory for its stack, a limit on processes) is not an
// error of the service: the connection stays queued for a worker that is running or starts
// later.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace localservice {

struct WorkerLimits {
  std::size_t max_workers = 1024;
  std::size_t kept_workers = 8;
  std::chrono::milliseconds idle_linger{10'000};
};

class ConnectionWorkers final : public httplib::TaskQueue {
 public:
  // How a worker thread is started; a test may make it fail.
  using StartThread = std::function<std::thread(std::function<void()>)>;

  explicit ConnectionWorkers(WorkerLimits limits = {}, StartThread start = nullptr);
  ~ConnectionWorkers() override;

  void enqueue(std::function<void()> fn) override;
  void shutdown() override;

  // Figures for tests: running workers, and jobs waiting for one.
  std::size_t workers() const;
  std::size_t queued() const;

 private:
  using Worker = std::list<std::thread>::iterator;

  void start_worker_locked();
  void work(Worker self);
  void join_finished();

  const WorkerLimits limits_;
  const StartThread start_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::list<std::thread> workers_;
  std::vector<std::thread> finished_;  // retired workers, joined by the next caller
  std::size_t idle_ = 0;
  bool stopping_ = false;
  bool start_failure_reported_ = false;
};

}  // namespace localservice
