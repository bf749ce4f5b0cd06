// The page's assets, compiled into the host Brotli-compressed and keyed by absolute path.
// Look-up never touches the disk: a path that is not a key answers the page document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace hourglade {

inline constexpr std::string_view kDocumentKey = "/index.html";

struct EmbeddedAsset {
  std::string_view key;  // "/index.html", "/assets/index-<hash>.js", …
  std::span<const std::uint8_t> compressed;
};

struct AssetTable {
  std::span<const EmbeddedAsset> assets;
  // The bundle's SHA-256 in the policy's source form, kept for the document.
  std::string_view document_script_hash;
};

struct Asset {
  std::string key;
  std::string content_type;
  std::string body;
};

// The table generated at build time from the page build's output.
const AssetTable& embedded_assets();

// The key a request path asks for, its query and fragment left out: the root means the
// document.
std::string asset_key(std::string_view request_path);
// The asset for a request path, decompressed; an unknown path answers the document. Fails only
// when the table has no document or its bytes do not decompress.
Result<Asset> lookup_asset(const AssetTable& table, std::string_view request_path);
// The Content-Type for a key, by its extension.
std::string_view content_type_for(std::string_view key);

std::vector<std::uint8_t> brotli_compress(std::span<const std::uint8_t> bytes);
Result<std::string> brotli_decompress(std::span<const std::uint8_t> compressed);
// "'sha256-" + Base64 of the SHA-256 digest + "'".
std::string script_hash_source(std::string_view script);

}  // namespace hourglade
