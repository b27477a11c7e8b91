/*
 * Checks the digests and encodings against fixed expected values, and the incremental classes
 * against the same input cut into pieces. Base64 is tested in both directions and with malformed
 * text that a lenient decoder might accept.
 */
#include "core/base/hash.h"

#include <gtest/gtest.h>

namespace vesk::hash {
namespace {

TEST(Sha256, KnownDigestsOneShotAndIncremental) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.update("a");
  h.update("");
  // The pieces "a", "" and "bc" must hash like "abc"; the empty one in between must change
  // nothing.
  h.update("bc");
  EXPECT_EQ(h.finish_hex(), sha256_hex("abc"));
  const auto raw = sha256("abc");
  EXPECT_EQ(hex_lower(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size())),
            sha256_hex("abc"));
}

TEST(Xxh32, KnownValues) {
  EXPECT_EQ(xxh32(""), 0x02CC5D05u);
  EXPECT_EQ(xxh32("a"), 0x550D7456u);
  EXPECT_EQ(xxh32("abc"), 0x32D153FFu);
  // The seed has to take part in the result.
  EXPECT_NE(xxh32("abc", 1), xxh32("abc"));
}

TEST(Base64, RoundTripAndStrictDecoding) {
  struct Case {
    std::string_view raw, encoded;
  };
  // Lengths from 0 to 6 cover each remainder modulo 3, and so each amount of padding. The last
  // case has bytes above 0x7F and a zero byte, which needs the explicit length.
  const Case cases[] = {{"", ""},
                        {"f", "Zg=="},
                        {"fo", "Zm8="},
                        {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="},
                        {"fooba", "Zm9vYmE="},
                        {std::string_view("\xFF\xFE\x00", 3), "//4A"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.raw), c.encoded);
    EXPECT_EQ(base64_decode(c.encoded), std::string(c.raw));
  }
  EXPECT_EQ(base64_encode(std::string("\0\0\0", 3)), "AAAA");
  // These break different rules: "Zg" the length, "Zm=v" the place of the padding, and "Zm9=" the
  // unused bits, where 9 is 61 (binary 111101) and its low two bits should be zero.
  for (const char* bad : {"Zg", "Zg=", "Zm9v\n", " Zm9v", "Zm9", "Zg==Zg==", "Z===", "Zm=v",
                          "Zm9v-_", "Zh==", "Zm9=", "====", "Zm8=\r\n"}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

// Covers the leading zero digits of a small byte and bytes that are negative as signed char.
TEST(Hex, Lowercase) { EXPECT_EQ(hex_lower(std::string("\x00\xAB\xff", 3)), "00abff"); }

}  // namespace
}  // namespace vesk::hash

namespace vesk::hash {
namespace {

// Reference values: Python's bytes hash with PYTHONHASHSEED=0 (SipHash-1-3, zero keys).
TEST(SipHash13, MatchesReferenceInAnyPieces) {
  struct Case {
    std::string data;
    uint64_t want;
  };
  std::string bytes40;
  // Bytes 0 to 39 make five whole words, so the last compressed word holds just the length.
  for (int i = 0; i < 40; ++i) bytes40.push_back(static_cast<char>(i));
  const Case cases[] = {{"a", 4644417185603328019ULL},
                        {"abcdefgh", 4574395652268504554ULL},
                        {"hello world, this is longer than eight", 3153939397865159600ULL},
                        {bytes40, 10789553897545236998ULL}};
  for (const Case& c : cases) {
    // Runs through the size itself, so either piece may be empty. Cutting "abcdefgh" at 3 leaves
    // three bytes waiting, and the second call must complete the word.
    for (size_t split = 0; split <= c.data.size(); ++split) {
      SipHash13 h;
      h.update(std::string_view(c.data).substr(0, split));
      h.update(std::string_view(c.data).substr(split));
      EXPECT_EQ(h.finish(), c.want) << c.data << " split at " << split;
    }
  }
}

}  // namespace
}  // namespace vesk::hash
