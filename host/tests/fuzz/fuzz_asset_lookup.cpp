// The app scheme's request path: any path answers an asset of the table, never anything else.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "assets.h"

namespace {

std::vector<std::uint8_t> packed(std::string_view text) {
  return hourglade::brotli_compress({reinterpret_cast<const std::uint8_t*>(text.data()),
                                     text.size()});
}

const hourglade::AssetTable& table() {
  static const auto document = packed("<!doctype html><div id=root></div>");
  static const auto script = packed("console.log(1)");
  static const auto font = packed(std::string_view("wOF2\0\1", 6));
  static const std::array<hourglade::EmbeddedAsset, 3> entries{{
      {"/index.html", document},
      {"/assets/index-1a2b3c4d.js", script},
      {"/fonts/GeistMono.woff2", font},
  }};
  static const hourglade::AssetTable assets{entries, "'sha256-x'"};
  return assets;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const auto asset = hourglade::lookup_asset(table(), path);
  if (!asset) __builtin_trap();  // the table has its document
  // Only an exact key (before any query) names an asset other than the document.
  if (asset->key != hourglade::kDocumentKey &&
      hourglade::asset_key(path) != asset->key) {
    __builtin_trap();
  }
  return 0;
}
