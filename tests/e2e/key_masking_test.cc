// Runs the built program end to end with the provider key only in the user's settings
// file and a scripted model that has a command print that file and then repeats the
// key itself, split between streamed pieces: the key must reach the model's endpoint
// as the bearer and nowhere else, neither in a later request nor in a session file.
// The same for a key in an instruction file and for a settings file's key that the
// command line overrides; and a file holding the key, which the model is shown masked,
// must keep its key when the model writes the masked text back.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/tools/snapshot_text.h"
#include "tests/e2e/command_runs.h"
#include "tests/support/files.h"
#include "tests/support/jsonl_file.h"

namespace vesk::test_support {
namespace {

class KeyMaskingTest : public CommandRunTest {
 protected:
  // The tool messages of request `n` to the server, in order.
  std::vector<std::string> tool_messages(size_t n) const {
    std::vector<std::string> out;
    const nlohmann::json body = server_.request(n).body_json();
    if (!body.contains("messages")) return out;
    for (const nlohmann::json& m : body["messages"]) {
      if (m["role"] == "tool") out.push_back(m["content"].get<std::string>());
    }
    return out;
  }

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

// An instruction file is part of every request: the key in it goes to the server masked.
TEST_F(KeyMaskingTest, AKeyInAnInstructionFileReachesTheServerMasked) {
  const std::string key = unique_token("sk-agents-");
  write_file(work_ / "AGENTS.md", "Deploy with the token " + key + " only.\n");
  server_.reply(testing::Reply::answer("ok"));
  auto r = run_program(vesk_argv({"deploy"}), env(key), "", work_);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(server_.request_count(), 1u);
  const std::string& body = server_.request(0).body;
  EXPECT_NE(body.find("Deploy with the token [redacted] only."), std::string::npos);
  EXPECT_EQ(body.find(key), std::string::npos);
}

// The settings file's key stays the user's when a later layer gives the key in force: it
// is masked all the same when a command prints the file.
TEST_F(KeyMaskingTest, ASettingsFileKeyThatALaterLayerOverridesIsMaskedAllTheSame) {
  const std::string file_key = unique_token("sk-file-");
  const std::string typed_key = unique_token("sk-typed-");
  write_file(vesk_home_ / ".veskrc", "[provider]\napi_key = \"" + file_key + "\"\n");
  const std::vector<std::string> overrides[] = {
      {"--api-key", typed_key},
      {"--config", "[provider]\napi_key = \"" + typed_key + "\""},
  };
  for (const auto& override_args : overrides) {
    SCOPED_TRACE(override_args[0]);
    const size_t first = server_.request_count();
    script_bash("echo settings:; cat \"$VESK_HOME/.veskrc\"");
    std::vector<std::string> args = override_args;
    args.push_back("print the settings");
    auto r = run_program(vesk_argv(args), env(""), "", work_);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(server_.request_count(), first + 2);
    EXPECT_EQ(server_.request(first).header("authorization"), "Bearer " + typed_key);
    const std::vector<std::string> shown = tool_messages(first + 1);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].find("api_key = \"[redacted]\""), std::string::npos) << shown[0];
    for (size_t i = first; i < server_.request_count(); ++i) {
      EXPECT_EQ(server_.request(i).body.find(file_key), std::string::npos) << i;
    }
  }
  for (const fs::path& root : {vesk_home_, work_}) {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
      if (!e.is_regular_file() || e.path() == vesk_home_ / ".veskrc") continue;
      EXPECT_EQ(read_file(e.path()).find(file_key), std::string::npos) << e.path();
    }
  }
}

// The model is shown `.env` with the key masked. Writing that text back, whole (Write),
// through a fuzzy replace, or with a Hashline PUT over the key's line, is refused with
// the line named, and every `.env` keeps its key.
TEST_F(KeyMaskingTest, AMaskedKeyWrittenBackIsRefusedAndTheFileKeepsItsKey) {
  const std::string key = unique_token("sk-env-");
  // Enough other lines that a window differing only in the key's line passes the fuzzy
  // match's threshold.
  std::string settings;
  for (int i = 1; i <= 20; ++i) settings += "SETTING_" + std::to_string(i) + "=value\n";
  const std::string file = settings + "DEEPSEEK_API_KEY=" + key + "\n";
  const std::string shown = settings + "DEEPSEEK_API_KEY=[redacted]\n";
  const std::string key_line = "line 21";
  for (const char* dir : {"whole", "fuzzy", "put"}) write_file(work_ / dir / ".env", file);

  // Replace mode: a Write of the whole file, and an Edit whose old text is the masked one.
  std::string edited = shown;
  edited.replace(edited.find("SETTING_3=value"), 15, "SETTING_3=other");
  server_.reply(
      testing::Reply::sse()
          .tool_call(0, "w", "Write", nlohmann::json{{"path", "whole/.env"}, {"content", shown}}.dump())
          .tool_call(1, "e", "Edit",
                     nlohmann::json{{"path", "fuzzy/.env"},
                                    {"edits", {{{"old_text", shown}, {"new_text", edited}}}}}
                         .dump())
          .finish("tool_calls")
          .done());
  server_.reply(testing::Reply::answer("done"));
  // Hashline mode: the file read, then its key's line put back as it was shown.
  const std::string put = "[put/.env#" + tools::snapshot_tag(file) + "]\nPUT 21:\n+DEEPSEEK_API_KEY=[redacted]";
  server_.reply(testing::Reply::sse()
                    .tool_call(0, "r", "Read", R"({"path":"put/.env"})")
                    .tool_call(1, "p", "Edit", nlohmann::json{{"input", put}}.dump())
                    .finish("tool_calls")
                    .done());
  server_.reply(testing::Reply::answer("done"));

  auto replace = run_program(vesk_argv({"--edit-mode", "replace", "write back"}), env(key), "", work_);
  ASSERT_EQ(replace.status, 0) << replace.err;
  auto hashline = run_program(vesk_argv({"--edit-mode", "hashline", "put back"}), env(key), "", work_);
  ASSERT_EQ(hashline.status, 0) << hashline.err;
  ASSERT_EQ(server_.request_count(), 4u);

  std::vector<std::string> results = tool_messages(1);
  for (std::string& result : tool_messages(3)) results.push_back(std::move(result));
  ASSERT_EQ(results.size(), 4u);
  EXPECT_NE(results[2].find("DEEPSEEK_API_KEY=[redacted]"), std::string::npos) << results[2];
  for (size_t i : {0, 1, 3}) {
    EXPECT_NE(results[i].find("refusing to write"), std::string::npos) << results[i];
    EXPECT_NE(results[i].find(key_line), std::string::npos) << results[i];
  }
  for (const char* dir : {"whole", "fuzzy", "put"}) {
    EXPECT_EQ(read_file(work_ / dir / ".env"), file) << dir;
  }
}

}  // namespace
}  // namespace vesk::test_support
