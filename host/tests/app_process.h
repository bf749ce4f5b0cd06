// Starts the real app binary for a test. The child is killed when the test process ends, even
// by a crash, so a failed test never leaves an app behind holding the test runner's output.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

namespace hourglade::testing {

// env: "NAME=value" entries that the app gets besides this process's environment (a later
// entry of the same name wins).
inline pid_t launch_app(const std::vector<std::string>& args = {},
                        const std::vector<std::string>& env = {}) {
  std::vector<std::string> all{HOURGLADE_APP_BINARY};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const auto name = text.substr(0, text.find('=') + 1);
    bool replaced = false;
    for (const auto& extra : env) replaced = replaced || extra.starts_with(name);
    if (!replaced) environment.emplace_back(text);
  }
  environment.insert(environment.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

}  // namespace hourglade::testing
