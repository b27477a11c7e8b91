// Searches that meet a line longer than the stream keeps: the pattern still sees the
// whole line, while only its first bytes are kept and shown.
#include <gtest/gtest.h>

#include <string>

#include "core/tools/grep.h"
#include "core/tools/grep_print.h"
#include "core/tools/text_stream.h"
#include "tests/support/files.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"

namespace vesk::tools {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

LineRegex regex(std::string_view pattern) {
  auto r = LineRegex::compile(pattern);
  EXPECT_TRUE(r) << pattern;
  return test_support::value_of(std::move(r));
}

// A line of `size` bytes of 'y' with `word` written at `at`.
std::string long_line(size_t size, size_t at, std::string_view word) {
  std::string line(size, 'y');
  line.replace(at, word.size(), word);
  return line;
}

TEST(LongLineSearchTest, AMatchAnywhereInTheLineIsFound) {
  const std::string tail_line = long_line(5 * kMiB, 5 * kMiB - 7, "NEEDLE5");
  // Across the end of the kept part, and across the end of the first window searched
  // beyond it.
  const std::string kept_edge = long_line(6 * kMiB, kLineKeepLimit - 3, "STRADDLE");
  const size_t window_edge = kLineKeepLimit - kCutOverlap + kCutWindow - 1;
  const std::string window_line = long_line(10 * kMiB, window_edge - 4, "STRADDLE");
  const struct {
    const char* pattern;
    const std::string* line;
    size_t matches;  // of the long line (second of three) and the line after it
  } cases[] = {
      {"NEEDLE5", &tail_line, 2},
      {"NEEDLE5$", &tail_line, 2},
      {"y\\bNEEDLE5", &tail_line, 0},  // no word boundary between 'y' and 'N'
      {"^NEEDLE5", &tail_line, 0},     // the line does not start there
      {"NEEDLE5\\z", &tail_line, 2},
      {"STRADDLE", &kept_edge, 1},
      {"STRADDLE", &window_line, 1},
      {"STRADDLE|NEEDLE5", &window_line, 2},
      {"yyy", &tail_line, 1},  // reported once though both parts hold it
      {"absent", &tail_line, 0},
  };
  for (const auto& c : cases) {
    const std::string text = "a\n" + *c.line + "\nb NEEDLE5\n";
    TextStream stream(text, TextMode::Grep);
    const GrepLines got = grep_lines(regex(c.pattern), stream, "f", {});
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(got.matches, c.matches);
    if (c.matches == 0) continue;
    // The long line is shown by its kept part, under its own number.
    ASSERT_TRUE(got.text.starts_with("f:2:yyy"));
    EXPECT_EQ(got.text.find('\n'), 4 + kLineKeepLimit);
    if (c.matches == 2) {
      EXPECT_TRUE(got.text.ends_with("\nf:3:b NEEDLE5\n"));
    }
  }
}

TEST(LongLineSearchTest, GrepReportsAFileWhoseOnlyMatchEndsAFiveMiBLine) {
  test_support::TempDir t;
  test_support::write_file(t.path() / "big.txt", long_line(5 * kMiB, 5 * kMiB - 7, "NEEDLE5"));
  const LineRegex re = regex("NEEDLE5");
  LocalSearch s;
  s.root = t.path().string();
  s.regex = &re;
  s.output_limit = 200;
  auto out = grep_local(s);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_NE(out->find("big.txt:1:yyy"), std::string::npos) << out->substr(0, 300);
}

}  // namespace
}  // namespace vesk::tools
