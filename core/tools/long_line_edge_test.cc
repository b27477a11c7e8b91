// The edges of what a search keeps of an over-long line: anchors and word boundaries at
// the end of the kept part see the line's real next byte, not a made-up line end.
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

}  // namespace
}  // namespace vesk::tools
