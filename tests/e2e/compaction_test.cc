// Runs the built program against a scripted model server for what compaction does to
// a turn: a session that resumes on an unsafe active start is repaired before its first
// request, a context overflow that compaction recovers shows no error, and the user's
// interrupt during an automatic compaction ends the turn as interrupted.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/base/json_writer.h"
#include "core/base/send_signal.h"
#include "core/session/messages.h"
#include "tests/support/compaction_runs.h"
#include "tests/support/files.h"
#include "tests/support/jsonl_file.h"
#include "tests/support/run_program.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::is_summary_request;
using testing::Reply;
using testing::ScriptedServer;

class CompactionRunTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() const {
    return {{"VESK_HOME", home_.path().string()},
            {"DEEPSEEK_API_KEY", "test-key"},
            {"DEEPSEEK_BASE_URL", server_.base_url()}};
  }
  test_support::ProgramResult vesk(std::vector<std::string> args) {
    args.insert(args.begin(), test_support::vesk_binary());
    return test_support::run_program(args, env());
  }

  // The only session directory under the home.
  fs::path session_dir() { return test_support::only_session_dir(home_.path()); }

  // A session of one answered prompt, then `exchanges` long prompts with their answers
  // added to its conversation as an earlier run would have left them.
  void session_with_history(int exchanges) {
    server_.reply(Reply::answer("ready"));
    ASSERT_EQ(vesk({"start"}).status, 0);
    std::string lines;
    for (int i = 0; i < exchanges; ++i) {
      lines += vesk::json::dump(session::user_prompt_message(fmt::format("task {} {}", i, std::string(5000, 'p'))));
      lines += "\n";
      lines += vesk::json::dump(
          session::assistant_message("", fmt::format("done {} {}", i, std::string(5000, 'a')), {}));
      lines += "\n";
    }
    const fs::path conversation = session_dir() / "conversation.jsonl";
    test_support::write_file(conversation, test_support::read_file(conversation) + lines);
  }

  void settings(std::string_view text) { test_support::write_file(home_.path() / ".veskrc", text); }

  std::vector<json> events_of(std::string_view type) {
    return test_support::events_of_type(session_dir(), type);
  }

  test_support::TempDir home_{"vesk-e2e-compaction"};
  ScriptedServer server_;
};

// A resumed session whose active conversation starts at a tool result sends no orphan
// tool message: start-up moves the start to the next boundary and says so.
TEST_F(CompactionRunTest, UnsafeActiveStartIsRepairedAtStartUp) {
  server_.reply(Reply::sse()
                    .tool_call(0, "call_1", "Glob", R"({"pattern":"*.none"})")
                    .finish("tool_calls")
                    .done());
  server_.reply(Reply::answer("nothing found"));
  ASSERT_EQ(vesk({"look"}).status, 0);
  const fs::path dir = session_dir();
  ASSERT_EQ(test_support::read_jsonl(dir / "conversation.jsonl").size(), 4u);
  // An active start on the tool result (index 2), as an older program could leave it.
  test_support::write_file(dir / "context-state.json",
                           R"({"active_start": 2, "summary": "earlier work"})");

  server_.reply(Reply::answer("continued"));
  auto r = vesk({"--continue", "next"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json sent = server_.request(2).body_json()["messages"];
  std::vector<std::string> roles;
  for (const json& m : sent) roles.push_back(m["role"]);
  EXPECT_EQ(roles, (std::vector<std::string>{"system", "user", "assistant", "user"}));
  EXPECT_NE(sent[1]["content"].get<std::string>().find("earlier work"), std::string::npos);
  EXPECT_EQ(sent[2]["content"], "nothing found");

  const auto repairs = events_of("compact");
  ASSERT_EQ(repairs.size(), 1u);
  EXPECT_EQ(repairs[0]["trigger"], "startup_repair");
  EXPECT_EQ(repairs[0]["result"], "skipped 1 message(s) from index 2 to 3 (unsafe legacy boundary)");
  EXPECT_EQ(json::parse(test_support::read_file(dir / "context-state.json"))["active_start"], 3);
  EXPECT_EQ(test_support::read_file(dir / "summary.txt"), "earlier work\n");
}

// The provider refuses the request as too long; compaction makes room and the repeated
// request succeeds: the run is ok and shows no error for the recovered refusal.
TEST_F(CompactionRunTest, RecoveredOverflowShowsNoError) {
  session_with_history(3);
  settings("[context]\ncontext_compact_tail_tokens = 200\n");
  server_.set_fallback([](const testing::RecordedRequest& r) {
    if (is_summary_request(r)) return Reply::answer("Task focus: the earlier tasks");
    return Reply::answer("fits now");
  });
  server_.reply(Reply::json(400, R"({"error":{"message":"This model's maximum context length is 8192 tokens"}})"));
  auto r = vesk({"--continue", "go on"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("fits now"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("HTTP 400"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Error"), std::string::npos) << r.err;
  ASSERT_EQ(server_.request_count(), 4u);
  EXPECT_TRUE(is_summary_request(server_.request(2)));
  const auto compacts = events_of("compact");
  ASSERT_EQ(compacts.size(), 1u);
  EXPECT_EQ(compacts[0]["trigger"], "overflow");
}

// Ctrl+C while an automatic compaction waits for its summary ends the turn as
// interrupted (status 130), not as a failed compaction.
TEST_F(CompactionRunTest, InterruptDuringAutomaticCompactionIsAnInterrupt) {
  session_with_history(4);
  settings("[context]\ncontext_compact_pct = 1\ncontext_compact_tail_tokens = 200\n");
  auto gate = std::make_shared<testing::Gate>();
  server_.reply(Reply::sse().text("Task focus:").wait_for(gate).finish("stop").done());

  const fs::path err_file = home_.path() / "stderr.txt";
  const test_support::ChildArgs child({test_support::vesk_binary(), "--continue", "go on"}, env());
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, child.argv()[0], &fa, test_support::SpawnAttributes().get(),
                        child.argv(), child.envp()),
            0);
  posix_spawn_file_actions_destroy(&fa);
  // The summary's answer has begun and is held: the compaction is waiting on its stream.
  ASSERT_TRUE(gate->wait_reached(std::chrono::seconds(120)));
  base::send_signal(pid, SIGINT);
  const int status = test_support::wait_for_child(pid, "the program");
  gate->open();

  EXPECT_TRUE(is_summary_request(server_.request(1)));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 130);
  const std::string err = test_support::read_file(err_file);
  EXPECT_EQ(err.find("compaction interrupted"), std::string::npos) << err;
  const auto finals = events_of("turn_final");
  ASSERT_FALSE(finals.empty());
  EXPECT_EQ(finals.back()["status"], "interrupted");
  // Nothing was compacted.
  const fs::path state = session_dir() / "context-state.json";
  EXPECT_TRUE(!fs::exists(state) || json::parse(test_support::read_file(state))["active_start"] == 0);
  EXPECT_TRUE(events_of("compact").empty());
}

}  // namespace
}  // namespace vesk
