#include "core/resources/builtin_handlers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/base/fileops.h"
#include "core/resources/resource_fixture.h"
#include "core/tools/artifacts.h"
#include "core/tools/runner.h"
#include "tests/support/files.h"

namespace vesk::resources {
namespace {

namespace fs = std::filesystem;

class ArtifactReadTest : public ResourceFixture {
 protected:
  size_t stored_files() const {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(ctx_.artifacts->artifacts_dir)) {
      n += entry.path().extension() == ".txt";
    }
    return n;
  }
  tools::ToolResult read_call(const std::string& target) {
    const tools::ReadTool tool;
    auto r = tools::execute_builtin_tool(
        test_support::make_tool_call("Read", nlohmann::json{{"path", target}}), ctx_, &tool);
    EXPECT_TRUE(r);
    return r ? *r : tools::ToolResult{};
  }
};

// Reading back a long output stored as an artifact shows a view of it within the
// budget; nothing of it is stored again, however often it is read.
TEST_F(ArtifactReadTest, LongArtifactIsShownBoundedAndNeverStoredAgain) {
  std::string output;
  for (int i = 1; output.size() < 2000000; ++i) output += fmt::format("output line {}\n", i);
  const tools::SpilledText spilled =
      tools::spill_to_artifact("Bash", output, 100000, *ctx_.artifacts, *base::real_file_ops());
  ASSERT_EQ(spilled.artifacts.size(), 1u);
  ASSERT_EQ(stored_files(), 1u);

  for (int round = 0; round < 2; ++round) {
    const tools::ToolResult whole = read_call("artifact://bash-0001");
    EXPECT_TRUE(whole.status.is_succeeded());
    EXPECT_LE(whole.content.size(), 100000u);
    EXPECT_TRUE(whole.artifacts.empty());
    EXPECT_NE(whole.content.find("(file too large: " + std::to_string(output.size()) +
                                 " bytes / more than 200 lines; showing first 200 lines)\n"
                                 "1:output line 1\n2:output line 2\n"),
              std::string::npos)
        << whole.content.substr(0, 200);
    EXPECT_TRUE(whole.content.ends_with("e.g. 'artifact://bash-0001:1-200'.]"));
  }
  // A part of it is shown as it is; a part over the budget is refused.
  EXPECT_EQ(read_call("artifact://bash-0001:3+2").content,
            "Read(artifact://bash-0001:3+2)\noutput line 3\noutput line 4");
  const tools::ToolResult big = read_call("artifact://bash-0001:1-50000");
  EXPECT_TRUE(big.content.starts_with(
      "Read(artifact://bash-0001:1-50000)\nError: tool execution failed: selected Read output "
      "is too large ("))
      << big.content;
  EXPECT_TRUE(big.artifacts.empty());
  EXPECT_EQ(stored_files(), 1u);
}

}  // namespace
}  // namespace vesk::resources
