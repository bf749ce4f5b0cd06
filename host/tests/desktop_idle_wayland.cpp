// The Wayland idle source against a real compositor: sway, headless, started for each test,
// read through GDK's own connection to it as the app does. Skipped where sway is not installed.
#include <fcntl.h>
#include <gdk/gdk.h>
#include <gdk/gdkwayland.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/idle_backends.h"

extern char** environ;

namespace hourglade {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return std::nullopt;
}

// Runs argv with the given environment; returns its pid, or -1.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool quiet) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// A headless sway in a runtime directory of its own, with the given configuration (none by
// default). sway refuses to run as root, so as root it runs as the user nobody.
class HeadlessSway {
 public:
  explicit HeadlessSway(const std::string& config = {}) {
    const auto sway = find_program("sway");
    if (!sway) {
      why_not_ = "sway is not installed (apt-get install sway)";
      return;
    }
    char dir_template[] = "/tmp/hourglade-sway-XXXXXX";
    if (!mkdtemp(dir_template)) {
      why_not_ = "no temporary directory";
      return;
    }
    dir_ = dir_template;
    std::vector<std::string> argv;
    if (geteuid() == 0) {
      const passwd* nobody = getpwnam("nobody");
      const auto setpriv = find_program("setpriv");
      if (!nobody || !setpriv || chown(dir_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
        why_not_ = "running as root, and cannot run sway as the user nobody";
        return;
      }
      argv = {*setpriv, "--reuid=" + std::to_string(nobody->pw_uid),
              "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups"};
    }
    chmod(dir_.c_str(), 0700);
    std::string config_file = "/dev/null";
    if (!config.empty()) {
      config_file = dir_ + "/config";
      std::ofstream(config_file) << config;
      chmod(config_file.c_str(), 0644);
    }
    argv.insert(argv.end(), {*sway, "-c", config_file});
    pid_ = spawn(argv,
                 {"HOME=" + dir_, "XDG_RUNTIME_DIR=" + dir_, "PATH=/usr/bin:/bin",
                  "WLR_BACKENDS=headless", "WLR_RENDERER=pixman", "WLR_LIBINPUT_NO_DEVICES=1"},
                 true);
    if (pid_ < 0) {
      why_not_ = "sway could not be started";
      return;
    }
    for (int attempt = 0; attempt < 200 && socket_.empty(); ++attempt) {
      std::this_thread::sleep_for(100ms);
      std::error_code error;
      for (const auto& entry : fs::directory_iterator(dir_, error)) {
        const auto name = entry.path().filename().string();
        if (name.starts_with("wayland-") && !name.ends_with(".lock") && entry.is_socket()) {
          socket_ = entry.path().string();
        }
      }
    }
    if (socket_.empty()) why_not_ = "sway did not open its Wayland socket";
  }

  ~HeadlessSway() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) {
      std::error_code error;
      fs::remove_all(dir_, error);
    }
  }

  const std::string& why_not() const { return why_not_; }
  bool ready() const { return why_not_.empty(); }
  // The compositor's socket, as an absolute path (Wayland clients take it as the display name).
  const std::string& socket() const { return socket_; }

  // Sends one key press through the virtual keyboard protocol: real input on sway's seat.
  bool press_a_key() const {
    const auto wtype = find_program("wtype");
    if (!wtype) return false;
    const pid_t pid =
        spawn({*wtype, "a"}, {"WAYLAND_DISPLAY=" + socket_, "PATH=/usr/bin:/bin"}, true);
    if (pid < 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  std::string dir_;
  std::string socket_;
  std::string why_not_;
  pid_t pid_ = -1;
};

// GDK's connection to the compositor, as the app has it when it runs on Wayland.
class GdkWaylandConnection {
 public:
  explicit GdkWaylandConnection(const std::string& socket) {
    gdk_init_check(nullptr, nullptr);
    // A shell made earlier in this process may have kept GDK to X11 (it does under Xvfb).
    gdk_set_allowed_backends("*");
    display_ = gdk_display_open(socket.c_str());
  }
  ~GdkWaylandConnection() {
    if (display_) gdk_display_close(display_);
  }
  wl_display* get() const {
    if (!display_ || !GDK_IS_WAYLAND_DISPLAY(display_)) return nullptr;
    return gdk_wayland_display_get_wl_display(display_);
  }
  GdkDisplay* display() const { return display_; }

 private:
  GdkDisplay* display_ = nullptr;
};

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* previous = std::getenv(name)) saved_ = previous;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (saved_) {
      setenv(name_, saved_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// Runs GDK's main loop for the duration, as the app's main thread does: GDK then reads the
// same connection as the source's reader thread, each for its own queue.
void run_gdk_loop_for(std::chrono::milliseconds duration) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_timeout_add(
      static_cast<guint>(duration.count()),
      [](gpointer data) {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
}

// Reads until the reading meets the condition or `limit` has passed; the last reading.
template <class Condition>
IdleReading read_until(IdleSource& idle, std::chrono::milliseconds limit, Condition condition) {
  const auto end = std::chrono::steady_clock::now() + limit;
  IdleReading reading = idle.idle_time();
  while (!(reading && condition(*reading)) && std::chrono::steady_clock::now() < end) {
    run_gdk_loop_for(50ms);
    reading = idle.idle_time();
  }
  return reading;
}

TEST(WaylandIdleSource, CountsTheTimeWithoutInputOnSwayAndStartsAgainOnInput) {
  HeadlessSway sway;
  if (!sway.ready()) GTEST_SKIP() << sway.why_not();
  GdkWaylandConnection gdk(sway.socket());
  ASSERT_NE(gdk.get(), nullptr) << "GDK did not open the compositor's display";

  const auto created = std::chrono::steady_clock::now();
  auto idle = make_wayland_idle_source(gdk.get());
  const IdleReading first = idle->idle_time();
  ASSERT_TRUE(first) << "sway offers an idle protocol: the source answers";
  // Counted from when the source began to listen at the latest.
  EXPECT_LE(*first, std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - created));

  run_gdk_loop_for(3s);
  const IdleReading quiet = idle->idle_time();
  const auto since_created = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - created);
  ASSERT_TRUE(quiet);
  // The notice came one timeout after the source began to listen; from then on the reading
  // is the time since the notice plus the timeout, never more than the time it listened.
  EXPECT_GE(*quiet, 2000ms);
  EXPECT_LE(*quiet, since_created);
  std::cout << "[ figures ] wayland source: idle_time() " << quiet->count() << " ms after "
            << since_created.count() << " ms without input\n";

  if (!sway.press_a_key()) GTEST_SKIP() << "wtype is not installed or failed: no input to send";
  const IdleReading after_input = read_until(*idle, 5s, [](auto value) { return value < 1000ms; });
  ASSERT_TRUE(after_input);
  EXPECT_LT(*after_input, 1000ms) << "a key press on the seat starts the count again";
  // And the count goes on after the input.
  const IdleReading later = read_until(*idle, 5s, [](auto value) { return value >= 1500ms; });
  ASSERT_TRUE(later);
  EXPECT_GE(*later, 1500ms);
}

TEST(WaylandIdleSource, IsChosenOnWaylandWithoutMutterAndWorksOnItsOwnConnectionToo) {
  HeadlessSway sway;
  if (!sway.ready()) GTEST_SKIP() << sway.why_not();
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
  GdkWaylandConnection gdk(sway.socket());
  ASSERT_NE(gdk.get(), nullptr);
  ScopedEnv session_type("XDG_SESSION_TYPE", "wayland");
  ScopedEnv wayland_display("WAYLAND_DISPLAY", sway.socket());

  // The test's own session bus has no Mutter: the compositor's protocol is next.
  auto system = std::dynamic_pointer_cast<ChoosingIdleSource>(make_system_idle_source(gdk.get()));
  ASSERT_NE(system, nullptr);
  ASSERT_TRUE(system->idle_time());
  EXPECT_EQ(system->backend(), IdleBackend::wayland);

  // Given no toolkit connection, the source connects to WAYLAND_DISPLAY itself.
  auto own = make_wayland_idle_source(nullptr);
  const IdleReading reading = read_until(*own, 5s, [](auto value) { return value >= 1000ms; });
  ASSERT_TRUE(reading);
  EXPECT_GE(*reading, 1000ms);
}

// How often the text occurs in the log.
int occurrences(const std::string& log, const std::string& text) {
  int count = 0;
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
  return count;
}

// The registry, the seat and org_kde_kwin_idle cannot be destroyed in sway 1.7 before the
// connection closes (no destructor request; a seat below version 5), so each one bound again
// would stay there. libwayland's own log of the connection's requests shows what is bound.
TEST(WaylandIdleSource, SourcesMadeAndDroppedAgainBindNothingMoreOnTheToolkitsConnection) {
  HeadlessSway sway;
  if (!sway.ready()) GTEST_SKIP() << sway.why_not();
  ScopedEnv debug("WAYLAND_DEBUG", "client");  // read when the connection opens
  GdkWaylandConnection gdk(sway.socket());
  ASSERT_NE(gdk.get(), nullptr);

  // As the choosing source does while nothing answers: a source made, asked and dropped at
  // every retry, all through the same maker.
  auto make = system_idle_backends(gdk.get());
  auto make_and_drop = [&] {
    auto source = make(IdleBackend::wayland);
    ASSERT_NE(source, nullptr);
    EXPECT_TRUE(source->idle_time()) << "sway offers an idle protocol";
  };
  make_and_drop();
  ::testing::internal::CaptureStderr();
  for (int retry = 0; retry < 5; ++retry) make_and_drop();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(occurrences(log, ".get_registry("), 0);
  EXPECT_EQ(occurrences(log, ".bind("), 0) << "each source bound the globals again";
  // Each source asks for its own notification and releases it when dropped. (sway 1.7's
  // release of an org_kde_kwin_idle_timeout frees its timer but keeps the object until the
  // connection closes, which no client can help; it matters little, as a source that answers
  // is kept.)
  EXPECT_EQ(occurrences(log, ".get_idle_timeout("), 5);
  EXPECT_EQ(occurrences(log, ".release()"), 5);
}

// sway 1.7 offers org_kde_kwin_idle alone, whose notices honour idle inhibitors: a window that
// sway keeps the screen on for (`inhibit_idle open`, as for a playing video) reads as constant
// input, however long the user is away. The source is still used (sway has nothing better)
// and the log says so, once for the connection. A compositor with ext_idle_notifier_v1
// version 2 gives the notice of input alone instead (unit_idle_wayland_notifier.cpp).
TEST(WaylandIdleSource, OnSwayAWindowThatKeepsTheScreenOnReadsAsInputAndTheLogSaysSoOnce) {
  constexpr const char* kTitle = "Keeps the screen on";
  HeadlessSway sway(std::string("for_window [title=\"") + kTitle + "\"] inhibit_idle open\n");
  if (!sway.ready()) GTEST_SKIP() << sway.why_not();
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "GTK cannot start here";
  GdkWaylandConnection gdk(sway.socket());
  ASSERT_NE(gdk.get(), nullptr);

  auto connection = connect_wayland_idle(gdk.get());
  ::testing::internal::CaptureStderr();
  auto idle = make_wayland_idle_source(connection);
  auto another = make_wayland_idle_source(connection);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(idle->idle_time());
  std::cout << "[ figures ] the source's log on sway:\n" << log;
  if (log.find("input alone)") != std::string::npos) {
    GTEST_SKIP() << "this sway offers the notice of input alone";
  }
  const std::string note = "counts a window that keeps the screen on";
  const auto first = log.find(note);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(note, first + 1), std::string::npos) << "said once";
  another.reset();

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_screen(GTK_WINDOW(window), gdk_display_get_default_screen(gdk.display()));
  gtk_window_set_title(GTK_WINDOW(window), kTitle);
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 100);
  gtk_widget_show(window);
  const auto shown = std::chrono::steady_clock::now();
  run_gdk_loop_for(4s);
  const IdleReading inhibited = idle->idle_time();
  const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - shown);
  ASSERT_TRUE(inhibited);
  std::cout << "[ figures ] with inhibit_idle open: idle_time() " << inhibited->count()
            << " ms after " << quiet.count() << " ms without input\n";
  EXPECT_LT(*inhibited, 1000ms) << "org_kde_kwin_idle holds its notice back under an inhibitor";

  // Once the window is gone the count starts.
  gtk_widget_destroy(window);
  const IdleReading free = read_until(*idle, 5s, [](auto value) { return value >= 1000ms; });
  ASSERT_TRUE(free);
  EXPECT_GE(*free, 1000ms);
}

TEST(WaylandIdleSource, NoCompositorIsNeverASource) {
  ScopedEnv wayland_display("WAYLAND_DISPLAY", "/nonexistent/wayland-9");
  EXPECT_EQ(make_wayland_idle_source(nullptr)->idle_time(),
            IdleReading(std::unexpected(IdleFailure::never)));
}

}  // namespace
}  // namespace hourglade
