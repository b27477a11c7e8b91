/*
 * Pins the text rules with small inputs and fixed tags; a changed tag here means that tags already
 * handed out would no longer match.
 */
#include "core/tools/snapshot_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace vesk::tools {
namespace {

using Lines = std::vector<std::string>;

TEST(SnapshotText, LinesAndTags) {
  // Only the leading BOM is removed; the same bytes at the end stay.
  EXPECT_EQ(normalize_newlines("\xEF\xBB\xBF"
                               "a\r\nb\rc\n\xEF\xBB\xBF"),
            "a\nb\nc\n\xEF\xBB\xBF");
  EXPECT_EQ(split_normalized_lines(""), Lines{});
  EXPECT_EQ(split_normalized_lines("a\n"), Lines{"a"});
  EXPECT_EQ(split_normalized_lines("a\r\nb\rc"), (Lines{"a", "b", "c"}));
  EXPECT_EQ(split_normalized_lines("\n\n"), (Lines{"", ""}));
  // The plain splitter keeps a CR in its line; it cuts at LF only.
  using Views = std::vector<std::string_view>;
  EXPECT_EQ(split_lf_lines(""), Views{});
  EXPECT_EQ(split_lf_lines("a\r\nb\rc"), (Views{"a\r", "b\rc"}));
  EXPECT_EQ(split_lf_lines("x\n\ny\n"), (Views{"x", "", "y"}));
  EXPECT_EQ(snapshot_tag(""), "5D05");
  EXPECT_EQ(snapshot_tag("abc"), "53FF");
  EXPECT_EQ(snapshot_tag("abc\n"), "3E6C");
  // CR LF first becomes LF, then the blank and tab go, which leaves "abc\n" and its tag.
  EXPECT_EQ(snapshot_tag("abc \t\r\n"), "3E6C");
  EXPECT_EQ(snapshot_tag("\xEF\xBB\xBF"
                         "abc"),
            "53FF");
}

}  // namespace
}  // namespace vesk::tools
