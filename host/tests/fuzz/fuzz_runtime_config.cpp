// The page's configure_runtime input: the RuntimeConfig reader over arbitrary JSON, and the
// origin check over arbitrary apiBaseUrl text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "commands.h"
#include "runtime/session.h"
#include "url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_discarded()) {
    if (const auto config = hourglade::parse_runtime_config(value)) {
      (void)hourglade::check_api_origin(config->api_base_url, "https://localhost:47820");
    }
  }
  const auto origin = hourglade::check_api_origin(text, "https://api.example.test");
  // An accepted origin is always the trusted one, whatever the text around it.
  if (origin && *origin != "https://api.example.test") __builtin_trap();
  (void)hourglade::parse_absolute_url(text);
  return 0;
}
