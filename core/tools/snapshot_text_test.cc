#include "core/tools/snapshot_text.h"

#include <gtest/gtest.h>

namespace vesk::tools {
namespace {

using Lines = std::vector<std::string>;

TEST(SnapshotText, LinesAndTags) {
  EXPECT_EQ(normalize_newlines("\xEF\xBB\xBF"
                               "a\r\nb\rc\n\xEF\xBB\xBF"),
            "a\nb\nc\n\xEF\xBB\xBF");
  EXPECT_EQ(split_normalized_lines(""), Lines{});
  EXPECT_EQ(split_normalized_lines("a\n"), Lines{"a"});
  EXPECT_EQ(split_normalized_lines("a\r\nb\rc"), (Lines{"a", "b", "c"}));
  EXPECT_EQ(split_normalized_lines("\n\n"), (Lines{"", ""}));
  EXPECT_EQ(snapshot_tag(""), "5D05");
  EXPECT_EQ(snapshot_tag("abc"), "53FF");
  EXPECT_EQ(snapshot_tag("abc\n"), "3E6C");
  EXPECT_EQ(snapshot_tag("abc \t\r\n"), "3E6C");
  EXPECT_EQ(snapshot_tag("\xEF\xBB\xBF"
                         "abc"),
            "53FF");
}

}  // namespace
}  // namespace vesk::tools
