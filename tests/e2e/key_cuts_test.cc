// Runs the built program where the provider key meets a text that is shortened or a
// writer that masks on its own: a key inside a long Bash command on the terminal's
// "[tool]" line, a `.env` that holds the literal mark beside its key, and the final JSON
// record quoting a key that a server's error repeated.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/command_runs.h"
#include "tests/support/files.h"

namespace vesk::test_support {
namespace {

class KeyCutsTest : public CommandRunTest {
 protected:
  // A key of 43 bytes, as the providers' are.
  static std::string long_key() {
    std::string key = unique_token("sk-cut-");
    key.resize(43, 'k');
    return key;
  }
};

// The model runs commands holding the key at several places of the summary's 77-character
// cut: the terminal shows no part of it, neither on standard output nor standard error.
TEST_F(KeyCutsTest, AKeyInALongBashCommandIsMaskedBeforeTheLineIsCut) {
  const std::string key = long_key();
  testing::Reply calls = testing::Reply::sse();
  int index = 0;
  for (size_t at : {29, 45, 60}) {
    const std::string command = "echo " + std::string(at - 5, 'a') + key + " | wc -c";
    calls.tool_call(index, "call_" + std::to_string(index), "Bash",
                    nlohmann::json{{"command", command}}.dump());
    ++index;
  }
  server_.reply(calls.finish("tool_calls").done());
  server_.reply(testing::Reply::answer("done"));
  auto r = run_program(vesk_argv({"count it"}), env(key), "", work_);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("[tool] Bash(echo aaaa"), std::string::npos) << r.out;
  // Twelve bytes of the key are more than any cut leaves of the mark.
  for (const std::string* stream : {&r.out, &r.err}) {
    EXPECT_EQ(stream->find(key.substr(0, 12)), std::string::npos) << *stream;
  }
}

// `.env` holds an example line with the literal mark and the real key's line, which the
// model is shown masked (two equal lines). A Write that drops the example and writes the
// key's line back masked, and an Edit doing the same, are refused: the file keeps its key.
TEST_F(KeyCutsTest, AMaskedKeyLineIsRefusedBesideALiteralMark) {
  const std::string key = long_key();
  // Enough other lines that a window differing only in the key's line passes the fuzzy
  // match's threshold.
  std::string settings;
  for (int i = 1; i <= 20; ++i) settings += "SETTING_" + std::to_string(i) + "=value\n";
  const std::string example = "# example:\nDEEPSEEK_API_KEY=[redacted]\n";
  const std::string file = example + settings + "DEEPSEEK_API_KEY=" + key + "\n";
  const std::string shown = example + settings + "DEEPSEEK_API_KEY=[redacted]\n";
  const std::string rewritten = settings + "DEEPSEEK_API_KEY=[redacted]\n";
  for (const char* dir : {"write", "edit"}) write_file(work_ / dir / ".env", file);
  server_.reply(
      testing::Reply::sse()
          .tool_call(0, "w", "Write",
                     nlohmann::json{{"path", "write/.env"}, {"content", rewritten}}.dump())
          .tool_call(1, "e", "Edit",
                     nlohmann::json{{"path", "edit/.env"},
                                    {"edits", {{{"old_text", shown}, {"new_text", rewritten}}}}}
                         .dump())
          .finish("tool_calls")
          .done());
  server_.reply(testing::Reply::answer("done"));
  auto r = run_program(vesk_argv({"--edit-mode", "replace", "tidy .env"}), env(key), "", work_);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(server_.request_count(), 2u);
  const nlohmann::json body = server_.request(1).body_json();
  size_t refused = 0;
  for (const nlohmann::json& m : body["messages"]) {
    if (m["role"] != "tool") continue;
    const std::string content = m["content"].get<std::string>();
    EXPECT_NE(content.find("refusing to write"), std::string::npos) << content;
    ++refused;
  }
  EXPECT_EQ(refused, 2u);
  for (const char* dir : {"write", "edit"}) EXPECT_EQ(read_file(work_ / dir / ".env"), file) << dir;
}

// A key of the user's settings file that the environment's key overrides is no request's
// bearer, so the request's error handling does not know it: a server error repeating it
// reaches the final JSON record masked.
TEST_F(KeyCutsTest, TheFinalRecordMasksAKeyTheErrorQuotes) {
  const std::string file_key = long_key();
  const std::string env_key = long_key();
  write_file(vesk_home_ / ".veskrc", "[provider]\napi_key = \"" + file_key + "\"\n");
  server_.set_fallback([&file_key](const testing::RecordedRequest&) {
    return testing::Reply::json(
        400, nlohmann::json{{"error", {{"message", "unknown key " + file_key}}}}.dump());
  });
  auto r = run_program(vesk_argv({"--agent-jsonl"}), env(env_key), R"({"prompt":"hello"})", work_);
  EXPECT_NE(r.status, 0);
  ASSERT_GE(server_.request_count(), 1u);
  EXPECT_EQ(server_.request(0).header("authorization"), "Bearer " + env_key);
  const size_t last_line = r.out.rfind('\n', r.out.size() - 2);
  const std::string record = r.out.substr(last_line == std::string::npos ? 0 : last_line + 1);
  EXPECT_NE(record.find("unknown key [redacted]"), std::string::npos) << record;
  EXPECT_EQ(r.out.find(file_key), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find(file_key), std::string::npos) << r.err;
}

}  // namespace
}  // namespace vesk::test_support
