#include "core/base/redact.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vesk::base {
namespace {

TEST(SecretMaskTest, MasksEveryOccurrenceOfEveryLongEnoughSecret) {
  const SecretMask mask({"sk-12345678", "abcdabcd", "short", ""});
  struct Case {
    std::string text;
    std::string masked;
  };
  const Case cases[] = {
      {"no secret here", "no secret here"},
      {"key=sk-12345678;", "key=[redacted];"},
      {"sk-12345678sk-12345678", "[redacted][redacted]"},
      // Overlapping occurrences leave no byte of either.
      {"xabcdabcdabcdy", "x[redacted]y"},
      // Secrets shorter than the minimum are not masked.
      {"short", "short"},
      {"sk-1234567", "sk-1234567"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mask.mask(c.text), c.masked) << c.text;
    EXPECT_EQ(mask.occurs_in(c.text), c.text != c.masked) << c.text;
  }
  EXPECT_EQ(mask.secrets(), (std::vector<std::string>{"abcdabcd", "sk-12345678"}));
  EXPECT_TRUE(SecretMask({"1234567"}).empty());
}

TEST(SecretMaskTest, MasksInsideJsonStringsHoweverTheyAreEscaped) {
  // A key holding characters that JSON escapes, and one whose text also occurs inside
  // escape sequences of other strings (\n, \u001f) without being there.
  const std::string odd = "k\"e\\y\x01-secret";
  const SecretMask mask({odd, "nabcdefgh", "001fabcdef"});
  const nlohmann::json value = {
      {"a", "before " + odd + " after"},
      {odd, 1},
      {"b", "\nabcdefgh and \x1f" "abcdef"},
      {"c", {"x", "nabcdefgh"}},
  };
  const std::string text = value.dump();
  const std::string masked = mask.mask_json(text);
  const nlohmann::json parsed = nlohmann::json::parse(masked);
  EXPECT_EQ(parsed["a"], "before [redacted] after");
  EXPECT_TRUE(parsed.contains("[redacted]"));
  EXPECT_EQ(parsed["b"], value["b"]);
  EXPECT_EQ(parsed["c"], nlohmann::json({"x", "[redacted]"}));
  EXPECT_EQ(parsed.size(), value.size());
  // Without a secret the text comes back as it was.
  const std::string plain = nlohmann::json{{"a", "\\\"nabc"}}.dump();
  EXPECT_EQ(mask.mask_json(plain), plain);
}

TEST(SecretMaskTest, AStreamedSecretIsMaskedWhereverThePiecesAreCut) {
  const SecretMask mask({"sk-0123456789"});
  const std::string text = "a sk-0123456789 b sk-012345678 c sk-0123456789";
  const std::string whole = mask.mask(text);
  for (size_t cut1 = 0; cut1 <= text.size(); ++cut1) {
    for (size_t cut2 = cut1; cut2 <= text.size(); cut2 += 3) {
      StreamMask stream(mask);
      std::string out = stream.push(text.substr(0, cut1));
      out += stream.push(text.substr(cut1, cut2 - cut1));
      out += stream.push(text.substr(cut2));
      out += stream.finish();
      ASSERT_EQ(out, whole) << cut1 << " " << cut2;
    }
  }
  // Only an end that may begin the secret is held back, at most the secret less a byte.
  StreamMask stream(mask);
  EXPECT_EQ(stream.push("0123456789abcdef"), "0123456789abcdef");
  EXPECT_FALSE(stream.holding());
  EXPECT_EQ(stream.push("ends in sk-01"), "ends in ");
  EXPECT_EQ(stream.push("2345678"), "");
  EXPECT_TRUE(stream.holding());
  EXPECT_EQ(stream.push("x"), "sk-012345678x");
  EXPECT_EQ(stream.push("ssk-0123456789"), "s[redacted]");
  EXPECT_EQ(stream.finish(), "");
}

}  // namespace
}  // namespace vesk::base
