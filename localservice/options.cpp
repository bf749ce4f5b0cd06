/*
 * Turns the command line into an Options value or a message for the user; the first error ends the
 * parsing. Each --fault text goes through parse_fault and becomes a FaultRule, whose matches
 * method later decides whether a request falls under it. Numbers pass through parse_number, which
 * enforces the range given by each option.
 */
#include "options.h"

#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace localservice {

const char* const kUsage =
    "usage: hourglade-localservice [--port N] [--data-dir DIR] [--fresh] [--demo-password PW]\n"
    "         [--public-key KEY] [--allow-origin URL]... [--allow-redirect URL]...\n"
    "         [--entries-page-size N] [--access-token-ttl SECONDS] [--timer-lease SECONDS]\n"
    "         [--fault ROUTE:ACTION[,ACTION...]]... [--request-log FILE]\n"
    "ROUTE is [METHOD ]PATH[?NAME=VALUE&...] (a trailing * on PATH matches a prefix; the query\n"
    "pairs must all be in the request's); ACTION is delay=MS, status=CODE,\n"
    "drop, drop-after or times=N.\n";

namespace {

std::optional<long long> parse_number(const std::string& text, long long min, long long max) {
  // Twelve digits at most keep stoll within long long, so it cannot throw. Since only digits pass,
  // signs and spaces are refused, while leading zeros are fine: "0080" gives 80.
  if (text.empty() || text.size() > 12) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  long long n = std::stoll(text);
  if (n < min || n > max) return std::nullopt;
  return n;
}

}  // namespace

bool FaultRule::matches(const std::string& request_method, const std::string& request_path,
                        const std::multimap<std::string, std::string>& request_query) const {
  if (!method.empty() && method != request_method) return false;
  for (const auto& [name, wanted] : query) {
    // A request may repeat a parameter, and one equal value is enough: a rule with a=1 matches
    // ?a=0&a=1. Every pair of the rule must be found, and parameters the rule does not name are
    // ignored.
    auto [first, last] = request_query.equal_range(name);
    bool found = false;
    for (auto it = first; it != last && !found; ++it) found = it->second == wanted;
    if (!found) return false;
  }
  return prefix ? request_path.compare(0, path.size(), path) == 0 : request_path == path;
}

std::filesystem::path default_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // An empty variable counts as unset. Without HOME either, the directory is placed under the
  // current one.
  if (xdg && *xdg) return std::filesystem::path(xdg) / "hourglade-local";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : ".") / ".local/share/hourglade-local";
}

std::variant<FaultRule, std::string> parse_fault(const std::string& spec) {
  // The last colon separates the actions, which contain none themselves, so a path or query value
  // may hold colons.
  auto colon = spec.rfind(':');
  if (colon == std::string::npos) return "--fault needs ROUTE:ACTION, got '" + spec + "'";
  FaultRule rule;
  std::string route = spec.substr(0, colon);
  if (auto space = route.find(' '); space != std::string::npos) {
    rule.method = route.substr(0, space);
    route = route.substr(space + 1);
  }
  if (route.empty() || route[0] != '/') return "--fault route must start with '/': '" + spec + "'";
  if (auto mark = route.find('?'); mark != std::string::npos) {
    std::stringstream pairs(route.substr(mark + 1));
    route.resize(mark);
    for (std::string pair; std::getline(pairs, pair, '&');) {
      // The first '=' splits the pair, so "k=a=b" gives the value "a=b". An empty value is
      // allowed, an empty name is not. Nothing is percent-decoded here.
      auto eq = pair.find('=');
      if (eq == std::string::npos || eq == 0)
        return "--fault query must be NAME=VALUE pairs: '" + spec + "'";
      rule.query.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
    }
    // Catches a bare '?', for which the loop reads no pair at all.
    if (rule.query.empty()) return "--fault query must be NAME=VALUE pairs: '" + spec + "'";
  }
  // Runs after the query is cut off, so the '*' belongs before the '?'. The route still starts
  // with '/', so back() has a character to read.
  if (route.back() == '*') {
    rule.prefix = true;
    route.pop_back();
  }
  rule.path = route;
  std::stringstream actions(spec.substr(colon + 1));
  bool any = false;
  for (std::string action; std::getline(actions, action, ',');) {
    auto eq = action.find('=');
    // Without an '=', eq is npos and the name is the whole action. The value is then empty,
    // parse_number refuses it, and a lone "delay" ends as malformed.
    const std::string name = action.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : action.substr(eq + 1);
    // Compares the whole action, so "drop=1" is refused.
    if (action == "drop") {
      rule.drop = any = true;
    } else if (action == "drop-after") {
      rule.drop_after = any = true;
    } else if (name == "delay" && parse_number(value, 0, 600000)) {
      rule.delay_ms = static_cast<int>(*parse_number(value, 0, 600000));
      any = true;
    } else if (name == "status" && parse_number(value, 100, 599)) {
      rule.status = static_cast<int>(*parse_number(value, 100, 599));
      any = true;
    } else if (name == "times" && parse_number(value, 1, 1000000000)) {
      // Leaves any unset, because a limit on its own does nothing to a request: "times=3" alone is
      // refused below.
      rule.times = *parse_number(value, 1, 1000000000);
    } else {
      return "--fault has an unknown or malformed action '" + action +
             "' (delay=MS, status=100..599, drop, drop-after, times=N)";
    }
  }
  if (!any) return "--fault needs at least one of delay, status, drop, drop-after: '" + spec + "'";
  return rule;
}

std::variant<Options, std::string> parse_options(const std::vector<std::string>& args) {
  Options o;
  // Defaults come first and options overwrite them. A repeated option replaces its earlier value,
  // except for origins, redirects and faults, which are appended to their lists.
  o.data_dir = default_data_dir();
  o.public_key = HOURGLADE_DEFAULT_PUBLIC_KEY;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto value = [&](std::string& out) -> bool {
      if (i + 1 >= args.size()) return false;
      // Moves i onto the value, so the loop's own increment then skips it.
      out = args[++i];
      return true;
    };
    std::string v;
    if (arg == "--help" || arg == "-h") {
      // Parsing goes on, so an error later in the line still wins over the help text.
      o.help = true;
    } else if (arg == "--fresh") {
      o.fresh = true;
    } else if (arg == "--port") {
      if (!value(v)) return "--port needs a value";
      // Port 0 is accepted because main then binds to a port the system picks.
      auto n = parse_number(v, 0, 65535);
      if (!n) return "--port needs a number from 0 to 65535";
      o.port = static_cast<int>(*n);
    } else if (arg == "--data-dir") {
      if (!value(v) || v.empty()) return "--data-dir needs a directory";
      o.data_dir = v;
    } else if (arg == "--demo-password") {
      if (!value(v) || v.size() < 8) return "--demo-password needs at least 8 characters";
      o.demo_password = v;
    } else if (arg == "--public-key") {
      if (!value(v) || v.empty()) return "--public-key needs a value";
      o.public_key = v;
    } else if (arg == "--allow-origin") {
      if (!value(v) || v.empty()) return "--allow-origin needs an origin";
      o.allowed_origins.push_back(v);
    } else if (arg == "--allow-redirect") {
      if (!value(v) || v.empty()) return "--allow-redirect needs a URL";
      o.allowed_redirects.push_back(v);
    } else if (arg == "--entries-page-size") {
      if (!value(v)) return "--entries-page-size needs a value";
      auto n = parse_number(v, 1, 200);
      if (!n) return "--entries-page-size needs a number from 1 to 200";
      o.entries_page_size = static_cast<int>(*n);
    } else if (arg == "--access-token-ttl") {
      if (!value(v)) return "--access-token-ttl needs a value";
      auto n = parse_number(v, 1, 86400 * 30);
      if (!n) return "--access-token-ttl needs seconds from 1 to 2592000";
      o.access_token_ttl = static_cast<int>(*n);
    } else if (arg == "--timer-lease") {
      if (!value(v)) return "--timer-lease needs a value";
      auto n = parse_number(v, 0, 86400 * 7);
      if (!n) return "--timer-lease needs seconds from 0 (off) to 604800";
      o.timer_lease_seconds = static_cast<int>(*n);
    } else if (arg == "--fault") {
      if (!value(v)) return "--fault needs a rule";
      auto rule = parse_fault(v);
      if (auto err = std::get_if<std::string>(&rule)) return *err;
      // Copies of a rule share one used counter through its shared_ptr, so copying the rule here,
      // or the Options later, does not split the count.
      o.faults.push_back(std::get<FaultRule>(rule));
    } else if (arg == "--request-log") {
      if (!value(v) || v.empty()) return "--request-log needs a file";
      o.request_log = v;
    } else {
      return "unknown option '" + arg + "'";
    }
  }
  return o;
}

}  // namespace localservice
