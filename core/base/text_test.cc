/*
 * Pins down what the text helpers return, byte for byte, mostly by running tables of inputs and
 * expected outputs through them. Non-ASCII and broken input is largely spelled in hex escapes, so
 * that a truncated or overlong sequence is visible in the source. The tests share no data beyond
 * the replacement character and its repeater. State passes from one call to the next only in the
 * last test, where a single StripState follows a stream through its pieces.
 */
#include "core/base/text.h"

#include <gtest/gtest.h>

#include "tests/support/results.h"

namespace vesk::text {
namespace {

// U+FFFD takes three bytes, so repaired text can be longer than its input: a lone \xFF grows from
// one byte to three.
constexpr std::string_view kFffd = "\xEF\xBF\xBD";

// `n` replacement characters in a row, so that an expected value states how many invalid
// subsequences must be found; rep(3) is nine bytes.
std::string rep(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += kFffd;
  return s;
}

// How many replacements come out depends on how far a sequence could still have become a
// character. F0 9F 98 is a proper start of a four-byte character and counts once. After ED only 80
// to 9F may follow, so in ED A0 80 the lead stands alone and the two bytes after it are strays,
// which makes three.
TEST(LossyUtf8, OneReplacementPerMaximalSubpart) {
  struct Case {
    std::string_view in;
    // Owned, because rep(1) + "x" is a temporary that a view would outlive. The input can stay a
    // view of a literal, but the case with an inner NUL must give its length of 3, or the view
    // would end before the NUL.
    std::string out;
    bool valid;
  };
  const Case cases[] = {
      {"", "", true},
      {"plain", "plain", true},
      {"h\xC3\xA9llo \xF0\x9F\x98\x80", "h\xC3\xA9llo \xF0\x9F\x98\x80", true},
      {"\xF0\x9F\x98", rep(1), false},         // truncated 4-byte sequence
      {"\xF0\x9F\x98x", rep(1) + "x", false},  // truncated, then ASCII
      {"\xC0\xAF", rep(2), false},             // overlong lead is never valid
      {"\xED\xA0\x80", rep(3), false},         // surrogate
      {"\xE0\x80\x80", rep(3), false},         // overlong 3-byte
      {"\xF4\x90\x80\x80", rep(4), false},     // above U+10FFFF
      {"\xF5\x80", rep(2), false},
      {"\x80\xBF", rep(2), false},  // stray continuation bytes
      {"a\xE2\x82", "a" + rep(1), false},
      {"\xE2\x82\xE2\x82\xAC", rep(1) + "\xE2\x82\xAC", false},
      {"\xFF", rep(1), false},
      {std::string_view("a\0b", 3), std::string("a\0b", 3), true},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", true},  // U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.out) << testing::PrintToString(std::string(c.in));
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << testing::PrintToString(std::string(c.in));
    // Counting needs no repaired copy: "a\xE2\x82" is three bytes and its repaired form four, yet
    // both count as two characters.
    EXPECT_EQ(char_count(c.in), char_count(c.out)) << testing::PrintToString(std::string(c.in));
  }
}

TEST(Trim, UnicodeWhiteSpaceBothEnds) {
  struct Case {
    // `start` and `end` name the side that is stripped, so "  a b  " has "a b  " as `start`, with
    // its trailing spaces still there.
    std::string_view in, both, start, end;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"  a b  ", "a b", "a b  ", "  a b"},
      {"\t\n\v\f\r x \r\n", "x", "x \r\n", "\t\n\v\f\r x"},
      {"\xC2\x85\xC2\xA0x\xE3\x80\x80", "x", "x\xE3\x80\x80", "\xC2\x85\xC2\xA0x"},
      // The two-byte ones at the end too, each as the last character.
      {"x\xC2\xA0\xC2\x85", "x", "x\xC2\xA0\xC2\x85", "x"},
      {"x\xC2\x85\xC2\xA0", "x", "x\xC2\x85\xC2\xA0", "x"},
      {"\xE1\x9A\x80\xE2\x80\x8Ax\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F", "x",
       "x\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F", "\xE1\x9A\x80\xE2\x80\x8Ax"},
      // U+200B ZERO WIDTH SPACE and U+FEFF are not White_Space.
      {"\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF",
       "\xE2\x80\x8Bx\xEF\xBB\xBF"},
      {" \xC2 ", "\xC2", "\xC2 ", " \xC2"},  // invalid bytes are not white space
      {" \t ", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.in), c.both) << testing::PrintToString(std::string(c.in));
    EXPECT_EQ(trim_start(c.in), c.start) << testing::PrintToString(std::string(c.in));
    EXPECT_EQ(trim_end(c.in), c.end) << testing::PrintToString(std::string(c.in));
  }
}

TEST(AsciiFold, LeavesNonAsciiAlone) {
  EXPECT_EQ(ascii_lower("HeLLo \xC3\x89"), "hello \xC3\x89");
  EXPECT_TRUE(ascii_iequals("Content-Type", "content-TYPE"));
  // 0x89 and 0xA9 also differ by the ASCII case bit, so folding that ignored the letter range
  // would wrongly call these two characters equal.
  EXPECT_FALSE(ascii_iequals("\xC3\x89", "\xC3\xA9"));
  EXPECT_FALSE(ascii_iequals("ab", "abc"));
  EXPECT_FALSE(ascii_iequals("[", "{"));  // 0x5B vs 0x7B differ by the case bit only
}

TEST(UnicodeLower, FullMappings) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"TIMEOUT \xC3\x89t\xC3\xA9", "timeout \xC3\xA9t\xC3\xA9"},
      {"\xE2\x84\xAA", "k"},  // the Kelvin sign
      // Capital I with dot above is "i" and a combining dot, never a plain "i": a
      // "T\u0130MEOUT" is no "timeout".
      {"T\xC4\xB0MEOUT", "ti\xCC\x87meout"},
      {"a\xFF", "a\xEF\xBF\xBD"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(unicode_lower(in), want) << in;
}

TEST(Boundaries, NeverSplitACharacter) {
  // The characters start at bytes 0, 1, 3, 6 and 10, and the size is 11.
  const std::string_view s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
  EXPECT_EQ(char_count(s), 5u);
  // The expected floor for indexes 0 to 12. Index 5 is the last byte of the euro sign and falls
  // back to 3; index 12 lies past the end and is held to the size, 11.
  const size_t floors[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10, 11, 11};
  for (size_t i = 0; i < std::size(floors); ++i) {
    EXPECT_EQ(floor_char_boundary(s, i), floors[i]) << i;
  }
  // A cut at 5 would split the euro sign, which covers bytes 3 to 5, so the prefix shrinks to
  // three bytes.
  EXPECT_EQ(prefix_bytes(s, 5), "a\xC3\xA9");
  EXPECT_EQ(prefix_bytes(s, 100), s);
  EXPECT_EQ(prefix_chars(s, 0), "");
  EXPECT_EQ(prefix_chars(s, 3), "a\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(prefix_chars(s, 9), s);
  // Stray continuation bytes are characters of their own.
  EXPECT_EQ(floor_char_boundary("a\x80\x80", 2), 2u);
  EXPECT_EQ(prefix_chars("\x80\x80x", 1), "\x80");
}

TEST(CodePoints, EncodeAndDecode) {
  EXPECT_EQ(from_code_point(U'A'), "A");
  EXPECT_EQ(from_code_point(0x20AC), "\xE2\x82\xAC");
  EXPECT_EQ(from_code_point(0x1F600), "\xF0\x9F\x98\x80");
  EXPECT_EQ(from_code_point(0xD800), kFffd);
  EXPECT_EQ(from_code_point(0x110000), kFffd);
  auto d = decode_char("\xE2\x82\xAC", 0);
  // An assertion that ends the test, since reading through an empty optional below would be
  // undefined.
  ASSERT_TRUE(d);
  EXPECT_EQ(d->code_point, 0x20ACu);
  EXPECT_EQ(d->length, 3);
  EXPECT_TRUE(d->valid);
  d = decode_char("\xF0\x9F\x98", 0);
  EXPECT_FALSE(d->valid);
  // The length of an invalid subsequence is how far a decoding loop must step: three bytes here,
  // for one replacement.
  EXPECT_EQ(d->length, 3);
  EXPECT_FALSE(decode_char("x", 1));
}

}  // namespace
}  // namespace vesk::text

namespace vesk::text {
namespace {

TEST(ReplaceAllTest, ReplacesEveryOccurrenceOnce) {
  EXPECT_EQ(replace_all("a${D}b${D}", "${D}", "/x"), "a/xb/x");
  EXPECT_EQ(replace_all("aaa", "a", "aa"), "aaaaaa");  // replacements are not rescanned
  EXPECT_EQ(replace_all("abc", "", "x"), "abc");
  EXPECT_EQ(replace_all("", "a", "b"), "");
}

TEST(MapNameChars, OneDashPerCharacterOutsideTheNameSet) {
  // A literal is split after an escape when the next letter is itself a hex digit, as in "\xff"
  // "b"; joined, the escape would swallow the b.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"My Session!", "My-Session-"},
      {"a-b.c_D9", "a-b.c_D9"},
      {"\xc3\x9cn\xc3\xaf" "code", "-n-code"},  // two-byte characters
      {"\xf0\x9f\x98\x80", "-"},             // one four-byte character
      {"a\xff" "b", "a-b"},                   // a stray byte
      {"/x y\\", "-x-y-"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(map_name_chars(in), out) << in;
}

}  // namespace
}  // namespace vesk::text

namespace vesk::text {
namespace {

// The inputs that hold a NUL are built with an explicit length. A view made from the bare literal
// would stop before the NUL, and the check would see only harmless text.
TEST(RefuseNulByte, NamesTheTextThatHoldsOne) {
  EXPECT_TRUE(refuse_nul_byte("plain", "command"));
  EXPECT_TRUE(refuse_nul_byte("", "command"));
  EXPECT_EQ(test_support::error_of(refuse_nul_byte(std::string_view("rm x\0 # y", 10), "command"))
                .message(),
            "command contains a NUL byte");
  EXPECT_FALSE(refuse_nul_byte(std::string_view("\0", 1), "path"));
}

// The ampersand of an entity just written must not be escaped again: "<" gives "&lt;", not
// "&amp;lt;".
TEST(XmlEscape, QuotesOnlyForAttributes) {
  EXPECT_EQ(xml_escape(R"(a<b>&"c")", false), R"(a&lt;b&gt;&amp;"c")");
  EXPECT_EQ(xml_escape(R"(a<b>&"c")", true), "a&lt;b&gt;&amp;&quot;c&quot;");
}

}  // namespace
}  // namespace vesk::text

namespace vesk::text {
namespace {

TEST(StripControlSequences, TextForTheTerminal) {
  struct Case {
    const char* name;
    std::string in;
    std::string keep;     // LineBreaks::Keep
    std::string flatten;  // LineBreaks::Flatten
  };
  // In the two length-limit cases 4096 characters follow the introducer and the next one is still
  // dropped, which is why the y is absent from "mz". In the CSI case z could itself be a final
  // byte, so its survival shows that the sequence had already ended. In the case ended by ESC and
  // a backslash, the n after them is a plain letter, not a line feed.
  const Case cases[] = {
      {"plain text and non-ASCII stay", "a\xC3\xA9 b", "a\xC3\xA9 b", "a\xC3\xA9 b"},
      {"CSI", "a\x1b[2Jb\x1b[31mc", "abc", "abc"},
      {"OSC ended by BEL: a clipboard write", "m\x1b]52;c;ZXZpbA==\x07n", "mn", "mn"},
      {"OSC ended by ESC \\", "m\x1b]0;title\x1b\\n", "mn", "mn"},
      {"an unterminated OSC ends at the line end", "m\x1b]0;title\nnext\n", "m\nnext\n",
       "m next "},
      {"... also after an ESC of its own", "m\x1b]0;t\x1b\r\nnext", "m\nnext", "m next"},
      {"... or after 4096 characters", "m\x1b]" + std::string(4096, 'x') + "yz", "mz", "mz"},
      {"an unterminated CSI ends after 4096 characters", "m\x1b[" + std::string(4096, '1') + "1z",
       "mz", "mz"},
      {"C1 introducers", "a\xC2\x9B" "2Jb\xC2\x9D" "0;t\x07" "c", "abc", "abc"},
      {"a character set designation", "a\x1b(Bb", "ab", "ab"},
      {"lone controls", "a\x07\x08\x7f\xC2\x85z", "az", "az"},
      {"line breaks and tabs", "a\nb\tc", "a\nb\tc", "a b c"},
      {"a carriage return never returns to the line start", "a\rspoof", "a\nspoof", "a spoof"},
      {"CR LF is one break", "a\r\nb\r\n", "a\nb\n", "a b "},
      {"bidirectional controls",
       "x\u202Eexe.txt\u202A\u202B\u202C\u202D\u2066\u2067\u2068\u2069\u200E\u200F\u061Cy",
       "xexe.txty", "xexe.txty"},
      {"neighbours of the bidi controls stay", "\u2065\u202F\u200D\u061B", "\u2065\u202F\u200D\u061B",
       "\u2065\u202F\u200D\u061B"},
      {"invalid UTF-8", "a\xff" "b", "a\xEF\xBF\xBD" "b", "a\xEF\xBF\xBD" "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both modes run on the same input, since they may differ only in line breaks and tabs. Each
    // call starts outside any sequence.
    EXPECT_EQ(strip_control_sequences(c.in), c.keep);
    EXPECT_EQ(strip_control_sequences(c.in, LineBreaks::Flatten), c.flatten);
  }
}

TEST(StripControlSequences, AStreamKeepsItsStateAcrossPieces) {
  StripState st;
  std::string out;
  // The cuts fall inside a CSI sequence, between a carriage return and its line feed, and inside
  // an OSC title. The carriage return has already come out as a line feed when the second piece
  // ends, so the state must make the third piece drop its leading one.
  for (std::string_view piece : {"abc\x1b[3", "1mdef\r", "\nghi\x1b]0;ti", "tle\x07" "end"}) {
    out += strip_control_sequences(piece, st);
  }
  EXPECT_EQ(out, "abcdef\nghiend");
}

}  // namespace
}  // namespace vesk::text
