/*
 * Checks the locators and line tests on small in-memory files, with exact comparison of results
 * and of error texts. Tables of cases drive the tests with many inputs, and a scoped trace names
 * the failing row. The gap tests go from plain positions to insertions that move past closing
 * lines, where the expected pair holds the landing and the line the move started from.
 */
#include "core/tools/hashline_locate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/results.h"

namespace vesk::tools {
namespace {

using Lines = std::vector<std::string>;
using Kind = GapPosition::Kind;

TEST(ResolveAnchor, UniqueMissingAndRepeated) {
  const Lines file = {"fn a() {", "  }", "  let x = 1;", "}"};
  // The sample has four lines, so this pins down that a numeric bound is passed through without a
  // range check.
  EXPECT_EQ(resolve_anchor(file, LineBound{uint64_t{99}}, "f.rs").value(), 99u);
  EXPECT_EQ(resolve_anchor(file, LineBound{std::string("let x = 1;  ")}, "f.rs").value(), 3u);
  EXPECT_EQ(test_support::error_of(resolve_anchor(file, LineBound{std::string("nope")}, "f.rs"))
                .message(),
            "Error: anchor line not found in f.rs: \"nope\"; re-Read the file and copy the exact "
            "line text");
  // The message quotes the anchor as given, trailing spaces included, although the comparison
  // ignored them.
  EXPECT_EQ(
      test_support::error_of(resolve_anchor(file, LineBound{std::string("}  ")}, "f.rs")).message(),
      "Error: anchor line is not unique in f.rs (2 matches): \"}  \"; use a longer line "
      "that appears exactly once");
}

TEST(LineTests, ClosersContentRowsAndIndent) {
  struct Case {
    std::string line;
    bool closer;
    bool content;
  };
  // The two flags are not opposites: blank lines are false for both. The rows with two trailing
  // marks, "};," and "},;", fail as closers because just one mark is removed.
  const Case cases[] = {
      {"});", true, false},      {"  },", true, false}, {"]", true, false},   {"}]);", true, false},
      {"} else {", false, true}, {";", false, true},    {"};,", false, true}, {"x", false, true},
      {"  \t ", false, false},   {"", false, false},    {"},;", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(is_structural_closer(c.line), c.closer);
    EXPECT_EQ(is_content_row(c.line), c.content);
  }
  EXPECT_EQ(leading_indent("\t  x  "), "\t  ");
  EXPECT_EQ(leading_indent("x"), "");
  EXPECT_TRUE(anchors_equal("  a b\t", "a b"));
  // Trimming works on the ends alone, so a difference in inner spacing still separates two lines.
  EXPECT_FALSE(anchors_equal("a  b", "a b"));
}

TEST(DelimiterBalance, SkipsStringsAndComments) {
  struct Case {
    Lines lines;
    DelimiterBalance expected;
  };
  // Expected values are in the order parens, brackets, braces. In the comment case the three
  // parens after // and the braces inside the block are ignored, and the bracket after the closing
  // mark gives -1. In the last case the escaped backtick keeps the literal open over its paren, so
  // only the ")" on the next line counts.
  const Case cases[] = {
      {{"fn f(a: [u8; 2]) {"}, {0, 0, 1}},
      {{"let s = \"({[\";", "let c = '}';"}, {0, 0, 0}},
      {{"let s = \"a\\\"(\";"}, {0, 0, 0}},
      {{"call(\"unclosed ("}, {1, 0, 0}},  // the string ends with its line
      {{"x(); // )))", "/* {{", "still comment }", "*/ ]"}, {0, -1, 0}},
      {{"let t = `multi {", "line (`;", "{"}, {0, 0, 1}},
      {{"`esc \\` (`", ")"}, {-1, 0, 0}},
  };
  for (const Case& c : cases) {
    // The trace reads the first line, so every case needs at least one.
    SCOPED_TRACE(c.lines.front());
    EXPECT_EQ(delimiter_balance(c.lines), c.expected);
  }
}

TEST(ResolveGap, PlainPositionsAndRange) {
  const Lines file = {"a", "b", "c"};
  const Lines body = {"x"};
  // Head and tail ignore the line number, hence the 0 passed for them below.
  const auto gap = [&](Kind k, uint64_t n) {
    return resolve_gap(GapPosition{k, n}, body, file, {}, "f.txt");
  };
  EXPECT_EQ(gap(Kind::kHead, 0).value(), (GapLanding{0, std::nullopt}));
  EXPECT_EQ(gap(Kind::kTail, 0).value(), (GapLanding{3, std::nullopt}));
  EXPECT_EQ(gap(Kind::kBefore, 3).value(), (GapLanding{2, std::nullopt}));
  EXPECT_EQ(gap(Kind::kAfter, 3).value(), (GapLanding{3, std::nullopt}));
  EXPECT_EQ(test_support::error_of(gap(Kind::kBefore, 4)).message(),
            "Error: anchor line 4 is outside f.txt (3 lines)");
  EXPECT_EQ(test_support::error_of(gap(Kind::kAfter, 4)).message(),
            "Error: anchor line 4 is outside f.txt (3 lines)");
  // An empty file still takes insertions at head and tail, and the two coincide at 0.
  EXPECT_EQ(resolve_gap(GapPosition{Kind::kHead, 0}, body, {}, {}, "e").value().index, 0u);
  EXPECT_EQ(resolve_gap(GapPosition{Kind::kTail, 0}, body, {}, {}, "e").value().index, 0u);
}

TEST(ResolveGap, InsertionAfterAnInnerBlockLandsPastItsClosers) {
  const Lines file = {
      "a {",         // 1
      "  b {",       // 2
      "    c {",     // 3
      "      d();",  // 4
      "    }",       // 5
      "",            // 6
      "  }",         // 7
      "}",           // 8
      "tail",        // 9
  };
  struct Case {
    const char* name;
    Lines body;
    std::set<uint64_t> targeted;
    GapLanding expected;
  };
  const Case cases[] = {
      {"body at c's level", {"    x();"}, {}, {5, 4}},
      {"body at b's level, over a blank line", {"  x();", "", "  }"}, {}, {7, 4}},
      {"body at a's level", {"x();"}, {}, {8, 4}},
      {"body as deep as line 4", {"      x();"}, {}, {4, std::nullopt}},
      {"a targeted closer stops every shift", {"x();"}, {7}, {4, std::nullopt}},
      {"closers only: no content row", {"  }"}, {}, {4, std::nullopt}},
      {"indents that do not extend each other", {"  x();", "\ty();"}, {}, {4, std::nullopt}},
      {"anchor line indented otherwise", {"\tx();"}, {}, {4, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto landing = resolve_gap(GapPosition{Kind::kAfter, 4}, c.body, file, c.targeted, "f");
    // An assertion that ends the test is needed here because the next line dereferences the
    // result.
    ASSERT_TRUE(landing.has_value());
    EXPECT_EQ(*landing, c.expected);
  }
  // A closer on the last line ends the walk with the file.
  const Lines short_file = {"a {", "  b();", "  }"};
  EXPECT_EQ(resolve_gap(GapPosition{Kind::kAfter, 2}, Lines{"x();"}, short_file, {}, "f").value(),
            (GapLanding{3, 2}));
  // A closer indented outside the body's indentation stops every shift.
  EXPECT_EQ(resolve_gap(GapPosition{Kind::kAfter, 2}, Lines{"\tz();"},
                        Lines{"\tx {", "\t\ty();", "\t\t}", "    }"}, {}, "f")
                .value(),
            (GapLanding{2, std::nullopt}));
  // The next line is no closer: nothing moves.
  EXPECT_EQ(
      resolve_gap(GapPosition{Kind::kAfter, 1}, Lines{"x"}, Lines{"  a", "b"}, {}, "f").value(),
      (GapLanding{1, std::nullopt}));
}

// The texts are compared whole, so any change of wording has to be made here as well.
TEST(EngineMessages, Texts) {
  EXPECT_EQ(no_recoverable_filename_error("/"), "Error: / has no recoverable filename");
  EXPECT_EQ(missing_file_error("a.txt", "no snapshot names it"),
            "Error: a.txt does not exist and no snapshot names it");
  EXPECT_EQ(tag_collision_error("AB12", "a.txt"),
            "Error: tag #AB12 collides with unobserved content for a.txt; re-read the file");
  // The expected text has single braces, which shows that the doubled ones in the format string
  // were unescaped.
  EXPECT_EQ(hashline_arguments_error("missing field `input`"),
            "Error: Hashline Edit accepts only {\"input\": \"[PATH#TAG]...\"}; legacy path/patch "
            "and old_string/new_string inputs are unsupported: missing field `input`");
}

}  // namespace
}  // namespace vesk::tools
