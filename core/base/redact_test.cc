#include "core/base/redact.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/text.h"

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

// What is held back when the stream ends or pauses is never the start of a secret as it
// is: from kMinMaskedSecretBytes bytes on it is the mark, a shorter one is given out; and
// the rest of a secret that a finish parted is masked when it comes.
TEST(SecretMaskTest, AFinishedStreamGivesOutNoStartOfASecretAndMasksItsRest) {
  const SecretMask mask({"sk-0123456789"});
  struct Case {
    std::vector<std::string> before;  // pieces pushed before the finish
    std::string after;                // the piece pushed after it
    std::string shown;                // all that was given out, the last finish included
  };
  const Case cases[] = {
      {{"ends sk-0123"}, "", "ends sk-0123"},           // seven bytes: given out
      {{"ends sk-01234"}, "", "ends [redacted]"},       // eight: the mark
      {{"a sk-", "012345"}, "6789 b", "a [redacted] b"},  // the rest goes into the mark
      {{"a sk-01"}, "23456789 b", "a sk-01[redacted] b"},  // the rest becomes one
      {{"a sk-012345"}, "x", "a [redacted]x"},         // no secret after all
      {{"a sk-01"}, "2", "a sk-012"},                  // still only a start at the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before.back() + "|" + c.after);
    StreamMask stream(mask);
    std::string out;
    for (const std::string& piece : c.before) out += stream.push(piece);
    out += stream.finish();
    EXPECT_FALSE(stream.holding());
    out += stream.push(c.after);
    out += stream.finish();
    EXPECT_EQ(out, c.shown);
  }
  // Wherever a finish parts the text, the secret is never given out whole.
  const std::string text = "a sk-0123456789 b sk-0123456789";
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    StreamMask stream(mask);
    std::string out = stream.push(text.substr(0, cut));
    out += stream.finish();
    out += stream.push(text.substr(cut));
    out += stream.finish();
    ASSERT_EQ(out.find("sk-0123456789"), std::string::npos) << cut << ": " << out;
    ASSERT_TRUE(out.starts_with("a ")) << cut << ": " << out;
    ASSERT_TRUE(out.ends_with("[redacted]")) << cut << ": " << out;
  }
}

// A text that ends where it is written (an answer, a summary, a sub-agent's result, a
// title): every secret masked, and an end that begins one masked from
// kMinMaskedSecretBytes bytes on; the same as a stream ending with the text gives it out,
// however the text is cut into pieces.
TEST(SecretMaskTest, ATextEndingInTheStartOfASecretEndsInTheMark) {
  const std::string key = "sk-end-0123456789abcdefghijklmnopqrstuvwxyz";
  const SecretMask mask({key, "other-secret"});
  struct Case {
    std::string text;
    std::string masked;
  };
  std::vector<Case> cases = {
      {"", ""},
      {"no secret", "no secret"},
      {"the key " + key, "the key [redacted]"},
      {key + " and " + key + ".", "[redacted] and [redacted]."},
      // A start in the middle followed by a letter may be another key; at the end, or
      // before a byte no key goes on with, it is this one cut off.
      {key.substr(0, 20) + "Q then", key.substr(0, 20) + "Q then"},
      {key.substr(0, 20) + " then", "[redacted] then"},
      {"a key then its start " + key + " " + key.substr(0, 20), "a key then its start [redacted] [redacted]"},
      // The longest end that begins the key, after a false start.
      {"sk-sk-end-0123", "sk-[redacted]"},
      {"other-secret" + key.substr(0, 3), "[redacted]sk-"},
  };
  for (size_t n = 1; n < key.size(); ++n) {
    const std::string start = key.substr(0, n);
    cases.push_back({"ends in " + start, "ends in " + (n >= kMinMaskedSecretBytes ? "[redacted]" : start)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(mask.mask_ended(c.text), c.masked);
    for (size_t cut = 0; cut <= c.text.size(); ++cut) {
      StreamMask stream(mask);
      std::string out = stream.push(c.text.substr(0, cut));
      out += stream.push(c.text.substr(cut));
      out += stream.finish();
      ASSERT_EQ(out, c.masked) << cut;
    }
  }
  EXPECT_EQ(SecretMask().mask_ended(key.substr(0, 20)), key.substr(0, 20));
}

// A key parted by what a terminal drops (a NUL, an escape sequence, another control
// character, a bidirectional control), shows as nothing (a zero-width space) or draws on
// the byte before it (a combining accent) is the key, as the terminal shows it: masked in
// the text, in a JSON string however it escapes the bytes between, and in a stream however
// it is cut into pieces. The mark covers the bytes between; the text keeps all others. A
// byte the terminal shows (a line feed, a tab) parts the key, and its start before it is
// masked as a start cut off.
TEST(SecretMaskTest, AKeyPartedByWhatATerminalDropsIsTheKey) {
  const std::string key = "sk-drop-0123456789abcdefghijklmnopqrstuvwxyz";
  const SecretMask mask({key});
  const std::string nul(1, '\0');
  const auto parted = [&](size_t at, std::string_view between) {
    return key.substr(0, at) + std::string(between) + key.substr(at);
  };
  struct Case {
    std::string text;
    std::string masked;
  };
  std::vector<Case> cases = {
      {"a " + parted(10, nul) + " b", "a [redacted] b"},
      {"a " + parted(1, "\x1b[31m") + " b", "a [redacted] b"},
      {"a " + parted(43, "\x1b]0;title\x07") + " b", "a [redacted] b"},
      {"a " + parted(20, "\x01\x7f\x1b(B\xc2\x85\xe2\x80\x8e") + " b", "a [redacted] b"},
      // Zero-width space, joiner and byte-order mark, which a terminal shows as nothing.
      {"a " + parted(10, "\xe2\x80\x8b\xe2\x80\x8d\xef\xbb\xbf") + " b", "a [redacted] b"},
      // Combining marks: an acute accent, an enclosing circle, a spacing sign.
      {"a " + parted(10, "\xcc\x81") + " b", "a [redacted] b"},
      {"a " + parted(10, "\xe2\x83\x9d\xe0\xa4\x83") + " b", "a [redacted] b"},
      // What is dropped around the key stays.
      {"\x1b[1m" + parted(5, nul + nul) + "\x1b[0m", "\x1b[1m[redacted]\x1b[0m"},
      {"a " + parted(10, "\n") + " b", "a [redacted]\n" + key.substr(10) + " b"},
      {"a " + parted(10, "\t") + " b", "a [redacted]\t" + key.substr(10) + " b"},
      // An escape sequence that swallows bytes of the key leaves no key shown, and the
      // text's own bytes hold only its start, which the escape ends.
      {"a " + parted(10, "\x1b[") + " b", "a [redacted]\x1b[" + key.substr(10) + " b"},
      // One that swallows its first byte hides the key from the terminal, not from the
      // text's own bytes; the mark covers the sequence, which would swallow its first byte.
      {"a \x1b" + key + " b", "a [redacted] b"},
      {"a \x1b(" + key + " b", "a [redacted] b"},
  };
  // A NUL after every byte of the key.
  std::string spread;
  for (char c : key) spread += std::string(1, c) + nul;
  cases.push_back({spread + "!", "[redacted]" + nul + "!"});
  for (const Case& c : cases) {
    SCOPED_TRACE(nlohmann::json(c.text).dump());
    EXPECT_EQ(mask.mask(c.text), c.masked);
    EXPECT_EQ(mask.occurs_in(c.text), c.text != c.masked);
    const std::string line = nlohmann::json{{"content", c.text}}.dump();
    EXPECT_EQ(mask.occurs_in_json(line), c.text != c.masked);
    const nlohmann::json parsed = nlohmann::json::parse(mask.mask_json(line));
    EXPECT_EQ(parsed["content"], c.masked);
    const MaskedText written(mask, line);
    EXPECT_EQ(nlohmann::json::parse(written.view())["content"], c.masked);
    // Cut between characters, as a stream's pieces are.
    for (size_t cut = 0; cut <= c.text.size(); ++cut) {
      if (cut < c.text.size() && (static_cast<unsigned char>(c.text[cut]) & 0xC0) == 0x80) continue;
      StreamMask stream(mask);
      std::string out = stream.push(c.text.substr(0, cut));
      out += stream.push(c.text.substr(cut));
      out += stream.finish();
      ASSERT_EQ(out, c.masked) << cut;
    }
  }
  // A secret that holds such a byte is looked for as the terminal shows it.
  EXPECT_EQ(SecretMask({"sk-\x01" "0123456789"}).mask("a sk-0123456789 b"), "a [redacted] b");
}

// A text that ends in 8, 20 or 44 of a key's 45 bytes, parted by what a terminal drops,
// ends in the mark, as a stream ending there does; 7 bytes stay as they are. Each string of
// a tool call's arguments follows the same rule, object keys too, and arguments without
// such an end are not copied.
TEST(SecretMaskTest, AnEndThatBeginsAPartedKeyEndsInTheMark) {
  const std::string key = "sk-end-0123456789abcdefghijklmnopqrstuvwxyzAB";
  ASSERT_EQ(key.size(), 45u);
  const SecretMask mask({key});
  const std::string nul(1, '\0');
  struct Form {
    std::string name;
    std::string between;  // put after the key's third byte
  };
  const Form forms[] = {{"whole", ""}, {"NUL", nul}, {"escape", "\x1b[0m"}, {"C0", "\x02\x03"}};
  for (const Form& form : forms) {
    for (const size_t n : {7u, 8u, 20u, 44u}) {
      SCOPED_TRACE(form.name + " " + std::to_string(n));
      const std::string start = key.substr(0, 3) + form.between + key.substr(3, n - 3);
      const std::string masked = n >= kMinMaskedSecretBytes ? "[redacted]" : start;
      EXPECT_EQ(mask.mask_ended("saw " + start), "saw " + masked);
      // What the terminal drops after the start is part of the end.
      EXPECT_EQ(mask.mask_ended("saw " + start + nul), "saw " + (n >= 8 ? "[redacted]" : start + nul));
      StreamMask stream(mask);
      std::string out = stream.push("saw " + start.substr(0, 5));
      out += stream.push(start.substr(5));
      out += stream.finish();
      EXPECT_EQ(out, "saw " + masked);

      const nlohmann::json args = {{"command", "echo " + start}, {"list", {"x", start}}, {start, 1}};
      const std::optional<nlohmann::json> shown = mask.mask_ended_strings(args);
      if (n < kMinMaskedSecretBytes) {
        EXPECT_FALSE(shown);
        continue;
      }
      ASSERT_TRUE(shown);
      EXPECT_EQ(*shown, (nlohmann::json{{"command", "echo [redacted]"}, {"list", {"x", "[redacted]"}}, {"[redacted]", 1}}));
    }
  }
  EXPECT_FALSE(mask.mask_ended_strings(nlohmann::json{{"a", key.substr(0, 20) + "Q then"}, {"n", 1}}));
  EXPECT_EQ(mask.mask_ended_strings(nlohmann::json("a " + key + " b")), nlohmann::json("a [redacted] b"));
}

// A key parted by any character Unicode marks default-ignorable is the key, as one
// parted by a NUL is: variation selectors, tags, the combining grapheme joiner, the soft
// hyphen, the Mongolian vowel separator, Hangul fillers, the zero-width space, and code
// points Unicode reserves as ignorable. Masked whole, at a text's end from 8 bytes of
// its start on, in a JSON string and in a stream cut anywhere; a secret holding one is
// looked for without it. A character that is not ignorable parts the key.
TEST(SecretMaskTest, AKeyPartedByADefaultIgnorableCharacterIsTheKey) {
  const std::string key = "sk-ign-0123456789abcdefghijklmnopqrstuvwxyzAB";
  const SecretMask mask({key});
  const char32_t ignorable[] = {0xFE0F, 0xFE00,  0xE0041, 0xE0001, 0xE007F, 0x034F, 0x00AD,
                                0x180E, 0x180B,  0x115F,  0x1160,  0x3164,  0xFFA0, 0x17B4,
                                0x061C, 0x1D173, 0x200B,  0xFEFF,  0x2065,  0xFFF0, 0xE0FFF};
  for (const char32_t c : ignorable) {
    const std::string between = text::from_code_point(c);
    SCOPED_TRACE(::testing::Message() << std::hex << static_cast<uint32_t>(c));
    const std::string parted = key.substr(0, 9) + between + key.substr(9, 20) + between + between + key.substr(29);
    EXPECT_EQ(mask.mask("a " + parted + " b"), "a [redacted] b");
    const std::string line = nlohmann::json{{"content", "a " + parted + " b"}}.dump();
    EXPECT_EQ(nlohmann::json::parse(mask.mask_json(line))["content"], "a [redacted] b");
    // Escaped as JSON writers may write it.
    const std::string escaped = nlohmann::json{{"content", "a " + parted + " b"}}.dump(-1, ' ', true);
    EXPECT_EQ(nlohmann::json::parse(mask.mask_json(escaped))["content"], "a [redacted] b");
    for (const size_t n : {7u, 8u, 20u, 44u}) {
      const std::string start = key.substr(0, 3) + between + key.substr(3, n - 3);
      const std::string masked = n >= kMinMaskedSecretBytes ? "[redacted]" : start;
      EXPECT_EQ(mask.mask_ended("saw " + start), "saw " + masked) << n;
      EXPECT_EQ(mask.mask_ended("saw " + start + between), "saw " + (n >= 8 ? "[redacted]" : start + between)) << n;
      const nlohmann::json args = {{"command", "echo " + start}};
      EXPECT_EQ(mask.mask_ended_strings(args).value_or(args)["command"], "echo " + masked) << n;
    }
    const std::string streamed = "x " + parted + " y " + key.substr(0, 3) + between + key.substr(3, 17);
    for (size_t cut = 0; cut <= streamed.size(); ++cut) {
      if (cut < streamed.size() && (static_cast<unsigned char>(streamed[cut]) & 0xC0) == 0x80) continue;
      StreamMask stream(mask);
      std::string out = stream.push(streamed.substr(0, cut));
      out += stream.push(streamed.substr(cut));
      out += stream.finish();
      ASSERT_EQ(out, "x [redacted] y [redacted]") << cut;
    }
    EXPECT_EQ(SecretMask({"sk-" + between + "0123456789"}).mask("a sk-0123456789 b"), "a [redacted] b");
  }
  // A no-break space, a letter and a sign show and part the key: its first nine bytes
  // before them are a start cut off.
  for (const char32_t c : {char32_t{0x00A0}, char32_t{0x0100}, char32_t{0x00AC}}) {
    const std::string after = text::from_code_point(c) + key.substr(9);
    EXPECT_EQ(mask.mask(key.substr(0, 9) + after), "[redacted]" + after) << static_cast<uint32_t>(c);
  }
}

// What a server sends outside the stream (an error response's body) ends in many places:
// each string of a JSON body (message, type, code, param, nested values, keys), and the
// last one where a cut left it open, ends in the mark where it ends in 8 or more bytes of
// the key's start; the rest of the body is kept byte for byte, its escapes too. A plain
// text follows the end rule of mask_ended.
TEST(SecretMaskTest, EachStringOfAServersJsonTextEndsInTheMark) {
  const std::string key = "sk-body-0123456789abcdefghijklmnopqrstuvwxyzA";
  ASSERT_EQ(key.size(), 45u);
  const SecretMask mask({key});
  struct Case {
    std::string text;
    std::string masked;
  };
  std::vector<Case> cases;
  for (const size_t n : {8u, 20u, 44u}) {
    const std::string start = key.substr(0, n);
    const auto error = [](std::string_view message, std::string_view type) {
      return R"({"error": {"message": "Incorrect API key provided: )" + std::string(message) +
             R"(", "type": ")" + std::string(type) + R"(", "param": null, "code": "invalid_api_key"}})";
    };
    cases.push_back({error(start, "invalid_request_error"), error("[redacted]", "invalid_request_error")});
    cases.push_back({error("x", start), error("x", "[redacted]")});
    cases.push_back({R"({"error":{"code":")" + start + R"(","param":{"keys":["a",")" + start + R"("]}}})",
                     R"({"error":{"code":"[redacted]","param":{"keys":["a","[redacted]"]}}})"});
    cases.push_back({R"({")" + start + R"(": 1})", R"({"[redacted]": 1})"});
    // Cut inside the message, and a plain text.
    cases.push_back({R"({"error": {"message": "bad key )" + start, R"({"error": {"message": "bad key [redacted])"});
    cases.push_back({"bad key " + start, "bad key [redacted]"});
    // The start parted by an escaped NUL or by an escaped U+FE0F, the escapes before it kept.
    cases.push_back({R"({"m": "caf\u00e9 \/ )" + start.substr(0, 4) + R"(\u0000)" + start.substr(4) + R"("})",
                     R"({"m": "caf\u00e9 \/ [redacted]"})"});
    cases.push_back({R"({"m": ")" + start.substr(0, 4) + R"(\ufe0f)" + start.substr(4) + R"(", "n": "\n"})",
                     R"({"m": "[redacted]", "n": "\n"})"});
  }
  const std::string seven = key.substr(0, 7);
  const std::vector<Case> kept = {
      // Seven bytes, and a start inside a string that a letter follows, are no key cut
      // off.
      {R"({"error": {"message": "bad key )" + seven + R"("}})", R"({"error": {"message": "bad key )" + seven + R"("}})"},
      {R"({"m": ")" + key.substr(0, 20) + R"(Q then", "n": "\u0041\/"})",
       R"({"m": ")" + key.substr(0, 20) + R"(Q then", "n": "\u0041\/"})"},
      // A whole key anywhere, escaped or not.
      {R"({"m": "a )" + key + R"( b", "n": ")" + key.substr(0, 5) + R"(\u0064)" + key.substr(6) + R"(!"})",
       R"({"m": "a [redacted] b", "n": "[redacted]!"})"},
  };
  cases.insert(cases.end(), kept.begin(), kept.end());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(mask.mask_ended_json(c.text), c.masked);
  }
  EXPECT_EQ(SecretMask().mask_ended_json(cases[0].text), cases[0].text);
}

// `text` given to a stream mask in two pieces parted at `cut`, then finished.
std::string streamed_in_two(const SecretMask& mask, std::string_view text, size_t cut) {
  StreamMask stream(mask);
  std::string out = stream.push(text.substr(0, cut));
  out += stream.push(text.substr(cut));
  return out + stream.finish();
}

// A run of 8 or more of a key's first bytes followed by a byte no key goes on with (a
// quote, punctuation, a space, a line's end, a character beyond ASCII) is the key cut off
// there, as a message quoting it holds it: masked wherever it stands, in a text, in a
// JSON string, in a server's error body and in a stream cut anywhere. Seven bytes, and a
// run a letter, a digit or a byte of the key follows, are kept.
TEST(SecretMaskTest, AKeysStartFollowedByAByteNoKeyGoesOnWithIsMasked) {
  const std::string key = "sk-quote-0123456789abcdefghijklmnopqrstuvwxyz";
  ASSERT_EQ(key.size(), 45u);
  const SecretMask mask({key});
  const std::string followers[] = {"\"", "\".", "'", ",", " ", "\n", ")", "\xc3\xa9"};
  for (const size_t n : {7u, 8u, 20u, 44u}) {
    const std::string start = key.substr(0, n);
    for (const std::string& after : followers) {
      SCOPED_TRACE(::testing::Message() << n << " " << nlohmann::json(after).dump());
      const std::string text = "provided: \"" + start + after + " more";
      const std::string masked = n >= kMinMaskedSecretBytes ? "provided: \"[redacted]" + after + " more" : text;
      EXPECT_EQ(mask.mask(text), masked);
      EXPECT_EQ(mask.mask_ended(text), masked);
      EXPECT_EQ(mask.occurs_in(text), text != masked);
      const std::string line = nlohmann::json{{"content", text}}.dump();
      EXPECT_EQ(nlohmann::json::parse(mask.mask_json(line))["content"], masked);
      const MaskedText written(mask, line);
      EXPECT_EQ(nlohmann::json::parse(written.view())["content"], masked);
      // A server's error body: the marks of its text and of its string agree.
      const std::string body = nlohmann::json{{"error", {{"message", text}, {"type", "invalid_request_error"}}}}.dump();
      const nlohmann::json shown = nlohmann::json::parse(mask.mask_ended_json(body));
      EXPECT_EQ(shown["error"]["message"], masked);
      EXPECT_EQ(shown["error"]["type"], "invalid_request_error");
      for (size_t cut = 0; cut <= text.size(); ++cut) {
        if (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) continue;
        ASSERT_EQ(streamed_in_two(mask, text, cut), masked) << cut;
      }
    }
    // What may go on with a key: a letter, a digit, a byte of the key ("-").
    for (const std::string after : {"Q", "7", "--"}) {
      const std::string text = "provided: " + start + after + " more";
      EXPECT_EQ(mask.mask(text), text) << n << after;
    }
  }
}

// A mark never cuts into a backslash escape: a key whose first byte is the last digit of
// a "\u" escape, or the letter of a "\n", is masked with the escape, so that a JSON text
// stays JSON, at a text's end too; an escaped backslash before the key is kept.
TEST(SecretMaskTest, AMarkNeverCutsIntoAnEscape) {
  const std::string key = "e5f6a7b8c9d0-0123456789abcdefghijklmnopqrstu";
  const SecretMask mask({key, "nabcdefgh0123456"});
  struct Case {
    std::string text;
    std::string value;  // the masked text's "m" string, as JSON writes it
  };
  const Case cases[] = {
      {R"({"m":"x\u000)" + key + R"( y"})", "x[redacted] y"},
      {R"({"m":"x\u00e9\ud83d\ude0e)" + key.substr(1) + R"( y"})", R"(x\u00e9[redacted] y)"},
      {R"({"m":"a\nabcdefgh0123456 b"})", "a[redacted] b"},
      {R"({"m":"x\\)" + key + R"( y"})", R"(x\\[redacted] y)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    for (const std::string& masked : {mask.mask(c.text), mask.mask_ended_json(c.text), *mask.mask_any(c.text)}) {
      const nlohmann::json parsed = nlohmann::json::parse(masked, nullptr, false);
      ASSERT_FALSE(parsed.is_discarded()) << masked;
      EXPECT_EQ(parsed["m"], nlohmann::json::parse(R"(")" + c.value + R"(")")) << masked;
    }
  }
  // A body cut inside the key's start ends in the mark, the escape with it.
  EXPECT_EQ(mask.mask_ended_json(R"({"m":"x\u000)" + key.substr(0, 20)), R"({"m":"x[redacted])");
}

// The answer and its reasoning are masked apart: a piece of one part gives out nothing
// the other part holds, so a secret in the answer split by reasoning is masked.
TEST(AnswerStreamMaskTest, APieceOfThePartBetweenGivesOutNothingTheOtherHolds) {
  using Part = AnswerStreamMask::Part;
  using Pieces = std::vector<std::pair<Part, std::string>>;
  const SecretMask mask({"sk-0123456789"});
  const auto run = [&](const Pieces& in) {
    AnswerStreamMask stream(mask);
    Pieces out;
    const auto take = [&](std::vector<AnswerStreamMask::Piece> pieces) {
      for (auto& p : pieces) out.emplace_back(p.part, std::move(p.text));
    };
    for (const auto& [part, text] : in) take(stream.push(part, text));
    EXPECT_TRUE(in.empty() || !out.empty());
    take(stream.finish());
    EXPECT_FALSE(stream.holding());
    return out;
  };
  EXPECT_EQ(run({{Part::Text, "key sk-01234"}, {Part::Thinking, "hmm"}, {Part::Text, "56789 end"}}),
            (Pieces{{Part::Text, "key "}, {Part::Thinking, "hmm"}, {Part::Text, "[redacted] end"}}));
  EXPECT_EQ(run({{Part::Thinking, "so sk-012"}, {Part::Text, "a"}, {Part::Thinking, "3456789"}}),
            (Pieces{{Part::Thinking, "so "}, {Part::Text, "a"}, {Part::Thinking, "[redacted]"}}));
  // At the end each part gives out what it holds, the reasoning first.
  EXPECT_EQ(run({{Part::Text, "say sk-0123456"}, {Part::Thinking, "think sk-0"}}),
            (Pieces{{Part::Text, "say "}, {Part::Thinking, "think "}, {Part::Thinking, "sk-0"},
                    {Part::Text, "[redacted]"}}));
}

// A text cut before some offset may start there only where no secret straddles it: the
// bytes before the cut show a secret whose end the cut would keep.
TEST(SecretMaskTest, ACutStartLeavesOutTheEndOfASecretItParts) {
  const SecretMask mask({"sk-0123456789"});
  const std::string text = "xx sk-0123456789 yy";  // the secret is bytes 3 to 16
  const std::pair<size_t, size_t> cases[] = {{0, 0}, {3, 3}, {4, 16}, {15, 16}, {16, 16}, {18, 18}};
  for (const auto& [from, start] : cases) {
    EXPECT_EQ(mask.settled_start(text, from), start) << from;
  }
  EXPECT_EQ(SecretMask().settled_start(text, 5), 5u);
}

// A writer's one scan: the text itself when it holds no secret, the masked copy when it
// holds one as plain text or escaped in a JSON string.
TEST(SecretMaskTest, MaskedTextCopiesOnlyATextThatHoldsASecret) {
  const SecretMask mask({"sk-\"0123456789"});
  const std::string plain = "nothing here";
  const MaskedText untouched(mask, plain);
  EXPECT_FALSE(untouched.changed());
  EXPECT_EQ(untouched.view().data(), plain.data());
  const std::string both = "a sk-\"0123456789 " + nlohmann::json{{"k", "sk-\"0123456789"}}.dump();
  const MaskedText masked(mask, both);
  EXPECT_TRUE(masked.changed());
  EXPECT_EQ(masked.view(), "a [redacted] {\"k\":\"[redacted]\"}");
}

}  // namespace
}  // namespace vesk::base
