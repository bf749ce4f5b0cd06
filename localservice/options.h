// Command-line options of hourglade-localservice (see README.md).
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace localservice {

// One --fault rule: which requests it matches and what it does to them.
struct FaultRule {
  std::string method;  // empty: any method
  std::string path;    // exact path, or a prefix when prefix is set
  bool prefix = false;
  // Query parameters the request must carry with these values (a route's ?k=v&k2=v2), so that
  // one grant of an endpoint that serves several can be singled out.
  std::vector<std::pair<std::string, std::string>> query;
  int delay_ms = 0;
  int status = 0;  // 0: none
  bool drop = false;
  bool drop_after = false;
  long long times = -1;  // -1: every matching request
  std::shared_ptr<std::atomic<long long>> used = std::make_shared<std::atomic<long long>>(0);

  bool matches(const std::string& request_method, const std::string& request_path,
               const std::multimap<std::string, std::string>& request_query = {}) const;
};

// The longest a desktop app's guard leaves a timer it keeps without a heartbeat: it keeps a
// timer through a sleep that leaves under 300 s without input (its idle threshold), spaces its
// heartbeats by 30 s of awake time, and sends the next one at its following 5 s tick with a
// 10 s request time-out. A lid closed for 299 s just before a heartbeat was due gives this gap.
inline constexpr int kLongestKeptHeartbeatGapSeconds = 300 + 30 + 5 + 10;
// The default lease: that gap with a margin of a few heartbeats lost on the way, so that a
// short sleep never ends a timer the app keeps.
inline constexpr int kDefaultTimerLeaseSeconds = 600;
static_assert(kDefaultTimerLeaseSeconds >= kLongestKeptHeartbeatGapSeconds + 3 * 30);

struct Options {
  int port = 47820;
  std::filesystem::path data_dir;
  bool fresh = false;
  std::optional<std::string> demo_password;
  std::string public_key;
  std::vector<std::string> allowed_origins{"app://localhost"};
  std::vector<std::string> allowed_redirects{"com.hourglade.desktop://auth/callback"};
  int entries_page_size = 200;
  int access_token_ttl = 3600;
  // A running timer with no heartbeat for longer than this is ended at its last heartbeat (or
  // its start); 0 turns the recovery off.
  int timer_lease_seconds = kDefaultTimerLeaseSeconds;
  std::vector<FaultRule> faults;
  std::optional<std::filesystem::path> request_log;
  bool help = false;
};

// Gives the options, or an error message for the command line.
std::variant<Options, std::string> parse_options(const std::vector<std::string>& args);
std::variant<FaultRule, std::string> parse_fault(const std::string& spec);
std::filesystem::path default_data_dir();
extern const char* const kUsage;

}  // namespace localservice
