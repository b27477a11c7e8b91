#include "core/tools/replace.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/tools/replace_match.h"
#include "core/tools/tool.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vesk::tools {
namespace {

using nlohmann::json;

// An empty range is kept out of a later search once it is excluded, like any other.
TEST(ReplaceMatchTest, AnExcludedEmptyRangeExcludesItself) {
  const std::vector<ByteRange> excluded = {{5, 5}};
  EXPECT_TRUE(overlaps(5, 5, excluded));
  EXPECT_FALSE(overlaps(4, 4, excluded));
  EXPECT_FALSE(overlaps(5, 6, excluded));
}

// Replacing every window ends when the accepted window is the empty line after the
// last line break: it is replaced once, not again and again.
TEST(ReplaceProtocolTest, EveryWindowEndsAtAnEmptyWindow) {
  test_support::TempDir dir;
  test_support::write_file(dir.path() / "a.txt", "  if (x) {\n    foo(b);\n\tfoo(a);\n        for (;;) {\n");
  ToolContext ctx;
  ctx.cwd = dir.path();
  ctx.settings.edit_fuzzy_threshold = 0.5;
  const json args = {{"path", "a.txt"},
                     {"edits", json::array({json{{"old_text", "            }"},
                                                 {"new_text", "\tbar( );\n    return y;"},
                                                 {"all", true}}})}};
  auto out = run_replace_protocol(args, ctx);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(test_support::read_file(dir.path() / "a.txt"),
            "  if (x) {\n    foo(b);\n\tfoo(a);\n        for (;;) {\n\tbar( );\n    return y;");
}

}  // namespace
}  // namespace vesk::tools
