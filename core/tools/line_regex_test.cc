#include "core/tools/line_regex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/results.h"

namespace vesk::tools {
namespace {

using Lines = std::vector<std::string>;

Lines lines_matching(std::string_view pattern, std::string_view text) {
  auto re = LineRegex::compile(pattern);
  EXPECT_TRUE(re) << pattern;
  Lines out;
  if (!re) return out;
  re->matching_lines(text, [&](size_t s, size_t e) {
    out.emplace_back(text.substr(s, e - s));
    return true;
  });
  return out;
}

TEST(LineRegexTest, MatchesLineByLine) {
  const struct {
    const char* pattern;
    const char* text;
    Lines want;
  } cases[] = {
      {"b", "abc\nxyz\nb", {"abc", "b"}},
      {"^b", "ab\nbc\n", {"bc"}},
      {"a$", "xa\nab\na", {"xa", "a"}},
      {"a$", "a\r\nb", {}},             // "\r" belongs to the line
      {"a\\sb", "a\nb\na b", {"a b"}},  // a match never spans lines
      {"[^x]+y", "ab\ncy\n", {"cy"}},
      {"\\w+\\([^)]*\\)", "f(a\nb) g(c)\nh(\n", {"b) g(c)"}},
      {"(?s)a.b", "a\nb\naxb", {"axb"}},
      {"\\bfoo\\b", "foo\nfoobar\n(foo)", {"foo", "(foo)"}},
      {"(?i)HELLO", "hello\nHeLLo\nhelo", {"hello", "HeLLo"}},
      {"caf\\pL", "caf\xc3\xa9\ncafe", {"caf\xc3\xa9", "cafe"}},
      {"\\w+\xc3\xa9", "caf\xc3\xa9", {"caf\xc3\xa9"}},
      // Perl classes are Unicode, inside classes too; their negations outside them.
      {"^\\w+$", "caf\xc3\xa9\n\xe4\xb8\xb0\nab-c", {"caf\xc3\xa9", "\xe4\xb8\xb0"}},
      {"^\\d$", "\xd9\xa3\n3\nx", {"\xd9\xa3", "3"}},
      {"a\\sb",
       "a\xc2\xa0"
       "b\nab",
       {"a\xc2\xa0"
        "b"}},
      {"^[\\w-]+$", "a-\xc3\xa9\na b", {"a-\xc3\xa9"}},
      {"^\\W+$", "\xc3\xa9\n--", {"--"}},
      {"^[]\\d]+$", "]\xd9\xa3\nx", {"]\xd9\xa3"}},
      {"\\Q\\w\\E", "\\w\nw", {"\\w"}},
      {"[[:alpha:]]\\d", "a1\n1a", {"a1"}},
      {"\\n", "a\nb", {}},
      {"a\nb", "a\nb", {}},
      // A final "\n" ends the last line and starts none; an empty text has no line.
      {"^$", "a\n\nb\n", {""}},
      {"^$", "a\nb\n", {}},
      {"^\\s*$", "a\n \t\n", {" \t"}},
      {"x*", "a\n\nb\n", {"a", "", "b"}},
      {"$", "a", {"a"}},
      {"^", "", {}},
      // Patterns searched through their leading literals.
      {"std::vector<",
       "x std::vector<int>\nvector<\nstd::vector<",
       {"x std::vector<int>", "std::vector<"}},
      {"fn\\w+\\(|struct \\w+_t",
       "ifndef X\nfnord(\nstruct a_t;\nstruct b;\n",
       {"fnord(", "struct a_t;"}},
      {"uint32_t|int64_t|size_t",
       "size_t n;\nint x;\nint64_t y; uint32_t z;\n",
       {"size_t n;", "int64_t y; uint32_t z;"}},
      {"colou?r", "color\ncolour\ncolr", {"color", "colour"}},
      {"ab*c", "ac\nabbc\nab", {"ac", "abbc"}},
      {"a\\.b|^x\\(", "a.b\naxb\nx(\n x(", {"a.b", "x("}},
      {"caf\xc3\xa9?s", "cafs\ncaf\xc3\xa9s\ncafe", {"cafs", "caf\xc3\xa9s"}},
      {"x{0,2}y", "y\nxxy\nz", {"y", "xxy"}},
      {"(?i)ab|cd", "AB\ncD", {"AB", "cD"}},
      // Case folding beyond ASCII: the long s and the Kelvin sign.
      {"(?i)namespace", "NameSpace\nname\xc5\xbfpace\nnamespac\nx NAMESPACE",
       {"NameSpace", "name\xc5\xbfpace", "x NAMESPACE"}},
      {"(?i)kelvin|int\\d+_T", "\xe2\x84\xaa" "elvin\nINT32_t\nKELVIN x\nkelvi",
       {"\xe2\x84\xaa" "elvin", "INT32_t", "KELVIN x"}},
      {"(?i)\\(void\\)", "f(VOID)\nvoi", {"f(VOID)"}},
      {"a|b$", "ba\nb\nc", {"ba", "b"}},
      // Patterns searched through a literal inside them.
      {"[a-z]+_t\\b", "size_t n\nfoo_tx\n_t", {"size_t n"}},
      {"(ab|cd)+e!", "abe!\ncde\nxe!", {"abe!"}},
      {"a?bc*d", "bd\nabd\nacd", {"bd", "abd"}},
      {"\\x41+\\.\\p{Lu}", "AA.B\nA.b\n.C", {"AA.B"}},
      {"ab\\n", "ab\nab", {}},
      {"[[:alpha:](]ab|cd", "xab\ncd\n(ab", {"xab", "cd", "(ab"}},  // a group sign in a class
      // The anchors of the whole text and "^"/"$" without multi-line mode refer to each
      // line too: every line is searched as if alone.
      {"\\d\\z", "a1\nb2\nc", {"a1", "b2"}},
      {"\\A\\w+\\z", "ab\nc d\nef", {"ab", "ef"}},
      {"(?-m)^a", "a1\na2\nba", {"a1", "a2"}},
      {"(?i-m:X$)", "ax\nbX\nxb", {"ax", "bX"}},
  };
  for (const auto& c : cases) EXPECT_EQ(lines_matching(c.pattern, c.text), c.want) << c.pattern;

  auto bad = LineRegex::compile("a(b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "missing ): a(b");
  EXPECT_FALSE(LineRegex::compile("(?=x)"));  // no look-around
}

// "^$" is answered without the engine; its lines must be the ones the engine finds for
// the same pattern, at the ends of the block, around CR LF and next to long runs.
TEST(LineRegexTest, EmptyLinesAsTheEngineFindsThem) {
  auto starts = [](std::string_view pattern, std::string_view text) {
    auto re = LineRegex::compile(pattern);
    std::vector<size_t> out;
    test_support::value_of(re).matching_lines(text, [&](size_t s, size_t e) {
      EXPECT_EQ(s, e) << pattern;
      out.push_back(s);
      return true;
    });
    return out;
  };
  const std::string long_run = std::string(40, 'x') + std::string(37, '\n') + "y";
  for (std::string_view text : {"", "\n", "\n\n", "a", "a\n", "a\n\nb", "\n\nx\n\n",
                                "a\r\n\r\n\nb\n", "abc\n\nend", "\n\n\n"}) {
    EXPECT_EQ(starts("^$", text), starts("(?m)^$", text)) << text;
  }
  EXPECT_EQ(starts("^$", long_run), starts("(?m)^$", long_run));
  EXPECT_EQ(starts("^$", "\n\nx\n\n"), (std::vector<size_t>{0, 1, 4}));
}

TEST(LineRegexTest, CountsLineBreaks) {
  // All line breaks: each lane of the counter reaches its limit.
  const std::string all(5000, '\n');
  std::string mixed;
  for (int i = 0; i < 9000; ++i) mixed += i % 7 == 0 ? '\n' : 'a';
  for (const std::string& text : {all, mixed}) {
    for (size_t cut : {size_t{0}, size_t{15}, size_t{16}, size_t{4079}, size_t{4081}, text.size()}) {
      const std::string_view part = std::string_view(text).substr(0, cut);
      EXPECT_EQ(count_line_breaks(part),
                static_cast<size_t>(std::count(part.begin(), part.end(), '\n')))
          << cut;
    }
  }
}

}  // namespace
}  // namespace vesk::tools
