// Runs the built program against a scripted model server for sessions that reach the
// compaction in odd shapes: a summary written under a larger budget than the one in
// force now, several streamed tool calls that together carry more argument bytes than
// any response may, and a run killed while its summary request is out.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/json_writer.h"
#include "core/session/messages.h"
#include "tests/support/compaction_runs.h"
#include "tests/support/files.h"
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

// A 40,000-token window with 38,000 tokens of request input.
constexpr std::string_view kSmallContext =
    "[context]\nmax_context = \"40000\"\ncontext_reserve_tokens = "
    "2000\ncontext_compact_tail_tokens = 20000\n";

class CompactionReviewTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() const {
    return {{"VESK_HOME", home_.path().string()},
            {"HOME", home_.path().string()},
            {"DEEPSEEK_API_KEY", "test-key"},
            {"DEEPSEEK_BASE_URL", server_.base_url()}};
  }
  std::vector<std::string> argv(std::vector<std::string> args) const {
    args.insert(args.begin(), test_support::vesk_binary());
    return args;
  }
  test_support::ProgramResult vesk(std::vector<std::string> args) {
    return test_support::run_program(argv(std::move(args)), env(), "", project_.path());
  }
  fs::path session_dir() { return test_support::only_session_dir(home_.path()); }

  void start_session() {
    server_.reply(Reply::answer("ready"));
    const auto r = vesk({"start"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  void append_messages(const std::vector<json>& messages) {
    std::string lines;
    for (const json& m : messages) lines += vesk::json::dump(m) + "\n";
    const fs::path conversation = session_dir() / "conversation.jsonl";
    test_support::write_file(conversation, test_support::read_file(conversation) + lines);
  }
  void settings(std::string_view text) { test_support::write_file(home_.path() / ".veskrc", text); }
  void answer_everything(std::string answer) {
    server_.set_fallback([answer](const testing::RecordedRequest& r) {
      if (is_summary_request(r)) return Reply::answer("Task focus: the earlier work");
      return Reply::answer(answer);
    });
  }
  size_t summary_request_count() const {
    size_t n = 0;
    for (const auto& r : server_.requests()) n += is_summary_request(r) ? 1 : 0;
    return n;
  }

  test_support::TempDir home_{"vesk-e2e-review home"};
  test_support::TempDir project_{"vesk-e2e-review project"};
  ScriptedServer server_;
};

std::vector<json> exchanges(int count, size_t size) {
  std::vector<json> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(
        session::user_prompt_message(fmt::format("task {} {}", i, std::string(size, 'p'))));
    out.push_back(
        session::assistant_message("", fmt::format("done {} {}", i, std::string(size, 'a')), {}));
  }
  return out;
}

// A summary of about 40,000 tokens, written when the window and the summary's output
// limit were large, in a session continued under a 40,000-token window: the summary
// request carries the old summary cut to fit, and the session goes on.
TEST_F(CompactionReviewTest, ASummaryLargerThanTheWindowNowIsSummarisedAgain) {
  start_session();
  append_messages(exchanges(4, 3000));
  const std::string summary =
      "Task focus: OLD-HEAD " + std::string(120000, 's') + " OLD-TAIL";
  json state{{"active_start", 2}, {"summary", summary}};
  test_support::write_file(session_dir() / "context-state.json", state.dump(2));
  test_support::write_file(session_dir() / "summary.txt", summary + "\n");
  settings(kSmallContext);
  answer_everything("continued");

  auto r = vesk({"--continue", "go on"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("continued"), std::string::npos) << r.out;
  std::vector<testing::RecordedRequest> summaries;
  for (auto& q : server_.requests()) {
    if (is_summary_request(q)) summaries.push_back(std::move(q));
  }
  ASSERT_EQ(summaries.size(), 1u);
  const std::string& sent = summaries[0].body;
  EXPECT_LT(sent.size(), size_t{40000} * 3) << "the summary request is over the window";
  // Both ends of the old summary reach the model.
  EXPECT_NE(sent.find("OLD-HEAD"), std::string::npos);
  EXPECT_NE(sent.find("OLD-TAIL"), std::string::npos);
  EXPECT_TRUE(test_support::read_file(session_dir() / "summary.txt")
                  .starts_with("Task focus: the earlier work"));

  auto again = vesk({"--continue", "and more"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("continued"), std::string::npos) << again.out;
}

// Two streamed calls of 9 MiB of arguments each under a 1,000-token response limit
// (bound 16 MiB): no model writes that much in one response, so the run fails with the
// bound named and nothing of either call is stored, as for one call over the bound.
TEST_F(CompactionReviewTest, SeveralStreamedCallsOverTheBoundTogetherAreRefused) {
  start_session();
  settings("[generation]\nmax_tokens = 1000\n");
  Reply reply = Reply::sse();
  const std::string chunk(size_t{1} << 20, 'x');
  for (int call = 0; call < 2; ++call) {
    reply.tool_call(call, fmt::format("call_many_{}", call), "Write",
                    fmt::format(R"({{"path":"many{}.txt","content":")", call));
    for (int i = 0; i < 9; ++i) reply.tool_call(call, "", "", chunk);
    reply.tool_call(call, "", "", R"("})");
  }
  reply.finish("tool_calls").done();
  server_.reply(std::move(reply));
  server_.set_fallback([](const testing::RecordedRequest&) { return Reply::answer("fine"); });

  auto r = vesk({"--continue", "write them"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("tool call arguments exceed the 16777216 byte limit"), std::string::npos)
      << r.err.substr(0, 2000);
  for (const char* file : {"many0.txt", "many1.txt"}) EXPECT_FALSE(fs::exists(project_.path() / file));
  for (const char* file : {"conversation.jsonl", "events.jsonl"}) {
    const std::string text = test_support::read_file(session_dir() / file);
    EXPECT_EQ(text.find("call_many_"), std::string::npos) << file;
    EXPECT_LT(text.size(), size_t{1} << 20) << file;
  }
  auto again = vesk({"--continue", "go on"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("fine"), std::string::npos) << again.out;
}

// A run killed while the summary request of its compaction is out leaves the session as
// it was: the next run compacts and answers.
TEST_F(CompactionReviewTest, AKillDuringTheSummaryRequestLeavesASessionThatContinues) {
  start_session();
  std::vector<json> history = exchanges(10, 5000);
  history.push_back(session::assistant_message(
      "", "", {session::tool_use_block("call_big", json{{"path", "big.txt"}}, "Read")}));
  session::ToolResult result;
  result.tool_use_id = "call_big";
  result.content = "BEGIN " + std::string(150000, 'r') + " END";
  history.push_back(session::build_tool_results_message(std::span(&result, 1)));
  for (json& m : exchanges(8, 5000)) history.push_back(std::move(m));
  append_messages(history);
  settings(kSmallContext);
  const std::string state_before = test_support::read_file(session_dir() / "context-state.json");
  const std::string conversation_before =
      test_support::read_file(session_dir() / "conversation.jsonl");

  // The summary request hangs until the program is killed.
  server_.set_fallback([](const testing::RecordedRequest& r) {
    if (is_summary_request(r)) return Reply::sse().hang();
    return Reply::answer("unexpected");
  });
  const size_t before = server_.request_count();
  test_support::ChildArgs args(argv({"--continue", "go on"}), env());
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const std::string cwd = project_.path().string();
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  ASSERT_EQ(posix_spawn(&pid, args.argv()[0], &actions, nullptr, args.argv(), args.envp()), 0);
  posix_spawn_file_actions_destroy(&actions);
  const bool reached = server_.wait_for_requests(before + 1, std::chrono::seconds(120));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(reached) << "the summary request never came";
  ASSERT_TRUE(is_summary_request(server_.request(before)));
  EXPECT_EQ(test_support::read_file(session_dir() / "context-state.json"), state_before);
  EXPECT_TRUE(test_support::read_file(session_dir() / "conversation.jsonl")
                  .starts_with(conversation_before));

  answer_everything("continued");
  auto r = vesk({"--continue", "go on"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("continued"), std::string::npos) << r.out;
  EXPECT_TRUE(test_support::read_file(session_dir() / "summary.txt")
                  .starts_with("Task focus: the earlier work"));
}

}  // namespace
}  // namespace vesk
