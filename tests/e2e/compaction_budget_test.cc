// Runs the built program against a scripted model server for sessions pushed over their
// context budget: one made under a larger context and continued under a smaller one,
// one turn whose own tool results are over the budget, and a long session written
// without compaction all continue; and a response whose tool call streams more argument
// bytes than any model could write fails without storing the call.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/compaction_runs.h"
#include "tests/support/files.h"
#include "tests/support/run_program.h"
#include "tests/support/scripted_server.h"

namespace vesk {
namespace {

using test_support::is_summary_request;
using testing::Reply;

constexpr std::string_view kSmallContext = test_support::kSmallContextSettings;
using test_support::exchanges;

class CompactionBudgetTest : public test_support::CompactionSessionTest {};

// A session of about 100,000 tokens, among them one tool result of 50,000, continued
// after the window was lowered to 40,000: the compaction keeps a tail that fits, sends
// the oversized result as its head and tail with the whole text as an artifact, leaves
// out the oldest messages that do not fit the summary request and says so in the
// summary; the turn and the next one run.
TEST_F(CompactionBudgetTest, ASessionContinuesAfterItsWindowWasLowered) {
  start_session();
  const std::string whole_result = "BEGIN " + std::string(150000, 'r') + " END";
  append_messages(test_support::history_with_result(whole_result));
  settings(kSmallContext);

  const std::string sent = continue_after_one_summary();
  EXPECT_LT(sent.size(), size_t{40000} * 3) << "the summary request is over the window";
  EXPECT_EQ(sent.find(std::string(150000, 'r')), std::string::npos);
  const size_t ref = sent.find("artifact://");
  ASSERT_NE(ref, std::string::npos);
  // The artifact holds the whole result.
  const std::string id = sent.substr(ref + 11, sent.find(']', ref) - ref - 11);
  EXPECT_EQ(test_support::read_file(session_dir() / "artifacts" / (id + ".txt")), whole_result);
  const std::string summary = test_support::read_file(session_dir() / "summary.txt");
  EXPECT_TRUE(summary.starts_with("Task focus: the earlier work")) << summary;
  EXPECT_NE(summary.find("older message(s) did not fit the summary input budget"),
            std::string::npos)
      << summary;

  auto again = vesk({"--continue", "and more"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("continued"), std::string::npos) << again.out;
}

// One turn reads three files of 75 KB under the 40,000-token window: each request over
// the budget compacts, cutting inside the turn, so the turn ends and the session
// continues.
TEST_F(CompactionBudgetTest, ATurnWhoseOwnResultsAreOverTheBudgetLeavesASessionThatContinues) {
  start_session();
  for (int i = 1; i <= 3; ++i) {
    std::string lines;
    for (int n = 0; n < 1250; ++n)
      lines += fmt::format("file {} line {:04} {}\n", i, n, std::string(40, 'x'));
    test_support::write_file(project_.path() / fmt::format("f{}.txt", i), lines);
  }
  settings(kSmallContext);
  auto agent_requests = std::make_shared<std::atomic<int>>(0);
  server_.set_fallback([agent_requests](const testing::RecordedRequest& r) {
    if (is_summary_request(r)) return Reply::answer("Task focus: reading the files");
    const int n = ++*agent_requests;
    if (n > 3) return Reply::answer("all read");
    return Reply::sse()
        .tool_call(0, fmt::format("call_{}", n), "Read", fmt::format(R"({{"path":"f{}.txt"}})", n))
        .finish("tool_calls")
        .done();
  });
  const auto turn = vesk({"--continue", "read the three files"});
  EXPECT_EQ(turn.status, 0) << turn.err;
  EXPECT_NE(turn.out.find("all read"), std::string::npos) << turn.out;
  EXPECT_GE(summary_requests().size(), 2u);

  auto r = vesk({"--continue", "what did they hold?"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("all read"), std::string::npos) << r.out;
}

// 50,000 messages written without compaction, far over a 100,000-token window: the
// summary request holds what fits and the summary says what was left out.
TEST_F(CompactionBudgetTest, AFiftyThousandMessageSessionContinues) {
  start_session();
  append_messages(exchanges(25000, 20));
  settings(
      "[context]\nmax_context = \"100000\"\ncontext_reserve_tokens = "
      "2000\ncontext_compact_tail_tokens = 50000\n");
  answer_everything("continued");

  auto r = vesk({"--continue", "go on"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("continued"), std::string::npos) << r.out;
  ASSERT_EQ(summary_requests().size(), 1u);
  EXPECT_LT(summary_requests()[0].body.size(), size_t{100000} * 3);
  const std::string summary = test_support::read_file(session_dir() / "summary.txt");
  EXPECT_NE(summary.find("older message(s) did not fit the summary input budget"),
            std::string::npos)
      << summary;
  const auto compacts = events_of("compact");
  ASSERT_EQ(compacts.size(), 1u);
  EXPECT_EQ(compacts[0]["trigger"], "auto");
}

// A streamed call of 17 MiB of arguments under a 1,000-token response limit (bound
// 16 MiB): the run fails with the bound named and neither session file holds any of the
// call; the session continues.
TEST_F(CompactionBudgetTest, AnOversizedStreamedToolCallIsRefusedAndNotStored) {
  start_session();
  Reply reply = Reply::sse();
  const std::string chunk(size_t{1} << 20, 'x');
  reply.tool_call(0, "call_huge", "Write", R"({"path":"huge.txt","content":")");
  for (int i = 0; i < 17; ++i) reply.tool_call(0, "", "", chunk);
  reply.tool_call(0, "", "", R"("})").finish("tool_calls").done();
  expect_calls_refused(std::move(reply), "call_huge", {"huge.txt"});
}

}  // namespace
}  // namespace vesk
