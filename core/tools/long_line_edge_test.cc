// The edges of what a search keeps of an over-long line: anchors and word boundaries at
// the end of the kept part, and at the end of each window the rest of the line is
// searched in, see the line's real next byte, not a made-up line end.
#include <gtest/gtest.h>

#include <string>

#include "core/tools/grep_print.h"
#include "core/tools/text_stream.h"

namespace vesk::tools {
namespace {

TEST(LongLineEdgeTest, TheEndOfTheKeptPartIsNoLineEnd) {
  // "ab" ends the kept part; the line goes on with "cd" and ends with "zz".
  std::string line(kLineKeepLimit + (size_t{2} << 20), 'y');
  line.replace(kLineKeepLimit - 2, 4, "abcd");
  line.replace(line.size() - 2, 2, "zz");
  const struct {
    const char* pattern;
    bool matches;
  } cases[] = {
      {"ab$", false},    {"ab\\b", false}, {"ab\\z", false}, {"ab\\B", true},
      {"abcd", true},    {"zz$", true},    {"ab", true},     {"^y", true},
      {"yab$|^z", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    const auto re = LineRegex::compile(c.pattern);
    ASSERT_TRUE(re);
    for (const std::string& text : {"a\n" + line + "\nb\n", line}) {
      TextStream stream(text, TextMode::Grep);
      const GrepLines got = grep_lines(*re, stream, "f", {});
      EXPECT_EQ(got.matches, c.matches ? 1u : 0u);
    }
  }
}

TEST(LongLineEdgeTest, TheEndOfASearchWindowIsNoLineEnd) {
  // The rest of the line beyond the kept part is searched in windows: the first one
  // covers the kept part's last kCutOverlap + 1 bytes and what follows, up to
  // kCutWindow + 1 bytes. "NEEDLE" ends on that window's last byte; the line goes on
  // for megabytes and ends with "zz".
  const size_t window_end = kLineKeepLimit - kCutOverlap - 1 + kCutWindow;
  std::string line(window_end + (size_t{3} << 20), 'y');
  line.replace(window_end - 5, 6, "NEEDLE");
  line.replace(line.size() - 2, 2, "zz");
  const struct {
    const char* pattern;
    bool matches;
  } cases[] = {
      {"NEEDLE$", false}, {"NEEDLE\\z", false}, {"NEEDLE\\b", false},
      {"NEEDLE\\B", true}, {"NEEDLEy", true},  {"zz$", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    const auto re = LineRegex::compile(c.pattern);
    ASSERT_TRUE(re);
    for (const std::string& text : {"a\n" + line + "\nb\n", line}) {
      TextStream stream(text, TextMode::Grep);
      const GrepLines got = grep_lines(*re, stream, "f", {});
      EXPECT_EQ(got.matches, c.matches ? 1u : 0u);
    }
  }
}

}  // namespace
}  // namespace vesk::tools
