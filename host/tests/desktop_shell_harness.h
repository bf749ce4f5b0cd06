// Runs a real GtkShell (GTK window, WebKit web view, session bus) inside the test process: the
// event loop on the test's main thread, the test body on a second thread that reaches the loop
// through post(). The page is a small in-memory asset table.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "assets.h"
#include "config.h"
#include "shell/gtk/gtk_shell.h"

namespace hourglade::testing {

using namespace std::chrono_literals;

inline constexpr std::string_view kTestScript =
    "window.bundleRan = true;";

inline constexpr std::string_view kTestDocument =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"UTF-8\"><title>Test page</title>"
    "<script type=\"module\" crossorigin src=\"/assets/index-0a1b2c3d.js\"></script></head>"
    "<body><div id=\"root\"></div><script>window.inlineRan = true;</script></body></html>";

// A frame of the app's origin whose script tries the bridge and posts a call to the top window.
inline constexpr std::string_view kFrameDocument =
    "<!doctype html><html><head><script src=\"/assets/frame.js\"></script></head></html>";
inline constexpr std::string_view kFrameScript =
    "parent.postMessage({__hourglade_call: {id: 1, command: 'echo', args: {}}}, '*');"
    "parent.postMessage({frameReport: typeof window.__HOURGLADE__}, '*');";

// An asset table over compressed copies of a document, a script and a frame.
class TestAssets {
 public:
  TestAssets()
      : document_(compress(kTestDocument)),
        script_(compress(kTestScript)),
        frame_document_(compress(kFrameDocument)),
        frame_script_(compress(kFrameScript)),
        hash_(script_hash_source(kTestScript)),
        entries_{{{kDocumentKey, document_},
                  {"/assets/index-0a1b2c3d.js", script_},
                  {"/frame.html", frame_document_},
                  {"/assets/frame.js", frame_script_}}},
        table_{entries_, hash_} {}
  const AssetTable& table() const { return table_; }

 private:
  static std::vector<std::uint8_t> compress(std::string_view text) {
    return brotli_compress({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
  std::vector<std::uint8_t> document_, script_, frame_document_, frame_script_;
  std::string hash_;
  std::array<EmbeddedAsset, 4> entries_;
  AssetTable table_;
};

inline AppConfig test_config() {
  AppConfig config = build_app_config();
  config.identity.identifier = "com.hourglade.desktop.test" + std::to_string(getpid());
  config.development = false;
  config.app_origin = std::string(kAppOrigin);
  config.grant = page_grant(kAppOrigin);
  config.csp = release_csp({"https://auth.example.test", "https://api.example.test"});
  config.opener = opener_allow_list({"https://auth.example.test", "https://example.test/privacy",
                                     "https://example.test/terms",
                                     "https://example.test/support"});
  config.trust_local_ca = false;
  return config;
}

class ShellHarness {
 public:
  explicit ShellHarness(ShellCallbacks callbacks = {}, AppConfig config = test_config())
      : shell_(gtk::GtkShellOptions{std::move(config), &assets_.table(), {}, {}},
               with_defaults(std::move(callbacks))) {}

  gtk::GtkShell& shell() { return shell_; }
  std::atomic<int>& host_calls() { return host_calls_; }

  // Runs the loop on this thread and body on another; returns the loop's exit status.
  int run(std::function<void(ShellHarness&)> body) {
    std::jthread driver([this, body = std::move(body)] {
      ready_.get_future().wait();
      body(*this);
      if (!finished_) shell_.request_exit(0);
    });
    std::string name = "desktop-test";
    char* argv[] = {name.data(), nullptr};
    return shell_.run(1, argv);
  }

  // Asks the shell to exit with a status instead of the 0 that ends every run.
  void finish(int status) {
    finished_ = true;
    shell_.request_exit(status);
  }
  // The body has made the app exit by a way of its own (its quit): no exit request follows.
  void exits_by_itself() { finished_ = true; }

  // Runs fn on the event loop and waits for its result.
  template <class Fn>
  auto on_loop(Fn fn) -> decltype(fn()) {
    using R = decltype(fn());
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto future = task->get_future();
    shell_.post([task] { (*task)(); });
    return future.get();
  }

  // Evaluates a script (a function body that may await) in the page; the JSON of its value,
  // or "error: <message>" when it throws, or "timed out" when no answer came within the limit.
  std::string js(const std::string& body, std::chrono::milliseconds limit = 20s) {
    auto done = std::make_shared<std::promise<std::string>>();
    auto answer = done->get_future();
    on_loop([&] {
      const std::string wrapped =
          "try { return JSON.stringify(await (async () => {" + body +
          "})()) ?? 'undefined'; } catch (e) { return 'error: ' + (e && e.message); }";
      webkit_web_view_call_async_javascript_function(
          shell_.web_view(), wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
          [](GObject* view, GAsyncResult* result, gpointer data) {
            auto* promise = static_cast<std::shared_ptr<std::promise<std::string>>*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(view), result, &error);
            if (value == nullptr) {
              (*promise)->set_value(std::string("script failed: ") + error->message);
              g_error_free(error);
            } else {
              char* text = jsc_value_to_string(value);
              (*promise)->set_value(text);
              g_free(text);
              g_object_unref(value);
            }
            delete promise;
          },
          new std::shared_ptr<std::promise<std::string>>(done));
      return 0;
    });
    if (answer.wait_for(limit) != std::future_status::ready) return "timed out";
    return answer.get();
  }

  // Polls until pred() holds on the event loop, up to a generous limit.
  bool wait_until(std::function<bool()> pred, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (on_loop(pred)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  bool wait_for_page(const std::string& condition = "window.bundleRan === true") {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      // A script sent while a navigation replaces the document may never be answered; each
      // try gets a short limit so that a lost one does not use up the whole wait.
      if (js("return " + condition + ";", 2s) == "true") return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  ShellCallbacks with_defaults(ShellCallbacks callbacks) {
    auto setup = std::move(callbacks.setup);
    callbacks.setup = [this, setup](Shell& app) -> Status {
      Status status = setup ? setup(app) : Status{};
      ready_.set_value();
      return status;
    };
    if (!callbacks.dispatcher) {
      callbacks.dispatcher = [this](Shell&, std::string_view command,
                                    const nlohmann::json& args)
          -> std::optional<Result<nlohmann::json>> {
        if (command != "echo") return std::nullopt;
        ++host_calls_;
        return Result<nlohmann::json>(args);
      };
    }
    return callbacks;
  }

  TestAssets assets_;
  std::promise<void> ready_;
  std::atomic<int> host_calls_{0};
  std::atomic<bool> finished_{false};
  gtk::GtkShell shell_;
};

}  // namespace hourglade::testing
