// Look-up in the embedded asset table, its codec and the bundle's policy hash.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "assets.h"

namespace hourglade {
namespace {

// Compresses small texts into the form the asset table holds and checks that look-ups give the
// original text back. The fixture builds one table of five assets; the look-up tests pass it, or a
// small table lacking a document or holding damaged bytes, to lookup_asset and compare key,
// content type and body. The remaining tests run the codec alone on empty and large input, and
// compare script_hash_source with known digests.
std::vector<std::uint8_t> compressed(std::string_view text) {
  return brotli_compress({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

class AssetLookupTest : public ::testing::Test {
 protected:
  std::vector<std::uint8_t> document = compressed("<!doctype html><div id=root></div>");
  std::vector<std::uint8_t> script = compressed("console.log(1)");
  std::vector<std::uint8_t> style = compressed("body{margin:0}");
  // The length 6 keeps the NUL and the byte after it; without it the string would end at the NUL
  // as "wOF2", and binary content would go untested.
  std::vector<std::uint8_t> font = compressed(std::string("wOF2\0\x01", 6));
  std::vector<std::uint8_t> licence = compressed("Copyright 2024 The Geist Project Authors");
  // Members are initialised in declaration order, so this must stay below the five vectors it
  // reads and above the table built from it.
  std::array<EmbeddedAsset, 5> assets{{
      {"/index.html", document},
      {"/assets/index-1a2b3c4d.js", script},
      {"/assets/index-1a2b3c4d.css", style},
      {"/fonts/GeistMono.woff2", font},
      {"/fonts/GeistMono-OFL.txt", licence},
  }};
  AssetTable table{assets, "'sha256-x'"};
};

TEST_F(AssetLookupTest, AnswersEachKeyWithItsBytesAndContentType) {
  struct Case {
    const char* path;
    // The table key expected to answer, which may differ from the path asked for: both "" and "/"
    // expect "/index.html".
    const char* key;
    const char* type;
    std::string body;
  };
  const Case cases[] = {
      {"/", "/index.html", "text/html; charset=utf-8", "<!doctype html><div id=root></div>"},
      {"", "/index.html", "text/html; charset=utf-8", "<!doctype html><div id=root></div>"},
      {"/index.html", "/index.html", "text/html; charset=utf-8",
       "<!doctype html><div id=root></div>"},
      {"/assets/index-1a2b3c4d.js", "/assets/index-1a2b3c4d.js",
       "text/javascript; charset=utf-8", "console.log(1)"},
      {"/assets/index-1a2b3c4d.css", "/assets/index-1a2b3c4d.css", "text/css; charset=utf-8",
       "body{margin:0}"},
      {"/fonts/GeistMono.woff2", "/fonts/GeistMono.woff2", "font/woff2",
       std::string("wOF2\0\x01", 6)},
      {"/fonts/GeistMono-OFL.txt", "/fonts/GeistMono-OFL.txt", "text/plain; charset=utf-8",
       "Copyright 2024 The Geist Project Authors"},
      // Looked up by the path alone.
      {"/assets/index-1a2b3c4d.js?v=2", "/assets/index-1a2b3c4d.js",
       "text/javascript; charset=utf-8", "console.log(1)"},
      {"/assets/index-1a2b3c4d.css#x?y", "/assets/index-1a2b3c4d.css", "text/css; charset=utf-8",
       "body{margin:0}"},
      {"/?next=/assets/index-1a2b3c4d.js", "/index.html", "text/html; charset=utf-8",
       "<!doctype html><div id=root></div>"},
  };
  for (const auto& c : cases) {
    const auto asset = lookup_asset(table, c.path);
    ASSERT_TRUE(asset) << c.path;
    EXPECT_EQ(asset->key, c.key) << c.path;
    EXPECT_EQ(asset->content_type, c.type) << c.path;
    EXPECT_EQ(asset->body, c.body) << c.path;
  }
}

TEST_F(AssetLookupTest, UnknownOrOddPathsAnswerTheDocument) {
  // Each of these must miss every other key: matching is case-sensitive, "%00" is not decoded, and
  // neither a doubled nor a missing leading slash is repaired. An asset named only in the query
  // does not count either.
  for (const char* path :
       {"/settings", "/assets/index-00000000.js", "/assets/../index.html",
        "/../../etc/passwd", "/assets/index-00000000.js?v=/assets/index-1a2b3c4d.js",
        "/index.html#x",
        "/fonts/GeistMono.woff2%00", "/ASSETS/INDEX-1A2B3C4D.JS", "//fonts/GeistMono.woff2",
        "/fonts/\xff\xfe", "assets/index-1a2b3c4d.js"}) {
    const auto asset = lookup_asset(table, path);
    ASSERT_TRUE(asset) << path;
    EXPECT_EQ(asset->key, "/index.html") << path;
    EXPECT_EQ(asset->body, "<!doctype html><div id=root></div>") << path;
  }
}

TEST_F(AssetLookupTest, ATableWithoutDocumentOrWithBadBytesFails) {
  const std::array<EmbeddedAsset, 1> no_document{{{"/assets/index-1a2b3c4d.js", script}}};
  // The fallback itself needs "/index.html", so an unknown path fails here, while a key that is
  // present still answers.
  EXPECT_FALSE(lookup_asset(AssetTable{no_document, ""}, "/nope"));
  EXPECT_TRUE(lookup_asset(AssetTable{no_document, ""}, "/assets/index-1a2b3c4d.js"));

  const std::vector<std::uint8_t> garbage{0x1b, 0xff, 0x00, 0x12, 0x34};
  const std::array<EmbeddedAsset, 1> corrupt{{{"/index.html", garbage}}};
  EXPECT_FALSE(lookup_asset(AssetTable{corrupt, ""}, "/"));

  // A copy cut to half its length: a stream that ends early must fail rather than give the part
  // decoded so far.
  auto truncated = document;
  truncated.resize(truncated.size() / 2);
  const std::array<EmbeddedAsset, 1> cut{{{"/index.html", truncated}}};
  EXPECT_FALSE(lookup_asset(AssetTable{cut, ""}, "/"));
}

TEST(AssetCodec, RoundTripsLargeAndEmptyInput) {
  std::string big;
  // The step is 15 modulo 26, so the text runs "a", "p", "e" and repeats every 26 characters. The
  // largest product, 199999 * 7919 = 1583792081, still fits a 32-bit int.
  for (int i = 0; i < 200000; ++i) big += static_cast<char>('a' + (i * 7919) % 26);
  for (const std::string& text : {std::string(), big}) {
    const auto packed = compressed(text);
    const auto unpacked = brotli_decompress(packed);
    // Empty input must give a result holding an empty string, which is not the same as a failure.
    ASSERT_TRUE(unpacked);
    EXPECT_EQ(*unpacked, text);
  }
}

TEST(ScriptHash, IsTheBase64Sha256InPolicySourceForm) {
  // Known digests: SHA-256("") and SHA-256("abc").
  EXPECT_EQ(script_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(script_hash_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

}  // namespace
}  // namespace hourglade
