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

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/send_signal.h"
#include "tests/support/compaction_runs.h"
#include "tests/support/files.h"
#include "tests/support/run_program.h"
#include "tests/support/scripted_server.h"

namespace vesk {
namespace {

using nlohmann::json;
using test_support::exchanges;
using test_support::is_summary_request;
using testing::Reply;

class CompactionReviewTest : public test_support::CompactionSessionTest {};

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
  settings(test_support::kSmallContextSettings);

  const std::string sent = continue_after_one_summary();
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
  Reply reply = Reply::sse();
  const std::string chunk(size_t{1} << 20, 'x');
  for (int call = 0; call < 2; ++call) {
    reply.tool_call(call, fmt::format("call_many_{}", call), "Write",
                    fmt::format(R"({{"path":"many{}.txt","content":")", call));
    for (int i = 0; i < 9; ++i) reply.tool_call(call, "", "", chunk);
    reply.tool_call(call, "", "", R"("})");
  }
  reply.finish("tool_calls").done();
  expect_calls_refused(std::move(reply), "call_many_", {"many0.txt", "many1.txt"});
}

// A run killed while the summary request of its compaction is out leaves the session as
// it was: the next run compacts and answers.
TEST_F(CompactionReviewTest, AKillDuringTheSummaryRequestLeavesASessionThatContinues) {
  start_session();
  append_messages(test_support::history_with_result("BEGIN " + std::string(150000, 'r') + " END"));
  settings(test_support::kSmallContextSettings);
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
  ASSERT_EQ(posix_spawn(&pid, args.argv()[0], &actions, test_support::SpawnAttributes().get(),
                        args.argv(), args.envp()),
            0);
  posix_spawn_file_actions_destroy(&actions);
  const bool reached = server_.wait_for_requests(before + 1, std::chrono::seconds(120));
  base::send_signal(pid, SIGKILL);
  test_support::wait_for_child(pid, "the program");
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
