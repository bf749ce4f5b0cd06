/*
 * Assembles the settings compiled into the app and holds the checks made against them: whether a
 * caller may run an operation, whether a URL may be opened, and which launch URIs are deep links.
 * The build constants choose a development or a release form, which differ in page origin and
 * content-security policy, and the grant is tied to the origin chosen. The checks compare plain
 * text and keep no state, so their answers depend only on the data handed in.
 */
#include "config.h"

#include <algorithm>
#include <cctype>

#include "build_constants.h"

namespace hourglade {

namespace {

// One policy directive before it is written out. Directives stay a list until the end so that the
// development policy can add sources to one of them.
struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// For example, default-src with 'self' and img-src with 'self' and data: become "default-src
// 'self'; img-src 'self' data:".
std::string join_policy(const std::vector<Directive>& directives) {
  std::string text;
  for (const auto& directive : directives) {
    if (!text.empty()) text += "; ";
    text += directive.name;
    for (const auto& source : directive.sources) {
      text += ' ';
      text += source;
    }
  }
  return text;
}

// Our shell reaches the host through script messages and enables no asset protocol, so the
// policy names no IPC scheme, IPC fallback origin or asset-protocol sources.
std::vector<Directive> release_directives(const PolicyOrigins& origins) {
  // The order matters: development_csp finds connect-src by its position, index 1, so it must stay
  // second or the loopback sources land in another directive.
  return {
      {"default-src", {"'self'"}},
      {"connect-src", {"'self'", origins.auth_url, origins.api_origin}},
      {"img-src", {"'self'", "data:"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"font-src", {"'self'", "data:"}},
  };
}

}  // namespace

std::string release_csp(const PolicyOrigins& origins) {
  return join_policy(release_directives(origins));
}

std::string development_csp(const PolicyOrigins& origins) {
  auto directives = release_directives(origins);
  auto& connect = directives[1].sources;
  for (const char* source :
       {"http://localhost:*", "ws://localhost:*", "http://127.0.0.1:*", "ws://127.0.0.1:*"}) {
    connect.emplace_back(source);
  }
  return join_policy(directives);
}

std::string csp_with_script_hash(std::string_view csp, std::string_view script_hash) {
  std::string text(csp);
  // Without a hash no script-src is added, and scripts then fall under default-src, which is
  // 'self' in the policies built here.
  if (script_hash.empty()) return text;
  if (!text.empty()) text += "; ";
  // The policy passed in must not already have a script-src: browsers heed the first directive of
  // a name and ignore repeats, so this one would have no effect.
  text += "script-src 'self' ";
  text += script_hash;
  return text;
}

Grant page_grant(std::string_view app_origin) {
  // By role: the shell's default sets of app, event, image, menu, path, resources, tray,
  // web view and window, plus deep-link read and the allow-listed opener.
  return Grant{
      .window_label = "main",
      .origin = std::string(app_origin),
      .operations =
          {
              "app.name", "app.version", "app.identifier", "app.bundle_type",
              "app.shell_version", "app.register_listener", "app.remove_listener",
              "app.supports_multiple_windows",
              "event.listen", "event.unlisten", "event.emit", "event.emit_to",
              "image.new", "image.from_bytes", "image.from_path", "image.rgba", "image.size",
              "menu.new", "menu.append", "menu.prepend", "menu.insert", "menu.remove",
              "menu.remove_at", "menu.items", "menu.get", "menu.popup",
              "menu.set_as_app_menu", "menu.set_as_window_menu", "menu.text",
              "menu.set_text", "menu.is_enabled", "menu.set_enabled", "menu.set_accelerator",
              "menu.is_checked", "menu.set_checked", "menu.set_icon",
              "path.resolve", "path.join", "path.normalize", "path.dirname", "path.basename",
              "path.extname", "path.is_absolute", "path.resolve_directory",
              "resources.close",
              "tray.new", "tray.get_by_id", "tray.remove_by_id", "tray.set_icon",
              "tray.set_menu", "tray.set_tooltip", "tray.set_title", "tray.set_visible",
              "tray.set_temp_dir_path", "tray.set_icon_as_template",
              "tray.set_show_menu_on_left_click",
              "webview.get_all_webviews", "webview.webview_position", "webview.webview_size",
              "webview.internal_toggle_devtools",
              "window.get_all_windows", "window.title", "window.theme", "window.inner_size",
              "window.outer_size", "window.inner_position", "window.outer_position",
              "window.current_monitor", "window.primary_monitor", "window.available_monitors",
              "window.monitor_from_point", "window.scale_factor", "window.cursor_position",
              "window.is_focused", "window.is_visible", "window.is_maximized",
              "window.is_minimized", "window.is_fullscreen", "window.is_decorated",
              "window.is_resizable", "window.is_maximizable", "window.is_minimizable",
              "window.is_closable", "window.is_enabled", "window.is_always_on_top",
              "window.internal_toggle_maximize",
              "deep_link.get_current",
              "opener.open_url",
          },
  };
}

// Label, origin and operation must each match exactly. Operation names are not patterns, so an
// entry such as "menu.*" would grant nothing in the menu group, and an empty list grants nothing
// at all.
bool grant_allows(const Grant& grant, const Caller& caller, std::string_view operation) {
  if (caller.window_label != grant.window_label || caller.origin != grant.origin) return false;
  return std::ranges::find(grant.operations, operation) != grant.operations.end();
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Greedy matching with one back-track point: the last "*" seen and where its run ended.
  std::size_t p = 0, t = 0;
  // For "a*bc" against "abbc", the star first matches nothing and "b" fits, but "c" then meets the
  // second "b". Matching goes back to just after the star with resume moved from 1 to 2, and "bc"
  // fits the rest.
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    // Tested before the literal comparison; otherwise a "*" in the text would use up the wildcard
    // as an ordinary character.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // The latest star takes one character more and the pattern after it starts again. Earlier
      // stars need no second try, because their shortest match already leaves the most text for
      // what follows.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // With the text used up, only stars may remain in the pattern: "ab*" matches "ab", but "abc"
  // does not.
  return p == pattern.size();
}

// The URL is matched as written, without normalising, so an added trailing slash or query misses
// an entry that has no "*". An empty list allows nothing.
bool UrlAllowList::allows(std::string_view url) const {
  return std::ranges::any_of(patterns,
                             [&](const std::string& pattern) { return glob_match(pattern, url); });
}

// Each entry is used as a glob, so a "*" within a page's URL would act as a wildcard. The
// authorize path is appended as it stands, so auth_url must not end in a slash.
UrlAllowList opener_allow_list(const ProductPages& pages) {
  return UrlAllowList{{
      pages.auth_url + "/auth/v1/authorize*",
      pages.privacy_url,
      pages.terms_url,
      pages.support_url,
  }};
}

AppConfig build_app_config() {
  const PolicyOrigins origins{std::string(build::kAuthUrl), std::string(build::kApiOrigin)};
  const bool development = build::kDevPage;
  // The same origin goes into the page's settings and its grant; if the two differed, grant_allows
  // would turn down the page's calls.
  const std::string app_origin =
      development ? std::string(build::kDevServerUrl) : std::string(kAppOrigin);
  return AppConfig{
      .identity =
          {
              .product_name = std::string(build::kProductName),
              .version = std::string(build::kVersion),
              .identifier = std::string(build::kBundleIdentifier),
              .package_name = "hourglade-desktop",
              .package_description = "Hourglade menu-bar time tracking for macOS",
              .authors = "Hourglade",
              .deep_link_scheme = std::string(build::kDeepLinkScheme),
          },
      .window = {},
      .app_origin = app_origin,
      .development = development,
      .dev_server_url = std::string(build::kDevServerUrl),
      .csp = development ? development_csp(origins) : release_csp(origins),
      .grant = page_grant(app_origin),
      .opener = opener_allow_list({
          .auth_url = std::string(build::kAuthUrl),
          .privacy_url = std::string(build::kPrivacyUrl),
          .terms_url = std::string(build::kTermsUrl),
          .support_url = std::string(build::kSupportUrl),
      }),
      .api_origin = std::string(build::kApiOrigin),
      .trust_local_ca = build::kTrustLocalCa,
  };
}

std::vector<std::string> deep_links_of(const std::vector<std::string>& uris,
                                       std::string_view scheme) {
  // Taking an unsigned char keeps bytes above 127 from reaching tolower as negative values, for
  // which it is not defined.
  const auto lower = [](unsigned char c) { return static_cast<char>(std::tolower(c)); };
  std::vector<std::string> links;
  for (const auto& uri : uris) {
    // The size test comes first because it guards both the index here and the comparison below.
    // With the scheme "app", "app:" passes, "app" is too short, and "apps:x" has an "s" where the
    // colon must be.
    if (uri.size() <= scheme.size() || uri[scheme.size()] != ':') continue;
    const bool same = std::equal(scheme.begin(), scheme.end(), uri.begin(),
                                 [&](char a, char b) { return lower(a) == lower(b); });
    if (same) links.push_back(uri);
  }
  return links;
}

}  // namespace hourglade
