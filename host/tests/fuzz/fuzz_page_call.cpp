// The page's calls: the host commands' argument checks over arbitrary JSON arguments (with an
// in-memory secret store and a recording shell), the grant and the opener's allow-list.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "commands.h"
#include "config.h"
#include "fake_secret_store.h"
#include "fake_shell.h"
#include "runtime/session.h"

namespace hourglade {
std::shared_ptr<SecretStore> make_system_secret_store() {
  static auto store = std::make_shared<testing::FakeSecretStore>();
  return store;
}
}  // namespace hourglade

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace hourglade;
  if (size < 1) return 0;
  static constexpr std::string_view kCommands[] = {"save_refresh_token", "load_refresh_token",
                                                   "delete_refresh_token", "focus_main_window",
                                                   "configure_runtime"};
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto choice = data[0] % 8;
  if (choice < 5) {
    const auto args = nlohmann::json::parse(rest, nullptr, /*allow_exceptions=*/false);
    if (args.is_discarded()) return 0;
    testing::FakeShell app;
    app.manage(std::make_shared<RuntimeState>());
    const auto answer = dispatch_command(app, kCommands[choice], args);
    if (!answer) __builtin_trap();  // each of the five is a host command
    return 0;
  }
  static const AppConfig config = [] {
    AppConfig c;
    c.grant = page_grant(kAppOrigin);
    c.opener = opener_allow_list({"https://auth.example.test", "https://example.test/privacy",
                                  "https://example.test/terms", "https://example.test/support"});
    return c;
  }();
  if (choice == 5) {
    (void)grant_allows(config.grant, Caller{"main", std::string(kAppOrigin)}, rest);
  } else if (choice == 6) {
    (void)grant_allows(config.grant, Caller{"main", std::string(rest)}, "event.listen");
  } else {
    (void)config.opener.allows(rest);
  }
  return 0;
}
