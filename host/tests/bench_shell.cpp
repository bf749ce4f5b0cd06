// Figures of the shell with the real page under the current display: time from process start
// to the page's first contentful paint, proportional memory (PSS) of the host and of WebKit's
// processes after start, and the size of the app binary. Prints them; asserts nothing.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "shell/gtk/gtk_shell.h"

namespace {

using namespace std::chrono_literals;

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "Pss" (proportional set: shared pages split among the processes that map them) of a process
// in KiB from its smaps_rollup, or -1. Summing PSS over processes counts shared pages once.
long pss_kib(const std::string& pid) {
  std::ifstream rollup("/proc/" + pid + "/smaps_rollup");
  std::string line;
  while (std::getline(rollup, line)) {
    if (line.starts_with("Pss:")) return std::stol(line.substr(4));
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

// This process and all its descendants (WebKit's processes may sit below a sandbox helper).
std::vector<std::string> process_tree() {
  std::multimap<std::string, std::string> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
    children.emplace(parent_of(pid), pid);
  }
  std::vector<std::string> found{std::to_string(getpid())};
  for (std::size_t i = 0; i < found.size(); ++i) {
    const auto [first, last] = children.equal_range(found[i]);
    for (auto it = first; it != last; ++it) found.push_back(it->second);
  }
  return found;
}

void print_memory() {
  long total = 0;
  for (const std::string& pid : process_tree()) {
    const long kib = pss_kib(pid);
    if (kib < 0) continue;
    total += kib;
    std::printf("PSS %-26s %7.1f MiB\n", (command_name(pid) + ":").c_str(), kib / 1024.0);
  }
  std::printf("PSS whole process tree:        %7.1f MiB\n", total / 1024.0);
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
    std::this_thread::sleep_for(2s);  // let the page settle before reading memory
    print_memory();
    std::error_code ec;
    const auto size = std::filesystem::file_size(HOURGLADE_APP_BINARY, ec);
    if (!ec) std::printf("app binary size:              %7.1f MiB\n", size / 1048576.0);
    std::fflush(stdout);
    shell.request_exit(0);
  });
  return shell.run(argc, argv);
}
