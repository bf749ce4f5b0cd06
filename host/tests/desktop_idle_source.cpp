// The idle time backends on a real X server (Xvfb) and a real session bus.
#include <gio/gio.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/idle_backends.h"
#include "private_session_bus.h"

// After the test framework: Xlib's macros (None, Status, True) would clash with its names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace hourglade {
namespace {

using namespace std::chrono_literals;

// --- XScreenSaver -----------------------------------------------------------------------------

// The test's own connection, kept open: Xvfb may still be starting on a busy machine, so the
// first connection is given time.
Display* test_display() {
  static Display* display = [] {
    Display* opened = nullptr;
    for (int attempt = 0; attempt < 200 && std::getenv("DISPLAY") && !opened; ++attempt) {
      opened = XOpenDisplay(nullptr);
      if (!opened) std::this_thread::sleep_for(100ms);
    }
    return opened;
  }();
  return display;
}

void fake_pointer_motion() {
  XTestFakeRelativeMotionEvent(test_display(), 3, 3, CurrentTime);
  XSync(test_display(), False);
}

// The source under test opens its own connection; retry until it has one.
std::optional<std::chrono::milliseconds> first_sample(IdleSource& idle) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (auto sample = idle.idle_time()) return *sample;
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

TEST(X11IdleSource, GrowsWithoutInputAndRestartsOnInput) {
  if (!test_display()) GTEST_SKIP() << "no X display";
  auto idle = make_x11_idle_source();
  ASSERT_TRUE(first_sample(*idle));
  fake_pointer_motion();
  std::this_thread::sleep_for(1500ms);
  // The server's counter is coarse; it only has to have grown, and to fall back on input.
  const auto before = idle->idle_time();
  ASSERT_TRUE(before);
  EXPECT_GE(*before, 500ms);
  fake_pointer_motion();
  const auto after = idle->idle_time();
  ASSERT_TRUE(after);
  EXPECT_LT(*after, *before);
}

TEST(X11IdleSource, MissingDisplayIsNeverASourceNotACrash) {
  auto idle = make_x11_idle_source(":4242");
  EXPECT_EQ(idle->idle_time(), IdleReading(std::unexpected(IdleFailure::never)));
  EXPECT_EQ(idle->idle_time(), IdleReading(std::unexpected(IdleFailure::never)));
}

// --- Desktop idle services on the session bus -------------------------------------------------

// What a desktop's idle service looks like on the bus: GNOME Shell's Mutter idle monitor
// answers milliseconds as "t", KDE's screen saver interface as "u"; KWin on Wayland owns the
// screen saver name but answers every call with an error.
struct IdleServiceShape {
  const char* bus_name;
  const char* path;
  const char* introspection;
  const char* method;
  bool answers_uint32;
  const char* error_name = nullptr;
};

constexpr IdleServiceShape kMutter{
    "org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core", R"(
<node>
  <interface name="org.gnome.Mutter.IdleMonitor">
    <method name="GetIdletime"><arg type="t" direction="out"/></method>
  </interface>
</node>)",
    "GetIdletime", false};

constexpr IdleServiceShape kScreenSaver{
    "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", R"(
<node>
  <interface name="org.freedesktop.ScreenSaver">
    <method name="GetSessionIdleTime"><arg type="u" direction="out"/></method>
  </interface>
</node>)",
    "GetSessionIdleTime", true};

constexpr IdleServiceShape kScreenSaverNotSupported{kScreenSaver.bus_name,
                                                    kScreenSaver.path,
                                                    kScreenSaver.introspection,
                                                    kScreenSaver.method,
                                                    true,
                                                    "org.freedesktop.DBus.Error.NotSupported"};

// A stand-in for a desktop's idle service on the session bus, served from its own thread.
class FakeIdleService {
 public:
  FakeIdleService(IdleServiceShape shape, guint64 idle_ms) : shape_(shape), idle_ms_(idle_ms) {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return state_ != 0; });
  }
  ~FakeIdleService() {
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool owns_name() const { return state_ == 1; }

 private:
  static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                   const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                   gpointer data) {
    auto* self = static_cast<FakeIdleService*>(data);
    if (g_strcmp0(method, self->shape_.method) != 0) return;
    if (self->shape_.error_name) {
      g_dbus_method_invocation_return_dbus_error(
          invocation, self->shape_.error_name,
          "GetSessionIdleTime is not supported on this platform");
      return;
    }
    g_dbus_method_invocation_return_value(
        invocation, self->shape_.answers_uint32
                        ? g_variant_new("(u)", static_cast<guint32>(self->idle_ms_))
                        : g_variant_new("(t)", self->idle_ms_));
  }
  void signal(int state) {
    std::lock_guard lock(mutex_);
    state_ = state;
    ready_.notify_all();
  }
  void serve() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GDBusConnection* bus = testing::private_session_connection();
    if (!bus) {
      signal(2);
      g_main_context_pop_thread_default(context);
      g_main_context_unref(context);
      return;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(shape_.introspection, nullptr);
    static const GDBusInterfaceVTable vtable = {call, nullptr, nullptr, {}};
    const guint object = g_dbus_connection_register_object(
        bus, shape_.path, node->interfaces[0], &vtable, this, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", shape_.bus_name, 4u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    guint32 result = 0;
    if (reply) {
      g_variant_get(reply, "(u)", &result);
      g_variant_unref(reply);
    }
    loop_ = g_main_loop_new(context, FALSE);
    signal(result == 1 ? 1 : 2);
    g_main_loop_run(loop_);
    g_dbus_connection_unregister_object(bus, object);
    g_dbus_node_info_unref(node);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  IdleServiceShape shape_;
  guint64 idle_ms_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ready_;
  int state_ = 0;  // 1 owns the name, 2 failed
  GMainLoop* loop_ = nullptr;
};

// Sets XDG_SESSION_TYPE for one scope.
class SessionType {
 public:
  explicit SessionType(const char* type) {
    if (const char* previous = std::getenv("XDG_SESSION_TYPE")) saved_ = previous;
    setenv("XDG_SESSION_TYPE", type, 1);
  }
  ~SessionType() {
    if (saved_) {
      setenv("XDG_SESSION_TYPE", saved_->c_str(), 1);
    } else {
      unsetenv("XDG_SESSION_TYPE");
    }
  }

 private:
  std::optional<std::string> saved_;
};

const IdleReading kNever = std::unexpected(IdleFailure::never);

TEST(BusIdleSources, AbsentServicesAreNeverAndWaylandWithoutOneHasNoIdleTime) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
  EXPECT_FALSE(bus_name_has_owner(kMutterIdleBusName));
  EXPECT_FALSE(bus_name_has_owner(kScreenSaverBusName));
  EXPECT_EQ(make_mutter_idle_source()->idle_time(), kNever);
  EXPECT_EQ(make_screensaver_idle_source()->idle_time(), kNever);
  // The X server is there, but on Wayland it would miss the user's work in native apps; and
  // this session has no compositor.
  SessionType wayland("wayland");
  EXPECT_EQ(make_system_idle_source()->idle_time(), kNever);
}

TEST(BusIdleSources, MutterIsChosenFirstOnWaylandAndOnX11) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
  FakeIdleService mutter(kMutter, 423'456);
  ASSERT_TRUE(mutter.owns_name());
  EXPECT_TRUE(bus_name_has_owner(kMutterIdleBusName));
  EXPECT_EQ(make_mutter_idle_source()->idle_time(), std::chrono::milliseconds(423'456));
  for (const char* type : {"wayland", "x11"}) {
    SessionType session(type);
    EXPECT_EQ(make_system_idle_source()->idle_time(), std::chrono::milliseconds(423'456)) << type;
  }
}

TEST(BusIdleSources, TheScreenSaverInterfaceServesWaylandWithoutMutter) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
  FakeIdleService screensaver(kScreenSaver, 312'000);
  ASSERT_TRUE(screensaver.owns_name());
  EXPECT_EQ(make_screensaver_idle_source()->idle_time(), std::chrono::milliseconds(312'000));
  {
    SessionType wayland("wayland");
    EXPECT_EQ(make_system_idle_source()->idle_time(), std::chrono::milliseconds(312'000));
  }
  // On X11 the X server's counter is asked instead.
  SessionType x11("x11");
  if (test_display()) {
    fake_pointer_motion();
    const auto sample = first_sample(*make_system_idle_source());
    ASSERT_TRUE(sample);
    EXPECT_LT(*sample, 100s);
  }
}

// KWin on Wayland: the name has an owner, every call answers NotSupported. Not a source: the
// choice falls through, and with nothing after it the desktop has none.
TEST(BusIdleSources, AScreenSaverThatAnswersNotSupportedIsNoSource) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
  FakeIdleService kwin(kScreenSaverNotSupported, 0);
  ASSERT_TRUE(kwin.owns_name());
  EXPECT_TRUE(bus_name_has_owner(kScreenSaverBusName));
  EXPECT_EQ(make_screensaver_idle_source()->idle_time(), kNever);
  SessionType wayland("wayland");
  EXPECT_EQ(make_system_idle_source()->idle_time(), kNever);
}

}  // namespace
}  // namespace hourglade
