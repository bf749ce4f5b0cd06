// The opener for real: allowed URLs reach the system's default browser (a stand-in handler
// registered in the test session's XDG directories), link clicks are intercepted as a browser
// would hand them over, and nothing outside the allow-list is opened.
#include <glib.h>
#include <jsc/jsc.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop_shell_harness.h"

namespace hourglade::testing {
namespace {

namespace fs = std::filesystem;

// What the stand-in browser found in its environment: the host's own WebKit settings, and
// whether the launch gave it a startup id.
fs::path browser_environment_file() { return fs::path(g_get_user_data_dir()) / "browser-env.txt"; }

// Registers a handler for https and mailto links that appends each URL to a file, and what it
// found in its environment to another. It asks for startup notification, as browsers do.
fs::path install_stand_in_browser() {
  const fs::path data = g_get_user_data_dir();
  const fs::path config = g_get_user_config_dir();
  const fs::path opened = data / "opened-urls.txt";
  const fs::path browser = data / "hg-test-browser";
  fs::create_directories(data / "applications");
  fs::create_directories(config);
  std::ofstream(browser) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n"
                         << R"(startup=none; [ -n "$DESKTOP_STARTUP_ID" ] && startup=startup-id
printf '%s %s %s %s\n' "${WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR-unset}" "${JSC_useJIT-unset}" \
  "${Malloc-unset}" "$startup" >> ')"
                         << browser_environment_file().string() << "'\n";
  fs::permissions(browser, fs::perms::owner_all);
  std::ofstream(data / "applications" / "hg-test-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << browser.string()
      << " %u\nStartupNotify=true\nMimeType=x-scheme-handler/https;x-scheme-handler/mailto;\n";
  fs::remove(browser_environment_file());
  std::ofstream(config / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=hg-test-browser.desktop\n"
      << "x-scheme-handler/mailto=hg-test-browser.desktop\n";
  fs::remove(opened);
  return opened;
}

std::string read_all(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ShellOpener, OpensAllowedUrlsAndInterceptsQualifyingLinkClicks) {
  const fs::path opened = install_stand_in_browser();
  ShellHarness harness;
  harness.run([&](ShellHarness& h) {
    ASSERT_TRUE(h.wait_for_page());
    EXPECT_EQ(h.js("return await window.__HOURGLADE__.invoke('opener.open_url', "
                   "{url: 'https://auth.example.test/auth/v1/authorize?provider=google'});"),
              "null");
    ASSERT_TRUE(h.wait_until([&] { return !read_all(opened).empty(); }));

    // Each link is clicked once; only the allowed ones that qualify reach the browser.
    h.js(R"JS(
      const links = [
        ['https://example.test/privacy', '_blank', {}],            // opened
        ['https://example.test/terms', '', {ctrlKey: true}],       // opened: Control held
        ['https://example.test/support', '', {}],                  // same window: not handed
        ['https://evil.example/', '_blank', {}],                   // not on the allow-list
        ['https://example.test/terms?x', '_blank', {metaKey: true}],  // Command held
        ['https://example.test/terms?y', '_blank', {button: 1}],      // middle button
      ];
      for (const [href, target, init] of links) {
        const a = document.createElement('a');
        a.href = href;
        a.target = target;
        a.textContent = href;
        document.body.append(a);
        a.dispatchEvent(new MouseEvent('click', {bubbles: true, cancelable: true, ...init}));
      }
      const cancelled = document.createElement('a');
      cancelled.href = 'https://example.test/terms?cancelled';
      cancelled.target = '_blank';
      cancelled.addEventListener('click', (e) => e.preventDefault());
      document.body.append(cancelled);
      cancelled.click();
      return null;)JS");
    EXPECT_TRUE(h.wait_until([&] {
      const std::string text = read_all(opened);
      return text.find("/privacy") != std::string::npos &&
             text.find("/terms\n") != std::string::npos;
    }));
    std::this_thread::sleep_for(1s);  // let any wrong hand-over arrive too
    EXPECT_EQ(read_all(opened),
              "https://auth.example.test/auth/v1/authorize?provider=google\n"
              "https://example.test/privacy\n"
              "https://example.test/terms\n");
    EXPECT_EQ(h.js("return location.href;"), "\"app://localhost/\"");
    // The host turns WebKit's memory pressure monitor and JavaScriptCore's JIT off and WebKit
    // onto the C library's allocator for itself only: the programs it opens get the user's
    // environment.
    EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR"), "1");
    EXPECT_STREQ(std::getenv("JSC_useJIT"), "0");
    EXPECT_STREQ(std::getenv("Malloc"), "1");
    // The host's own JavaScriptCore keeps its JIT all the same, which keeps WebKit's allocator
    // in the host out of its smallest mode.
    gboolean host_jit = FALSE;
    ASSERT_TRUE(jsc_options_get_boolean(JSC_OPTIONS_USE_JIT, &host_jit));
    EXPECT_TRUE(host_jit);
    // Each launch carries a startup id from the display (an X11 screen here), so that the
    // browser may come forward over the window.
    EXPECT_EQ(read_all(browser_environment_file()),
              "unset unset unset startup-id\nunset unset unset startup-id\n"
              "unset unset unset startup-id\n");
  });
}

}  // namespace
}  // namespace hourglade::testing
