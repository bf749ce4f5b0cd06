// Figures of the shell with the real page under the current display: time from process start
// to the page's first contentful paint, peak resident memory of the host and of WebKit's
// processes after start, and the size of the app binary. Prints them; asserts nothing.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "commands.h"
#include "shell/gtk/gtk_shell.h"

namespace {

using namespace std::chrono_literals;

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "VmHWM" (peak resident set) of a process in KiB, or -1.
long peak_rss_kib(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

std::string command_name(const std::string& pid) {
  std::ifstream comm("/proc/" + pid + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

std::string parent_of(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string text;
  std::getline(stat, text);
  const auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(text.substr(close + 2));
  std::string state, ppid;
  rest >> state >> ppid;
  return ppid;
}

void print_memory() {
  const std::string self = std::to_string(getpid());
  std::printf("peak RSS host process:        %7.1f MiB\n", peak_rss_kib(self) / 1024.0);
  long total = peak_rss_kib(self);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
    if (parent_of(pid) != self) continue;
    const long kib = peak_rss_kib(pid);
    if (kib < 0) continue;
    total += kib;
    std::printf("peak RSS %-21s %7.1f MiB\n", (command_name(pid) + ":").c_str(), kib / 1024.0);
  }
  std::printf("peak RSS sum:                 %7.1f MiB\n", total / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  const double started = epoch_ms();
  auto options = hourglade::gtk::build_shell_options();
  options.config.identity.identifier += ".bench" + std::to_string(getpid());
  hourglade::ShellCallbacks callbacks;
  callbacks.dispatcher = hourglade::dispatch_command;
  callbacks.setup = [&](hourglade::Shell&) -> hourglade::Status {
    std::printf("start to window built (setup): %7.1f ms\n", epoch_ms() - started);
    return {};
  };
  hourglade::gtk::GtkShell shell(std::move(options), callbacks);

  std::jthread probe([&] {
    std::this_thread::sleep_for(100ms);
    double paint = -1;
    for (int i = 0; i < 400 && paint < 0; ++i) {
      std::promise<double> answer;
      auto future = answer.get_future();
      shell.post([&] {
        webkit_web_view_evaluate_javascript(
            shell.web_view(),
            "(() => { const p = performance.getEntriesByName('first-contentful-paint')[0];"
            " return p ? performance.timeOrigin + p.startTime : -1; })()",
            -1, nullptr, nullptr, nullptr,
            [](GObject* view, GAsyncResult* result, gpointer data) {
              JSCValue* value = webkit_web_view_evaluate_javascript_finish(
                  WEBKIT_WEB_VIEW(view), result, nullptr);
              static_cast<std::promise<double>*>(data)->set_value(
                  value != nullptr ? jsc_value_to_double(value) : -1);
              if (value != nullptr) g_object_unref(value);
            },
            &answer);
      });
      paint = future.get();
      if (paint < 0) std::this_thread::sleep_for(25ms);
    }
    if (paint < 0) {
      std::printf("first contentful paint: not seen within the limit\n");
    } else {
      std::printf("start to first contentful paint: %7.1f ms\n", paint - started);
    }
    std::this_thread::sleep_for(2s);  // let the page settle before reading peaks
    print_memory();
    std::error_code ec;
    const auto size = std::filesystem::file_size(HOURGLADE_APP_BINARY, ec);
    if (!ec) std::printf("app binary size:              %7.1f MiB\n", size / 1048576.0);
    std::fflush(stdout);
    shell.request_exit(0);
  });
  return shell.run(argc, argv);
}
