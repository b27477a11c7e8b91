// Runs the built program end to end with the provider key only in the user's settings
// file and a scripted model that has a command print that file and then repeats the
// key itself, split between streamed pieces: the key must reach the model's endpoint
// as the bearer and nowhere else, neither in a later request nor in a session file.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/command_runs.h"
#include "tests/support/files.h"
#include "tests/support/jsonl_file.h"

namespace vesk::test_support {
namespace {

class KeyMaskingTest : public CommandRunTest {
 protected:
  // The files named `name` under the data home and the working directory.
  std::vector<fs::path> files_named(std::string_view name) const {
    std::vector<fs::path> out;
    for (const fs::path& root : {vesk_home_, work_}) {
      std::error_code ec;
      for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
        if (e.is_regular_file() && e.path().filename() == name) out.push_back(e.path());
      }
    }
    return out;
  }
};

TEST_F(KeyMaskingTest, AKeyFromTheUsersSettingsFileIsMaskedInWhatIsRecordedAndSent) {
  const std::string key = unique_token("sk-mask-");
  // The user's settings file is in the data home when VESK_HOME is set.
  write_file(vesk_home_ / ".veskrc", "[provider]\napi_key = \"" + key + "\"\n");
  // Printed twice around enough lines to go to an artifact.
  const std::string command =
      "echo settings:; cat \"$VESK_HOME/.veskrc\"; seq 1 30000; cat \"$VESK_HOME/.veskrc\"";
  server_.reply(testing::Reply::sse()
                    .reasoning("I will read " + key.substr(0, 6))
                    .reasoning(key.substr(6) + " back")
                    .tool_call(0, "call_1", "Bash", nlohmann::json{{"command", command}}.dump())
                    .finish("tool_calls")
                    .done());
  // The model repeats the key, cut in three.
  server_.reply(testing::Reply::sse()
                    .text("The key is " + key.substr(0, 4))
                    .text(key.substr(4, 5))
                    .text(key.substr(9) + ", as printed.")
                    .finish("stop")
                    .done());
  server_.reply(testing::Reply::answer("done"));

  auto env = this->env("");
  auto first = run_program(vesk_argv({"print the settings"}), env, "", work_);
  ASSERT_EQ(first.status, 0) << first.err;
  // A later run of the session sends the recorded conversation again.
  auto second = run_program(vesk_argv({"--continue", "go on"}), env, "", work_);
  ASSERT_EQ(second.status, 0) << second.err;

  ASSERT_EQ(server_.request_count(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(server_.request(i).header("authorization"), "Bearer " + key);  // the file's key
    EXPECT_EQ(server_.request(i).body.find(key), std::string::npos);
  }
  const std::string shown = bash_result();
  EXPECT_NE(shown.find("[redacted]"), std::string::npos) << shown;
  EXPECT_NE(shown.find("artifact://"), std::string::npos) << shown;
  EXPECT_NE(server_.request(2).body.find("The key is [redacted], as printed."), std::string::npos)
      << server_.request(2).body;

  // The artifact holds the whole output, masked.
  std::vector<fs::path> artifacts;
  for (const fs::path& index : files_named("index.jsonl")) {
    for (const auto& e : fs::directory_iterator(index.parent_path())) {
      if (e.path().extension() == ".txt") artifacts.push_back(e.path());
    }
  }
  ASSERT_EQ(artifacts.size(), 1u);
  const std::string artifact = read_file(artifacts[0]);
  EXPECT_NE(artifact.find("api_key = \"[redacted]\"\n1\n2\n"), std::string::npos);
  EXPECT_NE(artifact.find("30000\n[provider]\napi_key = \"[redacted]\""), std::string::npos);

  // The streamed text as the event log has it, pieces joined, and every file of the run.
  const auto event_logs = files_named("events.jsonl");
  ASSERT_EQ(event_logs.size(), 1u);
  std::string streamed;
  for (const nlohmann::json& e : read_jsonl(event_logs[0])) {
    if (e.value("type", "") == "text" || e.value("type", "") == "thinking") {
      streamed += e.value("content", "");
    }
  }
  EXPECT_NE(streamed.find("I will read [redacted] back"), std::string::npos) << streamed;
  EXPECT_NE(streamed.find("The key is [redacted], as printed."), std::string::npos) << streamed;
  ASSERT_EQ(files_named("conversation.jsonl").size(), 1u);
  for (const fs::path& root : {vesk_home_, work_}) {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
      if (!e.is_regular_file() || e.path() == vesk_home_ / ".veskrc") continue;
      EXPECT_EQ(read_file(e.path()).find(key), std::string::npos) << e.path();
    }
  }
}

}  // namespace
}  // namespace vesk::test_support
