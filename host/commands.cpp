/*
 * Answers the commands the page sends to the host. The dispatcher picks a handler by name;
 * handlers that take arguments check them before they touch the keyring or any shared state, and a
 * failure goes back as an error value. The runtime state and the daily switches are fetched from
 * the shell on each call, so they must be registered there before the commands that use them can
 * succeed. Handlers that change or read what the tray shows also bring the tray up to date.
 */
#include "commands.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>

#include "build_constants.h"
#include "daily_switches.h"
#include "runtime/session.h"
#include "token_store.h"
#include "tray.h"
#include "url.h"

namespace hourglade {

using nlohmann::json;

Result<std::string> check_api_origin(std::string_view api_base_url,
                                     std::string_view trusted_origin) {
  if (!is_valid_utf8(api_base_url)) return std::unexpected(Error(kOriginInvalid));
  std::string_view origin_text = trim_unicode_white_space(api_base_url);
  while (!origin_text.empty() && origin_text.back() == '/') origin_text.remove_suffix(1);

  const auto url = parse_absolute_url(origin_text);
  if (!url) return std::unexpected(Error(kOriginInvalid));
  // A bare origin has had its trailing slashes removed by now and parses with the path "/", so
  // that is the one path let through.
  if (url->path != "/" || url->query || url->fragment || !url->username.empty() ||
      url->password) {
    return std::unexpected(Error(kOriginHasExtras));
  }
  // The trimmed text is compared byte for byte, not the parsed parts, so an origin that differs
  // only in letter case is refused.
  if (origin_text != trusted_origin) return std::unexpected(Error(kOriginNotTrusted));
  return std::string(origin_text);
}

// --- The commands ---------------------------------------------------------------------------

Error argument_error(std::string_view argument, std::string_view command, std::string_view what) {
  return "invalid args `" + std::string(argument) + "` for command `" + std::string(command) +
         "`: " + std::string(what);
}

namespace {

// The pointer leads into args and is good only while args lives. Arguments that are not an object
// count as missing, whereas a member set to null is found and then fails its type check.
const json* find_argument(const json& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(name);
  return it == args.end() ? nullptr : &*it;
}

// A string argument that must be present and valid UTF-8 text.
Result<std::string> string_argument(const json& args, std::string_view name,
                                    std::string_view command) {
  const json* value = find_argument(args, name);
  if (value == nullptr) return std::unexpected(argument_error(name, command, "missing"));
  if (!value->is_string()) {
    return std::unexpected(
        argument_error(name, command, std::string("expected a string, found ") +
                                          value->type_name()));
  }
  const auto& text = value->get_ref<const std::string&>();
  if (!is_valid_utf8(text)) {
    return std::unexpected(argument_error(name, command, "not valid UTF-8"));
  }
  return text;
}

Result<json> save_refresh_token(const json& args) {
  auto token = string_argument(args, "refreshToken", "save_refresh_token");
  if (!token) return std::unexpected(token.error());
  // Refused before the keyring entry is opened, so an empty token leaves a stored one as it was.
  if (token->empty()) return std::unexpected(Error(kRefreshTokenEmpty));
  auto entry = keychain_entry();
  if (!entry) return std::unexpected(entry.error());
  if (auto written = write_token(*entry, *token); !written) {
    return std::unexpected(written.error());
  }
  return json(nullptr);
}

Result<json> load_refresh_token() {
  auto entry = keychain_entry();
  if (!entry) return std::unexpected(entry.error());
  auto token = read_token(*entry);
  if (!token) return std::unexpected(token.error());
  // Having no stored token is a success answered with null, which the page can tell from a failed
  // read. The first dereference opens the result, the second the optional inside it.
  if (!*token) return json(nullptr);
  return json(std::move(**token));
}

Result<json> delete_refresh_token() {
  auto entry = keychain_entry();
  if (!entry) return std::unexpected(entry.error());
  if (auto deleted = delete_token(*entry); !deleted) return std::unexpected(deleted.error());
  return json(nullptr);
}

Result<json> focus_main_window(Shell& app) {
  show_main_window(app);
  return json(nullptr);
}

Result<json> configure_runtime(Shell& app, const json& args) {
  constexpr std::string_view command = "configure_runtime";
  const json* value = find_argument(args, "config");
  if (value == nullptr) return std::unexpected(argument_error("config", command, "missing"));
  auto config = parse_runtime_config(*value);
  if (!config) return std::unexpected(argument_error("config", command, config.error()));

  // This and the checks before it come ahead of any change, so a refused configuration leaves the
  // session and the tray as they were.
  auto origin = check_api_origin(config->api_base_url, build::kApiOrigin);
  if (!origin) return std::unexpected(origin.error());

  const auto state = app.state<RuntimeState>();
  if (!state || !state->runtime_session) return std::unexpected(Error(kLockUnavailable));
  // The configuration still holds the page's own spelling, perhaps with white space or trailing
  // slashes, so the compiled-in origin, which the check found equal to the trimmed text, is passed
  // beside it.
  if (auto applied = apply_runtime_config(*state->runtime_session, *config,
                                          std::string(build::kApiOrigin));
      !applied) {
    return std::unexpected(applied.error());
  }
  update_tray_elapsed(app, config->started_at_ms);
  return json(nullptr);
}

Result<json> get_daily_switches(Shell& app) {
  const auto switches = app.state<DailySwitches>();
  if (!switches) return std::unexpected(Error("Settings are unavailable"));
  const DailySettings settings = switches->read();
  // The tray is redrawn from the same reading that answers the page, so the two agree.
  show_switches_in_tray(app, settings);
  return switches_json(settings);
}

Result<json> set_daily_switch(Shell& app, const json& args) {
  constexpr std::string_view command = "set_daily_switch";
  auto id = string_argument(args, "id", command);
  if (!id) return std::unexpected(id.error());
  const json* on = find_argument(args, "on");
  if (on == nullptr) return std::unexpected(argument_error("on", command, "missing"));
  // Nothing is converted: 1 or "true" is refused.
  if (!on->is_boolean()) {
    return std::unexpected(argument_error("on", command, "expected a boolean"));
  }
  const auto switches = app.state<DailySwitches>();
  if (!switches) return std::unexpected(Error("Settings are unavailable"));
  auto settings = switches->set(*id, on->get<bool>());
  // On failure the tray is left alone; on success both it and the page get the settings that set()
  // returned, not the value asked for.
  if (!settings) return std::unexpected(settings.error());
  show_switches_in_tray(app, *settings);
  return switches_json(*settings);
}

}  // namespace

// The shell is given this test as may_wait_on_system. A new command that opens the keyring must be
// named here as well as in dispatch_command, or the shell is told that it does not wait.
bool command_waits_on_keyring(std::string_view command) {
  return command == "save_refresh_token" || command == "load_refresh_token" ||
         command == "delete_refresh_token";
}

// There are three outcomes to keep apart: nullopt for a name not known here, an error inside the
// optional for a command that ran and failed, and JSON for success. Names must match exactly, case
// included.
std::optional<Result<json>> dispatch_command(Shell& app, std::string_view command,
                                             const json& args) {
  if (command == "save_refresh_token") return save_refresh_token(args);
  if (command == "load_refresh_token") return load_refresh_token();
  if (command == "delete_refresh_token") return delete_refresh_token();
  if (command == "focus_main_window") return focus_main_window(app);
  if (command == "configure_runtime") return configure_runtime(app, args);
  if (command == "get_daily_switches") return get_daily_switches(app);
  if (command == "set_daily_switch") return set_daily_switch(app, args);
  return std::nullopt;
}

}  // namespace hourglade
