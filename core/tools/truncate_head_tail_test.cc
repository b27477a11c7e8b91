// Cutting one long line of command output: both ends show part of it.
#include <gtest/gtest.h>

#include <string>

#include "core/base/text.h"
#include "core/tools/artifacts.h"

namespace vesk::tools {
namespace {

TEST(TruncateHeadTail, ALongLineIsCutInsideWhenWholeLinesWouldShowNextToNothing) {
  const std::string y(300000, 'y');
  std::string accents;
  for (int i = 0; i < 150000; ++i) accents += "\u00e9";
  const struct {
    std::string text;
    std::string_view unit;  // what each end must show
  } cases[] = {
      {y + "\n", "y"},
      {"Exit code: 0\nWall time: 0.1s\n" + y + "\n", "y"},  // a header, then the line
      {y + "\n[... truncated stdout after 1000000 bytes ...]", "y"},
      {"Exit code: 0\n" + accents + "\n", "\u00e9"},
  };
  constexpr uint64_t kBudget = 30000;
  const std::string marker_start = "\n\n[... truncated: original token count: ";
  for (const auto& c : cases) {
    const std::string out = truncate_head_tail(c.text, kBudget);
    SCOPED_TRACE(c.text.substr(0, 30));
    EXPECT_LE(out.size(), kBudget);
    EXPECT_TRUE(text::is_valid_utf8(out));
    const size_t at = out.find(marker_start);
    ASSERT_NE(at, std::string::npos);
    const std::string head = out.substr(0, at);
    const std::string tail = out.substr(out.find("portions ...]\n\n") + 15);
    EXPECT_TRUE(c.text.starts_with(head));
    EXPECT_TRUE(c.text.ends_with(tail));
    // Each end shows at least half of its share of the line.
    size_t head_units = 0;
    for (size_t p = head.find(c.unit); p != std::string::npos; p = head.find(c.unit, p + 1))
      ++head_units;
    EXPECT_GE(head_units * c.unit.size(), kBudget / 4);
    EXPECT_GE(tail.size(), kBudget / 8);
    EXPECT_NE(tail.find(c.unit), std::string::npos);
  }
}

}  // namespace
}  // namespace vesk::tools
