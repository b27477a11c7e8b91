// Runs the built program end to end against a scripted model server on 127.0.0.1: one
// prompt from the command line or standard input, JSON event output, the SDK
// protocol, the exit statuses and what the session directory holds afterwards.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/base/send_signal.h"
#include "core/tools/snapshot_text.h"
#include "tests/support/files.h"
#include "tests/support/jsonl_file.h"
#include "tests/support/run_program.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Reply;
using testing::ScriptedServer;

class RunTest : public ::testing::Test {
 protected:
  test_support::ProgramResult vesk(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), test_support::vesk_binary());
    return test_support::run_program(args,
                                     {{"VESK_HOME", home_.path().string()},
                                      {"DEEPSEEK_API_KEY", "test-key"},
                                      {"DEEPSEEK_BASE_URL", server_.base_url()}},
                                     input);
  }

  // The only session directory under the home layout for this working directory.
  fs::path session_dir() {
    std::vector<fs::path> found;
    for (const auto& e : fs::recursive_directory_iterator(home_.path() / ".vesk" / "projects")) {
      if (e.path().filename() == "session.json") found.push_back(e.path().parent_path());
    }
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? fs::path() : found[0];
  }

  std::vector<json> lines(const fs::path& file) { return test_support::read_jsonl(file); }

  test_support::TempDir home_{"vesk-e2e-home"};
  ScriptedServer server_;
};

TEST_F(RunTest, OnePromptWithAToolRoundTrip) {
  server_.reply(Reply::sse()
                    .reasoning("I will run it.")
                    .tool_call(0, "call_1", "Bash", R"({"command":"echo hi"})")
                    .finish("tool_calls")
                    .usage(100, 10)
                    .done());
  server_.reply(Reply::sse().text("The command printed hi.").finish("stop").usage(120, 6).done());
  auto r = vesk({"run echo hi"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("[tool] Bash(echo hi)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("The command printed hi."), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("Resume with: --session "), std::string::npos) << r.err;

  const fs::path dir = session_dir();
  const auto conversation = lines(dir / "conversation.jsonl");
  ASSERT_EQ(conversation.size(), 4u);
  EXPECT_EQ(conversation[0]["content"], "run echo hi");
  EXPECT_EQ(conversation[1]["content"][2]["name"], "Bash");
  const std::string result = conversation[2]["content"][0]["content"].get<std::string>();
  EXPECT_NE(result.find("Exit code: 0"), std::string::npos) << result;
  EXPECT_NE(result.find("hi"), std::string::npos) << result;
  EXPECT_EQ(conversation[3]["content"][1]["text"], "The command printed hi.");
  EXPECT_EQ(lines(dir / "usage.jsonl").size(), 2u);
  const json stats = json::parse(test_support::read_file(dir / "stats.json"));
  EXPECT_EQ(stats["agent_request_count"], 2);
  const json meta = json::parse(test_support::read_file(dir / "session.json"));
  EXPECT_EQ(meta["title"], "run echo hi");
  // The model saw the tool's output in its second request.
  const json second = server_.request(1).body_json();
  EXPECT_EQ(second["messages"].back()["role"], "tool");
  EXPECT_EQ(server_.request(0).header("authorization"), "Bearer test-key");
}

TEST_F(RunTest, ResumeHintNamesTheSessionByItsAlias) {
  server_.reply(Reply::sse().text("done").finish("stop").usage(10, 1).done());
  server_.reply(Reply::sse().text("again").finish("stop").usage(10, 1).done());
  ASSERT_EQ(vesk({"--session", "nightly-fix", "hello"}).status, 0);
  // Resumed without its name, the session is still offered by it.
  auto r = vesk({"--continue", "and again"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Resume with: --session nightly-fix  or  --continue"), std::string::npos)
      << r.err;
}

// The C and POSIX locales (the default in containers, CI and services) name no
// language: the model is not told to reply in "C".
TEST_F(RunTest, TheCAndPosixLocalesNameNoReplyLanguage) {
  for (const char* locale : {"C.UTF-8", "C", "POSIX"}) {
    SCOPED_TRACE(locale);
    server_.reply(Reply::answer("ok"));
    const size_t asked = server_.request_count();
    auto r = test_support::run_program({test_support::vesk_binary(), "hi"},
                                       {{"VESK_HOME", home_.path().string()},
                                        {"DEEPSEEK_API_KEY", "test-key"},
                                        {"DEEPSEEK_BASE_URL", server_.base_url()},
                                        {"LC_ALL", ""},
                                        {"LC_MESSAGES", ""},
                                        {"LANG", locale}});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(server_.request_count(), asked + 1);
    const std::string system =
        server_.request(asked).body_json()["messages"][0]["content"].get<std::string>();
    EXPECT_NE(system.find("Use \"en_US\" for all Reply"), std::string::npos) << system;
    EXPECT_EQ(system.find("lang: C"), std::string::npos);
    EXPECT_EQ(system.find("lang: POSIX"), std::string::npos);
  }
}

TEST_F(RunTest, PrintWritesEventLinesAndEndsWithTheFinalRecord) {
  server_.reply(Reply::sse().text("done").finish("stop").usage(10, 1).done());
  auto r = vesk({"--print"}, "summarise");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<json> out = test_support::parse_jsonl(r.out);
  ASSERT_FALSE(out.empty());
  const json& last = out.back();
  EXPECT_EQ(last["type"], "final");
  EXPECT_EQ(last["status"], "ok");
  EXPECT_EQ(last["usage"]["request_count"], 1);
  bool saw_text = false;
  for (const json& e : out) saw_text |= e["type"] == "text";
  EXPECT_TRUE(saw_text);
}

TEST_F(RunTest, MaxTurnsEndsWithStatusTwo) {
  server_.set_fallback([](const testing::RecordedRequest&) {
    return Reply::sse().tool_call(0, "c", "Glob", R"({"pattern":"*.none"})").finish("tool_calls").done();
  });
  auto r = vesk({"--config", "[generation]\nmax_turns = 2", "loop"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("max_turns exhausted before end_turn"), std::string::npos) << r.err;
  EXPECT_EQ(server_.request_count(), 2u);
}

TEST_F(RunTest, SdkRequestGivesTheFinalRecordOrTheRefusal) {
  server_.reply(Reply::sse().text("sdk answer").finish("stop").usage(5, 1).done());
  auto ok = vesk({"--agent-jsonl"}, R"({"prompt":"hello","options":{"output":{"stream_events":false}}})");
  ASSERT_EQ(ok.status, 0) << ok.err;
  // With the event lines off, the final record is the only line.
  ASSERT_EQ(std::count(ok.out.begin(), ok.out.end(), '\n'), 1) << ok.out;
  const json last = json::parse(ok.out);
  EXPECT_EQ(last["type"], "final");
  EXPECT_EQ(last["status"], "ok");

  auto refused = vesk({"--agent-jsonl"}, R"({"prompt":5})");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "");
  EXPECT_EQ(json::parse(refused.out)["error"], "invalid SDK request: prompt must be a string");
}

// The model reads a file and edits it through a Hashline section: the file changes on
// disk and the model is shown the result with the new header.
TEST_F(RunTest, ReadThenHashlineEditChangesTheFile) {
  const fs::path work = home_.path() / "work";
  fs::create_directories(work);
  test_support::write_file(work / "a.txt", "one\ntwo\nthree\n");
  const std::string tag = tools::snapshot_tag("one\ntwo\nthree\n");
  server_.reply(Reply::sse().tool_call(0, "r1", "Read", R"({"path":"a.txt"})").finish("tool_calls").done());
  const std::string edit = json{{"input", "[a.txt#" + tag + "]\nPUT 2:\n+TWO"}}.dump();
  server_.reply(Reply::sse().tool_call(0, "e1", "Edit", edit).finish("tool_calls").done());
  server_.reply(Reply::sse().text("edited").finish("stop").done());
  std::vector<std::string> argv = {test_support::vesk_binary(), "edit a.txt"};
  auto r = test_support::run_program(argv,
                                     {{"VESK_HOME", home_.path().string()},
                                      {"DEEPSEEK_API_KEY", "k"},
                                      {"DEEPSEEK_BASE_URL", server_.base_url()}},
                                     "", work);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test_support::read_file(work / "a.txt"), "one\nTWO\nthree\n");
  const json third = server_.request(2).body_json();
  const std::string shown = third["messages"].back()["content"].get<std::string>();
  EXPECT_NE(shown.find("updated"), std::string::npos) << shown;
}

// Ctrl+C while the model is answering: the turn ends as interrupted, the run shuts down
// in order and exits with 130 after the resume hint.
TEST_F(RunTest, InterruptEndsTheTurnWithStatus130) {
  auto gate = std::make_shared<testing::Gate>();
  server_.reply(Reply::sse().text("partial").wait_for(gate).finish("stop").done());
  const fs::path err_file = home_.path() / "stderr.txt";
  std::vector<std::string> argv = {test_support::vesk_binary(), "long task"};
  std::vector<char*> raw;
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  const std::string home_env = "VESK_HOME=" + home_.path().string();
  const std::string url_env = "DEEPSEEK_BASE_URL=" + server_.base_url();
  std::vector<std::string> env_text = {home_env, url_env, "DEEPSEEK_API_KEY=k", "PATH=/usr/bin:/bin"};
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  ASSERT_EQ(
      posix_spawn(&pid, raw[0], &fa, test_support::SpawnAttributes().get(), raw.data(), env.data()),
      0);
  posix_spawn_file_actions_destroy(&fa);
  // The model's answer has begun and is held: the turn is waiting on its stream.
  ASSERT_TRUE(gate->wait_reached(std::chrono::seconds(120)));
  base::send_signal(pid, SIGINT);
  const int status = test_support::wait_for_child(pid, "the program");
  gate->open();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_NE(test_support::read_file(err_file).find("Resume with: --session "), std::string::npos);
}

}  // namespace
}  // namespace vesk
