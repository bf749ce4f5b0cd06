// The GTK shell's lifetimes: its tasks (finished ones reaped, a failing one ending alone, the
// monitor ending when the shell goes) and what may still reach it after it is destroyed.
#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "desktop_shell_harness.h"
#include "runtime/monitor.h"

namespace hourglade::testing {
namespace {

// The process's reserved address space, in MiB.
long address_space_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmSize:")) return std::stol(line.substr(7)) / 1024;
  }
  ADD_FAILURE() << "no VmSize in /proc/self/status";
  return 0;
}

TEST(ShellTasks, FinishedTasksAreReapedAndAFailingOneEndsAlone) {
  TestAssets assets;
  auto shell = std::make_unique<gtk::GtkShell>(
      gtk::GtkShellOptions{test_config(), &assets.table(), {}, {}}, ShellCallbacks{});
  auto run_one = [&](std::function<void()> body) {
    std::promise<void> finished;
    auto done = finished.get_future();
    shell->spawn([&, body] {
      body();
      finished.set_value();
    });
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  };
  run_one([] {});
  const long before = address_space_mib();
  // Each thread reserves an 8 MiB stack; kept until exit, 64 of them would add 512 MiB.
  for (int i = 0; i < 64; ++i) run_one([] {});
  EXPECT_LT(address_space_mib() - before, 128) << "finished task threads are kept";

  ::testing::internal::CaptureStderr();
  std::atomic<bool> reached{false};
  shell->spawn([] { throw std::runtime_error("broken task"); });
  shell->join_tasks();
  run_one([&] { reached = true; });
  EXPECT_TRUE(reached);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "task ended by an exception: broken task\n");
  shell.reset();
}

class NoIdle : public IdleSource {
 public:
  IdleReading idle_time() override { return std::unexpected(IdleFailure::failed); }
};

TEST(ShellLifetime, DestroyingTheShellEndsTheMonitorDropsQueuedWorkAndTheWindow) {
  std::atomic<bool> late_work_ran{false};
  GtkWindow* window = nullptr;
  {
    ShellHarness harness;
    // The production monitor: a 5 s pause and no end of its own.
    spawn_monitor(harness.shell(), std::make_shared<SharedSession>(), std::make_shared<NoIdle>());
    harness.run([&](ShellHarness& h) {
      ASSERT_TRUE(h.wait_for_page());
      h.on_loop([&] {
        window = h.shell().main_window();
        g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window));
        return 0;
      });
    });
    // Work queued from another thread after the loop ended, still pending when the shell goes.
    std::thread([&] { harness.shell().post([&] { late_work_ran = true; }); }).join();
  }
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_FALSE(late_work_ran);
  EXPECT_EQ(window, nullptr) << "the window outlives its shell";
}

// A host command that waits on the system (a keyring asking for its password) must leave the
// event loop free: the window and the tray keep answering, and the page gets its answer later.
TEST(ShellBridge, ASlowHostCommandLeavesTheEventLoopFreeAndAnswersInOrder) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> loop_thread_ran_command{false};
  std::thread::id loop_thread;
  ShellCallbacks callbacks;
  callbacks.dispatcher = [&](Shell&, std::string_view command,
                             const nlohmann::json& args) -> std::optional<Result<nlohmann::json>> {
    if (std::this_thread::get_id() == loop_thread) loop_thread_ran_command = true;
    if (command == "wait_for_keyring") released.wait();
    if (command == "wait_for_keyring" || command == "echo") return Result<nlohmann::json>(args);
    return std::nullopt;
  };
  ShellHarness harness(std::move(callbacks));
  harness.run([&](ShellHarness& h) {
    ASSERT_TRUE(h.wait_for_page());
    loop_thread = h.on_loop([] { return std::this_thread::get_id(); });
    EXPECT_EQ(h.js("window.slow = window.__HOURGLADE__.invoke('wait_for_keyring', {n: 1});"
                   "window.next = window.__HOURGLADE__.invoke('echo', {n: 2});"
                   "window.order = []; window.slow.then(() => order.push(1));"
                   "window.next.then(() => order.push(2)); return 0;"),
              "0");
    // The loop still runs page scripts while the command waits.
    EXPECT_EQ(h.js("return order.length;"), "0");
    release.set_value();
    EXPECT_EQ(h.js("return [await window.slow, await window.next, order];"),
              "[{\"n\":1},{\"n\":2},[1,2]]");
  });
  EXPECT_FALSE(loop_thread_ran_command);
}

// Only the commands that may wait on the system queue behind a keyring prompt; the others (the
// guard's configuration, the window's focus) complete on the event loop at once, in the order
// the page called them, while the keyring still waits.
TEST(ShellBridge, CommandsThatNeverWaitDoNotQueueBehindOneWaitingOnTheKeyring) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread::id loop_thread;
  std::mutex mutex;
  std::vector<std::pair<std::string, bool>> ran;  // command, on the loop thread
  ShellCallbacks callbacks;
  callbacks.dispatcher = [&](Shell&, std::string_view command,
                             const nlohmann::json& args) -> std::optional<Result<nlohmann::json>> {
    {
      std::lock_guard lock(mutex);
      ran.emplace_back(command, std::this_thread::get_id() == loop_thread);
    }
    if (command == "wait_for_keyring") released.wait();
    return Result<nlohmann::json>(args);
  };
  callbacks.may_wait_on_system = [](std::string_view command) {
    return command == "wait_for_keyring";
  };
  ShellHarness harness(std::move(callbacks));
  harness.run([&](ShellHarness& h) {
    ASSERT_TRUE(h.wait_for_page());
    loop_thread = h.on_loop([] { return std::this_thread::get_id(); });
    EXPECT_EQ(h.js("window.order = [];"
                   "window.slow = window.__HOURGLADE__.invoke('wait_for_keyring', {n: 1});"
                   "window.slow.then(() => order.push('keyring'));"
                   "for (const name of ['configure', 'focus', 'configure_again'])"
                   "  window.__HOURGLADE__.invoke(name, {}).then(() => order.push(name));"
                   "return 0;"),
              "0");
    EXPECT_EQ(h.js("await new Promise(r => setTimeout(r, 50)); return order;"),
              "[\"configure\",\"focus\",\"configure_again\"]");
    release.set_value();
    EXPECT_EQ(h.js("await window.slow; return order;"),
              "[\"configure\",\"focus\",\"configure_again\",\"keyring\"]");
  });
  // The keyring's command ran on its worker, whenever the worker took it; the others on the
  // loop, in call order.
  std::lock_guard lock(mutex);
  std::vector<std::pair<std::string, bool>> on_loop;
  for (const auto& call : ran) {
    if (call.first == "wait_for_keyring") {
      EXPECT_FALSE(call.second) << "the keyring's command ran on the event loop";
    } else {
      on_loop.push_back(call);
    }
  }
  const std::vector<std::pair<std::string, bool>> expected{
      {"configure", true}, {"focus", true}, {"configure_again", true}};
  EXPECT_EQ(on_loop, expected);
  EXPECT_EQ(ran.size(), 4u);
}

// A host command that never ends (a keyring that does not answer) holds the exit back for a
// short while only: the loop still ends, with the status asked for.
TEST(ShellBridge, AHostCommandThatNeverEndsDoesNotKeepTheAppFromExiting) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> called;
  ShellCallbacks callbacks;
  callbacks.dispatcher = [&](Shell&, std::string_view command,
                             const nlohmann::json& args) -> std::optional<Result<nlohmann::json>> {
    if (command != "wait_for_keyring") return std::nullopt;
    called.set_value();
    released.wait();
    return Result<nlohmann::json>(args);
  };
  ShellHarness harness(std::move(callbacks));
  const int status = harness.run([&](ShellHarness& h) {
    ASSERT_TRUE(h.wait_for_page());
    ASSERT_EQ(h.js("window.__HOURGLADE__.invoke('wait_for_keyring', {}); return 0;"), "0");
    ASSERT_EQ(called.get_future().wait_for(20s), std::future_status::ready);
    h.finish(3);
  });
  EXPECT_EQ(status, 3);
  release.set_value();  // the worker may end now, so that the shell can join it
}

}  // namespace
}  // namespace hourglade::testing
