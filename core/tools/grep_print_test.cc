/*
 * Checks the grep-style searcher and printer on in-memory texts: the line numbers reported,
 * context groups, the match limit, the warning for a NUL byte and the stop past the output limit.
 * Each case goes through one helper that compiles a pattern, wraps the text in a stream and
 * returns the built lines with their match count, so a case shares no state with the next.
 */
#include "core/tools/grep_print.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/support/results.h"

namespace vesk::tools {
namespace {

LineRegex regex(std::string_view pattern) {
  auto r = LineRegex::compile(pattern);
  EXPECT_TRUE(r) << pattern;
  return test_support::value_of(std::move(r));
}

// The compiled regex is a temporary that lives until the whole return expression ends, so it
// outlasts the search. Rows read "f:N:text" for this prefix.
GrepLines grep(std::string_view pattern, std::string_view text, GrepLimits limits = {}) {
  TextStream stream(text, TextMode::Grep);
  return grep_lines(regex(pattern), stream, "f", limits);
}

// Every line is reported once, and only lines that exist: the numbers ripgrep gives for
// the same files and patterns.
TEST(GrepLinesTest, ReportsTheLinesRipgrepReports) {
  // A "\r" before the line break belongs to the line, so "^$" finds nothing in CR LF text while
  // "^\\s*$" does.
  const struct {
    const char* pattern;
    std::string_view text;
    const char* want;
  } cases[] = {
      {"^$", "a\n\nb\n", "f:2:\n"},
      {"^$", "a\n\nb", "f:2:\n"},
      {"^$", "a\r\n\r\nb\r\n", ""},
      {"^$", "", ""},
      {"^$", "\n", "f:1:\n"},
      {"^$", "x\n\n", "f:2:\n"},
      {"^\\s*$", "a\r\n\r\nb\r\n", "f:2:\r\n"},
      {"^\\s*$", " \t\n", "f:1: \t\n"},
      {"^\\s*$", "x\n\n", "f:2:\n"},
      {"b", "a\r\n\r\nb\r\n", "f:3:b\r\n"},
      {"$", "a\n\nb", "f:1:a\nf:2:\nf:3:b\n"},
      {"x*", "x\n\n", "f:1:x\nf:2:\n"},
      {"^", "a\r\n\r\nb\r\n", "f:1:a\r\nf:2:\r\nf:3:b\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(grep(c.pattern, c.text).text, c.want) << c.pattern;
}

TEST(GrepLinesTest, ContextGroupsLimitAndBinaryWarning) {
  const std::string text = "m1\nx\nx\nx\nx\nm6\nm7\nx\nx\nm10\nx\n";
  GrepLines none = grep("^m", text);
  EXPECT_EQ(none.text, "f:1:m1\nf:6:m6\nf:7:m7\nf:10:m10\n");
  EXPECT_EQ(none.matches, 4u);
  EXPECT_EQ(grep("^m", text, {.context = 1}).text,
            "f:1:m1\nf-2-x\n--\nf-5-x\nf:6:m6\nf:7:m7\nf-8-x\nf-9-x\nf:10:m10\nf-11-x\n");
  // The limit keeps the context after the last match it allows.
  GrepLines limited = grep("^m", text, {.context = 1, .max_matches = 2});
  EXPECT_EQ(limited.text, "f:1:m1\nf-2-x\n--\nf-5-x\nf:6:m6\nf-7-m7\n");
  EXPECT_EQ(limited.matches, 2u);
  EXPECT_EQ(grep("m1", "m1\n", {.context = 5}).text, "f:1:m1\n");

  // The explicit length keeps the bytes after the NUL in the view; a plain literal would end
  // there. The NUL stands at offset 3 + 2 = 5.
  const std::string_view bin("m1\nm2\0m3\n", 9);
  EXPECT_EQ(grep("^m", bin).text,
            "f:1:m1\nf:2:m2\nf: WARNING: stopped searching binary file after match (found "
            "\"\\0\" byte around offset 5)\n");
  EXPECT_EQ(grep("zzz", bin).text, "");
}

// Context lines read again from earlier blocks of a long text.
TEST(GrepLinesTest, ContextAcrossBlocks) {
  std::string text;
  for (int i = 1; text.size() < (size_t{3} << 20); ++i) text += fmt::format("line {:07}\n", i);
  text += "hit\ntail\n";
  // Each line ends with "\n", so this is also the number of the line "tail", and "hit" stands at
  // last - 1.
  const size_t last = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  EXPECT_EQ(grep("hit", text, {.context = 2}).text,
            fmt::format("f-{}-line {:07}\nf-{}-line {:07}\nf:{}:hit\nf-{}-tail\n", last - 3,
                        last - 3, last - 2, last - 2, last - 1, last));
}

// Lines are built only a little past the output limit; the count stays exact up to there.
TEST(GrepLinesTest, StopsPastTheOutputLimit) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "hit\n";
  for (size_t context : {0, 1}) {
    GrepLines out = grep("hit", text, {.context = context, .output_limit = 50});
    EXPECT_GT(out.text.size(), 50u) << context;
    EXPECT_LT(out.text.size(), 70u) << context;
  }
  GrepLines one_line = grep("a", std::string(10000, 'a'), {.output_limit = 50});
  // "f:1:" and 47 letters make 51 bytes, one past the limit, and the line break adds one.
  EXPECT_EQ(one_line.text.size(), 51u + 1);
}

}  // namespace
}  // namespace vesk::tools
