#include "core/resources/builtin_handlers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/base/fileops.h"
#include "core/base/redact.h"
#include "core/resources/resource_fixture.h"
#include "core/tools/artifacts.h"
#include "core/tools/read.h"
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


// A long text is shown by its first lines and the last lines of its final bytes, a file
// and a stored output alike. Where those final bytes begin inside the key, the key's
// end is no part of the view: the bytes before them are looked at to find the key.
TEST_F(ArtifactReadTest, TheLastLinesOfALongTextStartNotInsideAKey) {
  const std::string key = "sk-tail-0123456789abcdefghijklmnopqrstuvwxyz";
  ctx_.settings.secrets = base::SecretMask({key});
  std::string text;
  while (text.size() <= 120'000) text += "filler line of the settings file\n";
  // One last line, whose key the final bytes cut 20 bytes after its start.
  const size_t key_at = text.size() + 8;
  text += "api_key " + key + std::string(tools::kTailChunkBytes + 19 - key.size(), 'q') + "\n";
  ASSERT_EQ(text.size() - tools::kTailChunkBytes, key_at + 20);
  test_support::write_file(root() / "settings.txt", text);
  ASSERT_EQ(tools::spill_to_artifact("Bash", text, 100000, *ctx_.artifacts,
                                     *base::real_file_ops())
                .artifacts.size(),
            1u);
  for (const char* target : {"settings.txt", "artifact://bash-0001"}) {
    SCOPED_TRACE(target);
    const tools::ToolResult view = read_call(target);
    ASSERT_TRUE(view.status.is_succeeded()) << view.content.substr(0, 300);
    ASSERT_NE(view.content.find("(file too large: "), std::string::npos)
        << view.content.substr(0, 300);
    // The last lines are shown: the one after the key, without any of it.
    EXPECT_NE(view.content.find("\n...\n"), std::string::npos)
        << view.content.substr(view.content.size() - 600);
    EXPECT_NE(view.content.find(std::string(100, 'q')), std::string::npos);
    EXPECT_EQ(view.content.find(key.substr(20)), std::string::npos)
        << view.content.substr(view.content.size() - 600);
  }
}

}  // namespace
}  // namespace vesk::resources
