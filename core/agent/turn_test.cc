#include "core/agent/turn.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/agent/turn_services.h"
#include "core/llm/provider.h"
#include "core/session/messages.h"
#include "core/runtime/session_init.h"
#include "core/session/plan.h"
#include "tests/support/files.h"
#include "tests/support/jsonl_file.h"
#include "tests/support/recording_console.h"
#include "tests/support/scripted_session.h"
#include "tests/support/scripted_server.h"
#include "tests/support/stub_turn_services.h"
#include "tests/support/temp_dir.h"

namespace vesk::agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Reply;
using testing::ScriptedServer;

// The session's services with a tool batch that answers every call with a fixed text,
// and a compaction that can be told to report success.
class TestServices : public test_support::StubTurnServices {
 public:
  Status run_tool_batch(AgentContext& ctx, std::vector<llm::ToolCall> calls,
                        std::vector<std::string>&, ReliabilityBelief*) override {
    std::vector<session::ToolResult> results;
    for (const auto& c : calls) {
      ran.push_back(c.name);
      session::ToolResult result;
      result.tool_use_id = c.id;
      result.content = "hi\n";
      results.push_back(std::move(result));
    }
    return ctx.session->conversation.append_conversation_line(
        session::build_tool_results_message(results), false);
  }
  std::expected<bool, RequestError> compact_in_turn(AgentContext& ctx, std::string_view trigger,
                                                    session::MessageList&, RequestPrefix&) override {
    triggers.emplace_back(trigger);
    if (trigger == "overflow" && compact_on_overflow && !ctx.turn.compacted_this_turn) {
      ctx.turn.compacted_this_turn = true;
      return true;
    }
    return false;
  }

  std::vector<std::string> ran;
  std::vector<std::string> triggers;
  bool compact_on_overflow = false;
};

struct Notices : ui::UiSink {
  void on_notice(std::string_view m) override { notices.emplace_back(m); }
  void on_turn_stop(std::string_view r) override { stops.emplace_back(r); }
  std::vector<std::string> notices, stops;
};

class TurnLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = test_support::scripted_agent_config(server_.base_url());
    config_.llm_first_event_timeout = 2;
  }
  void TearDown() override {
    ctx_.reset();
    session_.reset();
  }

  void open() {
    auto o = test_support::scripted_session_options(config_, tmp_.path(), server_.chat_url(),
                                                    console_, sink_);
    auto r = runtime::init_session(std::move(o));
    ASSERT_TRUE(r) << r.error().full();
    session_ = r->context;
    ctx_ = derive_child_context(session_, llm::ResolvedModel{"test-model", "test-model", "test-model", {}});
  }

  std::vector<json> conversation() {
    return test_support::read_jsonl(session_->paths.conversation_path);
  }

  test_support::TempDir tmp_{"vesk-turn"};
  ScriptedServer server_;
  config::AgentConfig config_;
  std::shared_ptr<test_support::RecordingConsole> console_ =
      std::make_shared<test_support::RecordingConsole>();
  std::shared_ptr<Notices> sink_ = std::make_shared<Notices>();
  runtime::SessionContextRef session_;
  std::unique_ptr<AgentContext> ctx_;
  TestServices services_;
};

TEST_F(TurnLoopTest, ToolRoundTripThenAnswer) {
  server_.reply(Reply::sse()
                    .reasoning("let me run it")
                    .text("Running.")
                    .tool_call(0, "call_1", "Bash", R"({"command":"echo hi"})")
                    .finish("tool_calls")
                    .usage(100, 20)
                    .done());
  server_.reply(Reply::sse().text("done").finish("stop").usage(130, 5).done());
  open();
  auto r = run_turn_loop(*ctx_, "say hi", nullptr, services_);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->outcome.kind, TurnOutcome::Kind::Completed);
  EXPECT_EQ(services_.ran, (std::vector<std::string>{"Bash"}));
  EXPECT_EQ(ctx_->turn.answer_text, "Running.done");
  EXPECT_EQ(sink_->stops, (std::vector<std::string>{"stop"}));

  const auto lines = conversation();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], json::parse(R"({"content":"say hi","role":"user"})"));
  EXPECT_EQ(lines[1]["content"][0], json::parse(R"({"thinking":"let me run it","type":"thinking"})"));
  EXPECT_EQ(lines[1]["content"][2]["name"], "Bash");
  EXPECT_EQ(lines[1]["content"][2]["input"], json::parse(R"({"command":"echo hi"})"));
  EXPECT_EQ(lines[2]["content"][0]["tool_use_id"], "call_1");
  EXPECT_EQ(lines[3]["content"][1]["text"], "done");

  // The second request carries the whole exchange; the statistics count both requests.
  ASSERT_EQ(server_.request_count(), 2u);
  const json sent = server_.request(1).body_json()["messages"];
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0]["role"], "system");
  EXPECT_EQ(sent[2]["tool_calls"][0]["id"], "call_1");
  EXPECT_EQ(sent[3]["role"], "tool");
  const json stats = json::parse(test_support::read_file(session_->paths.stats_path));
  EXPECT_EQ(stats["agent_request_count"], 2);
  EXPECT_EQ(stats["current_turn_count"], 1);
}

// Some servers send complete tool calls with the finish reason "stop": the calls still
// run and the loop goes on, so the model sees their results.
TEST_F(TurnLoopTest, ToolCallsWithStopStillRunAndTheLoopGoesOn) {
  server_.reply(Reply::sse()
                    .tool_call(0, "c1", "Read", R"({"path":"a"})")
                    .tool_call(1, "c2", "Read", R"({"path":"b"})")
                    .finish("stop")
                    .done());
  server_.reply(Reply::sse().text("ok").finish("stop").done());
  open();
  auto r = run_turn_loop(*ctx_, "read", nullptr, services_);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(services_.ran.size(), 2u);
  EXPECT_EQ(server_.request_count(), 2u);
}

TEST_F(TurnLoopTest, StopReasonsAndLimits) {
  server_.reply(Reply::sse().text("cut").finish("length").done());
  open();
  auto r = run_turn_loop(*ctx_, "x", nullptr, services_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->outcome, (TurnOutcome{TurnOutcome::Kind::Stopped, "stop: length"}));
  EXPECT_EQ(r->outcome.status_word(), "failed");

  ctx_->config.max_turns = 1;
  server_.reply(Reply::sse().tool_call(0, "c1", "Glob", R"({"pattern":"*"})").finish("tool_calls").done());
  auto limited = run_turn_loop(*ctx_, "y", nullptr, services_);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->outcome.kind, TurnOutcome::Kind::MaxTurnsExceeded);
  EXPECT_EQ(limited->outcome.status_word(), "max_turns_exceeded");

  ctx_->config.max_turns = 5;
  server_.reply(Reply::sse().text("?").finish("weird").done());
  auto odd = run_turn_loop(*ctx_, "z", nullptr, services_);
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->outcome.kind, TurnOutcome::Kind::Completed);
  EXPECT_EQ(sink_->stops.back(), "weird");
}

TEST_F(TurnLoopTest, OverflowCompactsOnceAndRepeats) {
  services_.compact_on_overflow = true;
  server_.reply(Reply::error(400, R"({"error":{"message":"This model's maximum context length is 8192 tokens"}})"));
  server_.reply(Reply::sse().text("fits now").finish("stop").done());
  open();
  auto r = run_turn_loop(*ctx_, "big", nullptr, services_);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(ctx_->turn.answer_text, "fits now");
  EXPECT_EQ(services_.triggers, (std::vector<std::string>{"auto", "overflow"}));
  EXPECT_EQ(sink_->notices.back(), "Context overflow detected; compacted and retrying once.");

  // Without a compaction the overflow error ends the turn.
  services_.compact_on_overflow = false;
  server_.reply(Reply::error(400, "prompt is too long"));
  auto failed = run_turn_loop(*ctx_, "big again", nullptr, services_);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("prompt is too long"), std::string::npos);
}

TEST_F(TurnLoopTest, OverBudgetRequestIsRefusedBeforeSending) {
  config_.max_context = 100;
  config_.context_reserve_tokens = 50;
  config_.max_tokens = 60;
  open();
  auto r = run_turn_loop(*ctx_, std::string(2000, 'w'), nullptr, services_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find(
                "context remains over the request input budget after compaction: estimated "),
            std::string::npos);
  EXPECT_NE(r.error().message().find("limit 50"), std::string::npos);
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_EQ(services_.triggers, (std::vector<std::string>{"auto", "preflight"}));
}

TEST_F(TurnLoopTest, InterruptDuringARequestEndsTheTurnAsInterrupted) {
  auto gate = std::make_shared<testing::Gate>();
  server_.reply(Reply::sse().text("partial").wait_for(gate).finish("stop").done());
  open();
  std::thread raiser([&] {
    server_.wait_for_requests(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    session_->interrupt->store(true);
  });
  auto r = run_turn_loop(*ctx_, "go", nullptr, services_);
  raiser.join();
  gate->open();
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->outcome.kind, TurnOutcome::Kind::Interrupted);
  EXPECT_EQ(sink_->stops.back(), "interrupted");
  EXPECT_EQ(ctx_->turn.answer_text, "partial");
}

// The turn starts by finishing the plan journal: a confirm that never got its result is
// undone before the user's message is appended; an unreadable journal fails the turn.
TEST_F(TurnLoopTest, TurnStartReplaysThePlanJournal) {
  server_.reply(Reply::sse().text("done").finish("stop").usage(10, 1).done());
  open();
  session::PlanStore& plans = *session_->plans;
  session::PlanTransaction tx;
  tx.id = "1-2-3";
  tx.prior_draft = "P";
  tx.plan_content = "P";
  ASSERT_TRUE(session::journal_plan_transaction(plans, *base::real_file_ops(), tx));
  test_support::write_file(plans.plan_path, "P");  // the draft was renamed over plan.md

  auto r = run_turn_loop(*ctx_, "go", nullptr, services_);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_FALSE(std::filesystem::exists(plans.plan_path));
  EXPECT_EQ(test_support::read_file(plans.draft_path), "P");
  EXPECT_TRUE(session::load_plan_journal(plans, *base::real_file_ops())->transactions.empty());

  test_support::write_file(plans.journal_path, R"({"version":2,"transactions":[]})");
  const size_t before = conversation().size();
  r = run_turn_loop(*ctx_, "again", nullptr, services_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("unsupported plan transaction journal version 2"));
  EXPECT_EQ(conversation().size(), before);
}

TEST(RequestInputBudget, Arithmetic) {
  config::AgentConfig c;
  c.max_context = 0;
  EXPECT_FALSE(request_input_budget(c));
  c.max_context = 1000;
  c.context_reserve_tokens = 0;  // counts as 1
  c.max_tokens = 500;
  EXPECT_EQ(request_input_budget(c), 999u);
  c.context_reserve_tokens = 2000;
  c.max_tokens = 1500;
  EXPECT_EQ(request_input_budget(c), 0u);
}

}  // namespace
}  // namespace vesk::agent
