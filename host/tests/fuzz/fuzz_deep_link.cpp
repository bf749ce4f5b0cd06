// The deep-link intake: a second launch's argument becomes a GFile as GApplication makes it,
// its URI passes the scheme filter, and the links go to the page as the event's JSON text.
#include <gio/gio.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "config.h"
#include "shell/shell.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string argument(reinterpret_cast<const char*>(data), size);
  if (argument.find('\0') != std::string::npos) return 0;  // a command-line argument has none
  GFile* file = g_file_new_for_commandline_arg(argument.c_str());
  char* uri = g_file_get_uri(file);
  std::vector<std::string> uris;
  if (uri != nullptr) uris.emplace_back(uri);
  g_free(uri);
  g_object_unref(file);
  const auto links = hourglade::deep_links_of(uris, "com.hourglade.desktop");
  for (const auto& link : links) {
    if (g_ascii_strncasecmp(link.c_str(), "com.hourglade.desktop:", 22) != 0) __builtin_trap();
  }
  (void)hourglade::event_payload_text(nlohmann::ordered_json(links));
  return 0;
}
