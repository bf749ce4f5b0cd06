// The GTK shell for real under Xvfb: the window's sizes, the page under its policy, asset
// look-up through the app's scheme, the bridge and its grant, closing, deep links.
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <string>
#include <vector>

#include "app.h"
#include "desktop_shell_harness.h"
#include "fake_status_watcher.h"
#include "tray.h"

namespace hourglade::testing {
namespace {

using nlohmann::json;

struct Size {
  int width;
  int height;
};

Size view_size(gtk::GtkShell& shell) {
  GtkWidget* view = GTK_WIDGET(shell.web_view());
  return {gtk_widget_get_allocated_width(view), gtk_widget_get_allocated_height(view)};
}

TEST(ShellWindow, OpensAt430By720AndCannotShrinkBelow380By620) {
  ShellHarness harness;
  const int status = harness.run([](ShellHarness& h) {
    ASSERT_TRUE(h.wait_for_page());
    ASSERT_TRUE(h.wait_until([&] { return view_size(h.shell()).width == 430; }));
    const Size initial = h.on_loop([&] { return view_size(h.shell()); });
    EXPECT_EQ(initial.width, 430);
    EXPECT_EQ(initial.height, 720);
    EXPECT_EQ(h.js("return [innerWidth, innerHeight];"), "[430,720]");
    EXPECT_EQ(h.on_loop([&] {
      const char* title = gtk_window_get_title(h.shell().main_window());
      return std::string(title != nullptr ? title : "(none)");
    }),
              "Hourglade");

    h.on_loop([&] {
      gtk_window_resize(h.shell().main_window(), 100, 100);
      return 0;
    });
    // Give the resize time to land, then the page must still have its minimum.
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(h.wait_until([&] { return view_size(h.shell()).width < 430; }, 5s));
    const Size shrunk = h.on_loop([&] { return view_size(h.shell()); });
    EXPECT_EQ(shrunk.width, 380);
    EXPECT_EQ(shrunk.height, 620);
  });
  EXPECT_EQ(status, 0);
}

TEST(ShellWindow, DocumentRunsTheBundleUnderThePolicyAndBlocksInlineScript) {
  ShellHarness harness;
  harness.run([](ShellHarness& h) {
    ASSERT_TRUE(h.wait_for_page());
    EXPECT_EQ(h.js("return window.inlineRan === undefined;"), "true");
    // The policy arrives as a response header of the document, with the bundle's hash.
    const std::string header =
        h.js("const r = await fetch('/'); return r.headers.get('content-security-policy');");
    EXPECT_NE(header.find("default-src 'self'; connect-src 'self' https://auth.example.test "
                          "https://api.example.test;"),
              std::string::npos)
        << header;
    EXPECT_NE(header.find("script-src 'self' " + script_hash_source(kTestScript)),
              std::string::npos)
        << header;
    EXPECT_EQ(h.js("const r = await fetch('/'); return r.headers.get('content-type');"),
              "\"text/html; charset=utf-8\"");
    EXPECT_EQ(h.js("const r = await fetch('/assets/index-0a1b2c3d.js');"
                   "return [r.headers.get('content-type'), r.headers.has("
                   "'content-security-policy')];"),
              "[\"text/javascript; charset=utf-8\",false]");
  });
}

// The page keys manual entries by a SHA-256 digest and draws operation ids from
// crypto.randomUUID: both exist only in a secure context, which the app's scheme must be.
TEST(ShellWindow, AppOriginIsASecureContextWithWebCrypto) {
  ShellHarness harness;
  harness.run([](ShellHarness& h) {
    ASSERT_TRUE(h.wait_for_page());
    EXPECT_EQ(h.js("return [location.origin, isSecureContext];"), "[\"app://localhost\",true]");
    EXPECT_EQ(h.js("return /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/"
                   ".test(crypto.randomUUID());"),
              "true");
    EXPECT_EQ(h.js("const d = await crypto.subtle.digest('SHA-256', new TextEncoder().encode('abc'));"
                   "return [...new Uint8Array(d)].map((b) => b.toString(16).padStart(2, '0')).join('');"),
              "\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"");
  });
}

TEST(ShellWindow, UnknownAndOddPathsAnswerTheDocument) {
  ShellHarness harness;
  harness.run([](ShellHarness& h) {
    ASSERT_TRUE(h.wait_for_page());
    for (const char* path : {"/no/such/page", "/assets/../../etc/passwd",
                             "/no/such/page?/assets/index-0a1b2c3d.js",
                             "/%2e%2e/%2e%2e/etc/hostname", "/fonts/%ff%00"}) {
      const std::string answer = h.js(std::string("const r = await fetch('") + path +
                                      "'); return [r.status, (await r.text()).slice(0, 15)];");
      EXPECT_EQ(answer, "[200,\"<!doctype html>\"]") << path;
    }
    // An asset is found by its path alone, whatever query follows.
    EXPECT_EQ(h.js("const r = await fetch('/assets/index-0a1b2c3d.js?v=1');"
                   "return [r.headers.get('content-type'), await r.text()];"),
              "[\"text/javascript; charset=utf-8\",\"window.bundleRan = true;\"]");
    // Navigating to an unknown path loads the page itself.
    h.js("location.href = '/settings/deep?tab=1'; return null;");
    ASSERT_TRUE(h.wait_for_page("location.pathname === '/settings/deep' && "
                                "window.bundleRan === true"));
    EXPECT_EQ(h.js("return document.title;"), "\"Test page\"");
  });
}

TEST(ShellBridge, RelaysHostCommandsAndRefusesWhatIsNotGranted) {
  ShellHarness harness;
  harness.run([](ShellHarness& h) {
    ASSERT_TRUE(h.wait_for_page());
    EXPECT_EQ(h.js("return typeof window.__HOURGLADE__.invoke;"), "\"function\"");
    EXPECT_EQ(h.js("return await window.__HOURGLADE__.invoke('echo', {a: [1, 'x']});"),
              R"({"a":[1,"x"]})");
    EXPECT_EQ(h.js("return await window.__HOURGLADE__.invoke('deep_link.get_current');"),
              "null");

    struct Refusal {
      const char* call;
      const char* error;
    };
    const Refusal refusals[] = {
        {"invoke('nope')", "error: Command nope not found"},
        {"invoke('window.close')", "error: window.close not allowed by the permission grant"},
        {"invoke('opener.open_path', {path: '/etc'})",
         "error: opener.open_path not allowed by the permission grant"},
        {"invoke('window.inner_size')", "error: Command window.inner_size not found"},
        {"invoke('opener.open_url', {url: 'https://evil.example/'})",
         "error: Not allowed to open url https://evil.example/"},
        {"invoke('opener.open_url', {url: 'https://example.test/privacy?x=1'})",
         "error: Not allowed to open url https://example.test/privacy?x=1"},
        {"invoke('opener.open_url', {url: 42})",
         "error: invalid args `url` for command `opener.open_url`: expected a string"},
        {"invoke('event.listen', {event: 5})",
         "error: invalid args `event` for command `event.listen`: expected an event name"},
        {"invoke('event.listen', {event: 'a b'})",
         "error: invalid args `event` for command `event.listen`: expected an event name"},
        {"invoke('event.unlisten', {event: 'x', id: 'one'})",
         "error: invalid args `id` for command `event.unlisten`: expected a listener id"},
        {"invoke('echo', 'not an object')",
         "error: invalid args `args` for command `echo`: expected an object"},
    };
    for (const auto& refusal : refusals) {
      EXPECT_EQ(h.js(std::string("return await window.__HOURGLADE__.") + refusal.call + ";"),
                refusal.error)
          << refusal.call;
    }
    EXPECT_EQ(h.host_calls().load(), 1) << "only the one valid echo reached the host";
    // The page's world has no direct line to the host.
    EXPECT_EQ(h.js("return !!(window.webkit && window.webkit.messageHandlers && "
                   "window.webkit.messageHandlers.hourglade);"),
              "false");
  });
}

TEST(ShellBridge, CallsFromAnotherOriginOrFrameAreRefused) {
  ShellHarness harness;
  harness.run([](ShellHarness& h) {
    ASSERT_TRUE(h.wait_for_page());
    // Straight to the host with a foreign origin or window, as a forged relay message would be.
    for (const Caller& caller : {Caller{"main", "https://evil.example"},
                                 Caller{"main", "null"}, Caller{"other", "app://localhost"}}) {
      const auto answer = h.on_loop(
          [&] { return h.shell().handle_page_call(caller, "echo", json::object()); });
      EXPECT_FALSE(answer) << caller.origin;
    }
    // A frame gets no bridge, and its calls posted to the top window are not relayed.
    const std::string frame = h.js(R"JS(
      const report = new Promise((resolve) => window.addEventListener('message', (e) => {
        if (e.data && e.data.frameReport) resolve(e.data.frameReport);
      }));
      const frame = document.createElement('iframe');
      frame.src = '/frame.html';
      document.body.append(frame);
      const seen = await report;
      await new Promise((r) => setTimeout(r, 300));
      return seen;
    )JS");
    EXPECT_EQ(frame, "\"undefined\"");
    EXPECT_EQ(h.host_calls().load(), 0);
  });
}

TEST(ShellBridge, DeliversEventsToListenersUntilTheyUnlisten) {
  ShellHarness harness;
  harness.run([](ShellHarness& h) {
    ASSERT_TRUE(h.wait_for_page());
    h.js(R"JS(
      window.got = [];
      window.stop = await window.__HOURGLADE__.listen('timer-runtime-event',
                                                      (e) => window.got.push(e));
      return null;)JS");
    ASSERT_TRUE(h.shell().emit("timer-runtime-event",
                               {{"kind", "heartbeat"}, {"status", 200}, {"body", "</script>"}}));
    ASSERT_TRUE(h.wait_for_page("window.got.length === 1"));
    // The payload arrives with its keys in the order they were given.
    EXPECT_EQ(h.js("const e = window.got[0]; return [e.event, e.payload, typeof e.id];"),
              R"(["timer-runtime-event",{"kind":"heartbeat","status":200,"body":"</script>"},"number"])");
    // A service's answer reaches the page as data, whatever it holds: "__proto__" stays an own
    // key, and quotes, backslashes and line or paragraph separators end no string early.
    json body = json::object();
    body["__proto__"] = {{"polluted", true}};
    body["text"] = "</script>\u2028\u2029\"\\\n\u00e9 ') + (";
    ASSERT_TRUE(h.shell().emit("timer-runtime-event", {{"kind", "heartbeat"}, {"body", body}}));
    ASSERT_TRUE(h.wait_for_page("window.got.length === 2"));
    EXPECT_EQ(h.js(R"JS(
      const body = window.got[1].payload.body;
      return [Object.keys(body), body.__proto__ === Object.prototype, ({}).polluted,
              body.text === '</script>\u2028\u2029"\\\n\u00e9 \') + ('];)JS"),
              R"([["__proto__","text"],false,null,true])");
    // Another event name does not reach this listener; after unlisten nothing does.
    ASSERT_TRUE(h.shell().emit("other-event", json::array()));
    h.js("await window.stop(); return null;");
    ASSERT_TRUE(h.shell().emit("timer-runtime-event", json::object()));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(h.js("return window.got.length;"), "2");
    EXPECT_FALSE(h.shell().emit("bad name!", json::object()));
  });
}

// With a panel that shows the tray (here the fake watcher with its host), closing hides.
TEST(ShellWindow, CloseRequestHidesTheWindowAndKeepsThePage) {
  FakeWatcher panel;
  ShellCallbacks callbacks;
  callbacks.setup = [](Shell& app) { return create_tray(app); };
  callbacks.on_window_event = handle_window_event;
  ShellHarness harness(std::move(callbacks));
  const int status = harness.run([](ShellHarness& h) {
    ASSERT_TRUE(h.wait_for_page());
    ASSERT_TRUE(h.wait_until([&] { return h.shell().tray_shown(kTrayId); }));
    h.js("window.kept = 'state'; return null;");
    h.on_loop([&] {
      gtk_window_close(h.shell().main_window());
      return 0;
    });
    ASSERT_TRUE(h.wait_until(
        [&] { return !gtk_widget_get_visible(GTK_WIDGET(h.shell().main_window())); }));
    EXPECT_TRUE(h.shell().has_window("main"));
    EXPECT_EQ(h.js("return window.kept;"), "\"state\"");
    ASSERT_TRUE(h.shell().show_window("main"));
    EXPECT_TRUE(h.wait_until(
        [&] { return gtk_widget_get_visible(GTK_WIDGET(h.shell().main_window())) == TRUE; }));
    EXPECT_FALSE(h.shell().show_window("settings"));
  });
  EXPECT_EQ(status, 0);
}

// The names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

TEST(ShellWindow, TheHostKeepsNoMemoryPollingThread) {
  ShellHarness harness;
  harness.run([](ShellHarness& h) {
    ASSERT_TRUE(h.wait_for_page());
    // WebKit's memory pressure monitor would read the system's memory every 5 s all day.
    EXPECT_THAT(thread_names(), ::testing::Not(::testing::Contains("PressureMonitor")));
  });
}

TEST(ShellRun, HeldExitRequestEndsOnlyWhenAskedAgain) {
  std::atomic<int> requests{0};
  ShellCallbacks callbacks;
  callbacks.on_run_event = [&](Shell&, RunEvent& event) {
    if (event.kind == RunEvent::Kind::exit_requested && requests++ == 0) event.prevent_exit();
  };
  ShellHarness harness(std::move(callbacks));
  const int status = harness.run([&](ShellHarness& h) {
    ASSERT_TRUE(h.wait_for_page());
    h.shell().request_exit(7);  // held back
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(h.on_loop([&] { return h.shell().web_view() != nullptr; }));
    EXPECT_EQ(requests.load(), 1);
    h.finish(3);  // passes
  });
  EXPECT_EQ(requests.load(), 2);
  EXPECT_EQ(status, 3);
}

// Each exit request says where it came from: a signal is the system's, the app's own request
// the application's (the stop on quit holds the system's back while it runs, as a logout sends
// SIGTERM and SIGHUP in a row). Here every request of the system is held back.
TEST(ShellRun, SignalsAreExitRequestsOfTheSystemAndTheAppsOwnAreTheApplications) {
  std::mutex mutex;
  std::vector<ExitOrigin> origins;
  ShellCallbacks callbacks;
  callbacks.on_run_event = [&](Shell&, RunEvent& event) {
    if (event.kind != RunEvent::Kind::exit_requested) return;
    std::lock_guard lock(mutex);
    origins.push_back(event.origin);
    if (event.origin == ExitOrigin::system) event.prevent_exit();
  };
  auto seen = [&] {
    std::lock_guard lock(mutex);
    return origins.size();
  };
  ShellHarness harness(std::move(callbacks));
  const int status = harness.run([&](ShellHarness& h) {
    EXPECT_EQ(kill(getpid(), SIGTERM), 0);
    EXPECT_EQ(kill(getpid(), SIGHUP), 0);
    for (int i = 0; i < 200 && seen() < 2; ++i) std::this_thread::sleep_for(50ms);
    h.finish(3);  // passes
  });
  EXPECT_EQ(status, 3);
  EXPECT_EQ(origins, (std::vector<ExitOrigin>{ExitOrigin::system, ExitOrigin::system,
                                              ExitOrigin::application}));
}

TEST(ShellDeepLink, LinksOfTheSchemeReachThePageAndOthersDoNot) {
  std::vector<std::vector<std::string>> second_launches;
  ShellCallbacks callbacks;
  callbacks.on_second_launch = [&](Shell&, const std::vector<std::string>& args,
                                   const std::string&) { second_launches.push_back(args); };
  ShellHarness harness(std::move(callbacks));
  harness.run([&](ShellHarness& h) {
    ASSERT_TRUE(h.wait_for_page());
    h.js(R"JS(
      window.links = [];
      await window.__HOURGLADE__.listen('deep-link://new-url', (e) => window.links.push(e.payload));
      return null;)JS");
    h.on_loop([&] {
      GFile* files[] = {g_file_new_for_uri("https://example.test/x"),
                        g_file_new_for_uri("com.hourglade.desktop://auth/callback?code=a1")};
      g_application_open(G_APPLICATION(gtk_window_get_application(h.shell().main_window())),
                         files, 2, "");
      g_object_unref(files[0]);
      g_object_unref(files[1]);
      return 0;
    });
    ASSERT_TRUE(h.wait_for_page("window.links.length === 1"));
    EXPECT_EQ(h.js("return window.links;"), R"([["com.hourglade.desktop://auth/callback?code=a1"]])");
    EXPECT_EQ(h.js("return await window.__HOURGLADE__.invoke('deep_link.get_current');"),
              R"(["com.hourglade.desktop://auth/callback?code=a1"])");
  });
  ASSERT_EQ(second_launches.size(), 1u);
}

}  // namespace
}  // namespace hourglade::testing
