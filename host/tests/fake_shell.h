// A Shell that records what the program asks of it, for unit tests of logic.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/shell.h"

namespace hourglade::testing {

// Stands in for the desktop: window, tray, notification and event calls are stored in fields that
// a test reads back, and public flags decide what the queries answer. Spawned tasks run on real
// threads, so recording happens under mutex_. emit() and request_exit() also signal changed_,
// which wait_for() sleeps on, and join_tasks() ends the threads.
class FakeShell : public Shell {
 public:
  struct Emitted {
    std::string event;
    nlohmann::ordered_json payload;
  };

  // Tasks may still be recording, so they are joined while the fields they write to are alive.
  ~FakeShell() override { join_tasks(); }

  bool has_window(std::string_view label) override { return window_exists && label == "main"; }
  Status unminimize_window(std::string_view label) override { return record("unminimize", label); }
  Status show_window(std::string_view label) override { return record("show", label); }
  Status focus_window(std::string_view label) override { return record("focus", label); }
  Status hide_window(std::string_view label) override { return record("hide", label); }
  Status minimize_window(std::string_view label) override { return record("minimize", label); }
  bool window_hidden(std::string_view label) override {
    return has_window(label) && hidden_window;
  }

  Status create_tray(TrayIconSpec spec) override {
    std::lock_guard lock(mutex_);
    tray = std::move(spec);
    tray_created = true;
    return {};
  }
  bool has_tray(std::string_view id) override {
    std::lock_guard lock(mutex_);
    return tray_created && tray.id == id;
  }
  Status set_tray_title(std::string_view, std::optional<std::string> title) override {
    std::lock_guard lock(mutex_);
    tray_titles.push_back(std::move(title));
    return {};
  }

  Status set_tray_note(std::string_view, std::optional<std::string> note) override {
    std::lock_guard lock(mutex_);
    tray_notes.push_back(std::move(note));
    return {};
  }

  bool tray_shown(std::string_view id) override { return has_tray(id) && tray_on_panel; }

  bool page_listens(std::string_view) override { return page_listening; }

  Status send_notification(const DesktopNotification& notification) override {
    std::lock_guard lock(mutex_);
    notifications.push_back(notification);
    return {};
  }
  void withdraw_notification(std::string_view id) override {
    std::lock_guard lock(mutex_);
    withdrawn.emplace_back(id);
  }

  Status set_tray_item_checked(std::string_view, std::string_view item_id,
                               bool checked) override {
    std::lock_guard lock(mutex_);
    for (MenuItem& item : tray.menu) {
      // An unknown id changes nothing and still returns success.
      if (item.id == item_id) item.checked = checked;
    }
    return {};
  }

  Status emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    {
      std::lock_guard lock(mutex_);
      emitted.push_back({std::string(event), payload});
    }
    // Signalled after the lock is released, so a woken waiter can take it at once.
    changed_.notify_all();
    return {};
  }
  void request_exit(int status) override {
    {
      std::lock_guard lock(mutex_);
      exit_requests.push_back(status);
    }
    changed_.notify_all();
  }
  using Shell::spawn;
  void spawn(std::function<void(std::stop_token)> task) override {
    std::lock_guard lock(mutex_);
    // The thread starts at once, so a task that records immediately waits until this method gives
    // up the lock. The stop token comes from the jthread itself.
    tasks_.emplace_back(
        [task = std::move(task)](std::stop_token stop) { run_task(task, std::move(stop)); });
  }

  // Waits until pred() holds (checked under the fake's lock) or the time runs out.
  template <class Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // pred must read the fields directly: a method that locks mutex_, such as has_tray(), would
    // deadlock inside it. Changes other than an emit or exit request do not wake the wait.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, pred);
  }
  void join_tasks() {
    std::vector<std::jthread> tasks;
    {
      std::lock_guard lock(mutex_);
      // The threads are moved out under the lock but joined without it, since a task that is still
      // recording needs mutex_ to finish.
      tasks.swap(tasks_);
    }
    // Destroying each jthread requests its stop and then joins it, so this must not run on a
    // task's own thread.
    tasks.clear();
  }

  std::vector<std::string> window_calls() {
    std::lock_guard lock(mutex_);
    return window_calls_;
  }

  std::mutex mutex_;
  bool window_exists = true;
  bool hidden_window = false;
  bool tray_created = false;
  bool tray_on_panel = true;  // whether a panel shows the created tray
  bool page_listening = true;  // whether the page listens to the events emitted
  std::vector<DesktopNotification> notifications;  // sent, in order
  std::vector<std::string> withdrawn;              // ids, in order
  TrayIconSpec tray;
  std::vector<std::optional<std::string>> tray_titles;
  std::vector<std::optional<std::string>> tray_notes;
  std::vector<Emitted> emitted;
  std::vector<int> exit_requests;

 private:
  Status record(const char* what, std::string_view label) {
    std::lock_guard lock(mutex_);
    // A refused call returns before the push, so window_calls() lists only the successful ones.
    if (!window_exists || label != "main") return std::unexpected(Error("window not found"));
    window_calls_.push_back(what);
    return {};
  }
  std::condition_variable changed_;
  std::vector<std::string> window_calls_;
  std::vector<std::jthread> tasks_;
};

}  // namespace hourglade::testing
