// Runs the built program against a scripted model server for sessions pushed over their
// context budget: one made under a larger context and continued under a smaller one,
// one turn whose own tool results are over the budget, a batch of results or a prompt
// that alone would fill it, and a long session written without compaction all
// continue; an instruction file that alone fills it is named; a kept tail takes at most
// half of it; and a response whose tool call streams more argument bytes than any model
// could write fails without storing the call.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/session/messages.h"
#include "tests/support/compaction_runs.h"
#include "tests/support/files.h"
#include "tests/support/jsonl_file.h"
#include "tests/support/run_program.h"
#include "tests/support/scripted_server.h"

namespace vesk {
namespace {

using nlohmann::json;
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

// One turn reads three files of 75 KB under the 40,000-token window after a long
// history: each result is kept within a quarter of the budget, and the request the
// results push over the budget compacts, cutting inside the turn, so the turn ends and
// the session continues.
TEST_F(CompactionBudgetTest, ATurnWhoseOwnResultsAreOverTheBudgetLeavesASessionThatContinues) {
  start_session();
  append_messages(exchanges(6, 5000));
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
  EXPECT_GE(summary_requests().size(), 1u);
  for (const auto& r : server_.requests()) EXPECT_LT(r.body.size(), size_t{40000} * 3);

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

// Four files of 42 KB read in one response under the 40,000-token window: the batch's
// results share a quarter of the budget, each cut to its head and tail with the whole
// output kept as an artifact, so the turn goes on; the compaction the batch brings about
// keeps the user's request.
TEST_F(CompactionBudgetTest, ABatchOfResultsOverTheBudgetSharesItAndTheTurnGoesOn) {
  start_session();
  append_messages(exchanges(8, 5000));
  for (int i = 1; i <= 4; ++i) {
    std::string lines;
    for (int n = 0; n < 700; ++n) lines += fmt::format("file {} line {:04} {}\n", i, n, std::string(40, 'x'));
    test_support::write_file(project_.path() / fmt::format("f{}.txt", i), lines);
  }
  settings(kSmallContext);
  auto agent_requests = std::make_shared<std::atomic<int>>(0);
  server_.set_fallback([agent_requests](const testing::RecordedRequest& r) {
    if (is_summary_request(r)) return Reply::answer("Task focus: reading the files");
    if (++*agent_requests > 1) return Reply::answer("all read");
    Reply reply = Reply::sse();
    for (int i = 1; i <= 4; ++i) {
      reply.tool_call(i - 1, fmt::format("call_{}", i), "Read",
                      fmt::format(R"({{"path":"f{}.txt"}})", i));
    }
    return reply.finish("tool_calls").done();
  });
  const auto turn = vesk({"--continue", "read the four files"});
  ASSERT_EQ(turn.status, 0) << turn.err;
  EXPECT_NE(turn.out.find("all read"), std::string::npos) << turn.out;

  // The stored batch: every result names the artifact that holds it whole.
  const auto conversation = test_support::read_jsonl(session_dir() / "conversation.jsonl");
  const json* batch = nullptr;
  for (const json& m : conversation) {
    if (m["role"] == "user" && m["content"].is_array()) batch = &m;
  }
  ASSERT_NE(batch, nullptr);
  ASSERT_EQ((*batch)["content"].size(), 4u);
  size_t stored = 0;
  for (int i = 1; i <= 4; ++i) {
    const std::string content = (*batch)["content"][i - 1]["content"];
    stored += content.size();
    EXPECT_NE(content.find(fmt::format("file {} line 0000", i)), std::string::npos);
    const size_t ref = content.find("artifact://");
    ASSERT_NE(ref, std::string::npos) << content.substr(0, 300);
    const std::string id = content.substr(ref + 11, content.find(']', ref) - ref - 11);
    const std::string whole = test_support::read_file(session_dir() / "artifacts" / (id + ".txt"));
    EXPECT_NE(whole.find(fmt::format("file {} line 0699", i)), std::string::npos) << id;
  }
  EXPECT_LE(stored, size_t{38000} * 3 / 4 + 4 * 200);
  // Each request of the turn fit the window.
  for (const auto& r : server_.requests()) EXPECT_LT(r.body.size(), size_t{40000} * 3);
}

// A session that stored such a batch whole (four results of 42 KB after the user's
// request) continues: the summary request carries the user's request and the head of
// every result, the results cut to share the budget, not the request dropped for them.
TEST_F(CompactionBudgetTest, TheSummaryOfAnOversizedBatchKeepsTheUsersRequest) {
  start_session();
  std::vector<json> history = exchanges(2, 3000);
  history.push_back(session::user_prompt_message("PROMPT-MARK read the four files"));
  std::vector<json> uses;
  std::vector<session::ToolResult> results;
  for (int i = 1; i <= 4; ++i) {
    uses.push_back(session::tool_use_block(fmt::format("call_{}", i),
                                           json{{"path", fmt::format("f{}.txt", i)}}, "Read"));
    session::ToolResult r;
    r.tool_use_id = fmt::format("call_{}", i);
    r.content = fmt::format("RESULT-{}-HEAD {} RESULT-{}-TAIL", i, std::string(42000, 'r'), i);
    results.push_back(std::move(r));
  }
  history.push_back(session::assistant_message("", "", std::move(uses)));
  history.push_back(session::build_tool_results_message(results));
  append_messages(history);
  settings(kSmallContext);

  const std::string sent = continue_after_one_summary();
  EXPECT_NE(sent.find("PROMPT-MARK"), std::string::npos);
  for (int i = 1; i <= 4; ++i) {
    EXPECT_NE(sent.find(fmt::format("RESULT-{}-HEAD", i)), std::string::npos) << i;
  }
  EXPECT_NE(sent.find("artifact://"), std::string::npos);
  EXPECT_LT(sent.size(), size_t{40000} * 3);
}

// A prompt of 300 KB under the 40,000-token window goes in as its head and tail, the
// whole prompt kept as an artifact that the request names, and the turn is answered.
TEST_F(CompactionBudgetTest, AnOversizedPromptGoesInShortened) {
  start_session();
  settings(kSmallContext);
  answer_everything("read it");
  const std::string prompt = "PROMPT-HEAD " + std::string(300000, 'q') + " PROMPT-TAIL";
  const auto r = test_support::run_program(argv({"--continue"}), env(), prompt, project_.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("read it"), std::string::npos) << r.out;
  const std::string sent = server_.requests().back().body;
  EXPECT_LT(sent.size(), size_t{40000} * 3);
  EXPECT_NE(sent.find("PROMPT-HEAD"), std::string::npos);
  EXPECT_NE(sent.find("PROMPT-TAIL"), std::string::npos);
  const size_t ref = sent.find("artifact://");
  ASSERT_NE(ref, std::string::npos);
  const std::string id = sent.substr(ref + 11, sent.find(']', ref) - ref - 11);
  EXPECT_EQ(test_support::read_file(session_dir() / "artifacts" / (id + ".txt")), prompt);
}

// An AGENTS.md that alone fills the window can never be sent: the run names the file
// and sends nothing, instead of asking to continue the session. The user's own short
// instruction file, read first, is not the one named.
TEST_F(CompactionBudgetTest, AnInstructionFileOverTheWindowIsNamed) {
  start_session();
  settings(kSmallContext);
  test_support::write_file(home_.path() / ".vesk" / "AGENTS.md", "Answer briefly.\n");
  const std::string rule = "Always explain every change in full detail before making it.\n";
  std::string agents;
  while (agents.size() < 200000) agents += rule;
  test_support::write_file(project_.path() / "AGENTS.md", agents);
  const size_t before = server_.request_count();
  const auto r = vesk({"--continue", "go on"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(fmt::format("instruction file {} alone exceeds the request input budget",
                                   (project_.path() / "AGENTS.md").string())),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("continue the session"), std::string::npos) << r.err;
  EXPECT_EQ(server_.request_count(), before);
}

// With a tail setting close to the budget, the kept tail still takes at most half of the
// request input budget: the request after the compaction leaves room for the turn.
TEST_F(CompactionBudgetTest, TheKeptTailTakesAtMostHalfTheBudget) {
  start_session();
  const size_t prefix_bytes = server_.request(0).body.size();  // system prompt and tools
  append_messages(exchanges(20, 5000));
  settings(
      "[context]\nmax_context = \"40000\"\ncontext_reserve_tokens = 2000\n"
      "context_compact_tail_tokens = 34000\ncontext_compact_max_output_tokens = 4000\n");
  continue_after_one_summary();
  const auto requests = server_.requests();
  ASSERT_FALSE(is_summary_request(requests.back()));
  // Half of the 38,000-token budget, and the checkpoint with the new prompt beside it.
  EXPECT_LT(requests.back().body.size(), prefix_bytes + 19000 * 3 + 2000);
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
