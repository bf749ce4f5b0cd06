// Build-time configuration: identity, the main window, where the page comes from, its
// content-security policy, the permission grant and the opener's URL allow-list. Pure data and
// pure functions; nothing here reads a file or the environment.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hourglade {

// --- Identity -------------------------------------------------------------------------------

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;  // also the Keychain service and the single-instance bus name
  std::string package_name;
  std::string package_description;
  std::string authors;
  std::string deep_link_scheme;
};

// --- The main window ------------------------------------------------------------------------

struct WindowOptions {
  std::string label = "main";
  std::string title = "Hourglade";
  bool title_hidden = true;
  int width = 430;
  int height = 720;
  int min_width = 380;
  int min_height = 620;
  bool centered = true;
  bool resizable = true;
  bool visible = true;
  bool decorations = true;
  bool zoom_hotkeys = false;
  bool file_drop = true;
};

// --- Content-security policy ----------------------------------------------------------------

// The deployment's origins the policy names.
struct PolicyOrigins {
  std::string auth_url;
  std::string api_origin;
};

// The release policy: directives joined by "; ", sources by single spaces.
std::string release_csp(const PolicyOrigins& origins);
// The release policy plus HTTP and WebSocket to any loopback port, by name and by address.
std::string development_csp(const PolicyOrigins& origins);
// Adds an allowed script source (the bundle's "'sha256-…'" hash) to a policy: a "script-src"
// directive with "'self'" and the hash, so the bundle from the app's origin runs and no inline
// script does.
std::string csp_with_script_hash(std::string_view csp, std::string_view script_hash);

// --- Permission grant -----------------------------------------------------------------------

// Who is asking: the window's label and the calling page's origin.
struct Caller {
  std::string window_label;
  std::string origin;
};

struct Grant {
  std::string window_label;            // "main"
  std::string origin;                  // the app's own origin
  std::vector<std::string> operations;  // "facility.operation" names
};

// The one grant of the page: the named facility operations, for the window "main" and the
// app's own origin only.
Grant page_grant(std::string_view app_origin);
bool grant_allows(const Grant& grant, const Caller& caller, std::string_view operation);

// --- Opener allow-list ----------------------------------------------------------------------

// Glob over the whole text: "*" matches any run of characters (also none); every other
// character matches only itself.
bool glob_match(std::string_view pattern, std::string_view text);

struct UrlAllowList {
  std::vector<std::string> patterns;
  bool allows(std::string_view url) const;
};

struct ProductPages {
  std::string auth_url;
  std::string privacy_url;
  std::string terms_url;
  std::string support_url;
};

// The authorize endpoint with any suffix, then the three product pages exactly.
UrlAllowList opener_allow_list(const ProductPages& pages);

// --- Deep links -----------------------------------------------------------------------------

// The deep links among a launch's URIs, in order: those whose scheme is the app's (compared
// without regard to ASCII case).
std::vector<std::string> deep_links_of(const std::vector<std::string>& uris,
                                       std::string_view scheme);

// --- The whole configuration ----------------------------------------------------------------

struct AppConfig {
  Identity identity;
  WindowOptions window;
  std::string app_origin;  // "app://localhost", or the development server's origin
  bool development = false;
  std::string dev_server_url;  // used when development
  std::string csp;             // release or development policy (without the script hash)
  Grant grant;
  UrlAllowList opener;
  std::string api_origin;  // for the local CA's certificate allowance
  bool trust_local_ca = false;
};

inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAppOrigin = "app://localhost";

// The configuration compiled into this build.
AppConfig build_app_config();

}  // namespace hourglade
