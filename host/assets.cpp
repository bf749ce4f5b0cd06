/*
 * Turns a request path into the asset to serve: the path is reduced to a key, the key is looked
 * for in the table, and the bytes found are decompressed anew on each call, since nothing is
 * cached here. The compressor writes the same format the look-up reads, and the hash helper gives
 * a script's digest in the form a content-security policy takes. The functions share no state.
 */
#include "assets.h"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>

namespace hourglade {

std::string asset_key(std::string_view request_path) {
  // The path alone names the asset: a query or fragment (a cache-busting "?v=2") is not part of
  // the key.
  const auto path = request_path.substr(0, request_path.find_first_of("?#"));
  if (path.empty() || path == "/") return std::string(kDocumentKey);
  return std::string(path);
}

std::string_view content_type_for(std::string_view key) {
  struct Type {
    std::string_view extension;
    std::string_view content_type;
  };
  static constexpr std::array kTypes{
      Type{".html", "text/html; charset=utf-8"},
      Type{".js", "text/javascript; charset=utf-8"},
      Type{".css", "text/css; charset=utf-8"},
      Type{".woff2", "font/woff2"},
      Type{".txt", "text/plain; charset=utf-8"},
      Type{".png", "image/png"},
      Type{".svg", "image/svg+xml"},
  };
  // The comparison is case-sensitive, so "/logo.PNG" falls through to the generic binary type.
  for (const auto& type : kTypes) {
    if (key.ends_with(type.extension)) return type.content_type;
  }
  return "application/octet-stream";
}

Result<Asset> lookup_asset(const AssetTable& table, std::string_view request_path) {
  const auto find = [&](std::string_view key) {
    return std::ranges::find(table.assets, key, &EmbeddedAsset::key);
  };
  auto it = find(asset_key(request_path));
  if (it == table.assets.end()) it = find(kDocumentKey);
  if (it == table.assets.end()) return std::unexpected(Error("the page document is not embedded"));
  auto body = brotli_decompress(it->compressed);
  if (!body) return std::unexpected(body.error());
  // Key and type come from the entry found, not from the request: an unknown "/missing.js" is
  // answered as "/index.html" with text/html.
  return Asset{std::string(it->key), std::string(content_type_for(it->key)), std::move(*body)};
}

std::vector<std::uint8_t> brotli_compress(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             bytes.size(), bytes.data(), &size, out.data())) {
    // Empty means failure and nothing else, because even empty input compresses to at least one
    // byte.
    return {};
  }
  out.resize(size);
  return out;
}

Result<std::string> brotli_decompress(std::span<const std::uint8_t> compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::unexpected(Error("out of memory"));
  std::string out;
  std::array<std::uint8_t, 64 * 1024> chunk{};
  const std::uint8_t* next_in = compressed.data();
  std::size_t available_in = compressed.size();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // The unpacked size is not known beforehand, so the output is gathered in chunks of 64 KiB. The
  // whole input is on offer from the start, so a decoder that asks for more has a truncated
  // stream; that ends the loop and counts as a failure below.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t* next_out = chunk.data();
    std::size_t available_out = chunk.size();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  // Bytes left over after a complete stream are refused too.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) {
    return std::unexpected(Error("embedded asset is not valid Brotli data"));
  }
  return out;
}

std::string script_hash_source(std::string_view script) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest.data());
  // With integer division, 32 digest bytes need 4 * ((32 + 2) / 3) = 44 characters; the extra byte
  // holds the terminating NUL, which EVP_EncodeBlock writes but leaves out of the length it
  // returns.
  std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> base64{};
  const int length = EVP_EncodeBlock(base64.data(), digest.data(), SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(base64.data()), length) + "'";
}

}  // namespace hourglade
