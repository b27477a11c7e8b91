#include "core/agent/turn.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/agent/input_budget.h"
#include "core/agent/turn_services.h"
#include "core/agent/window_retry.h"
#include "core/base/token_estimate.h"
#include "core/llm/estimate.h"
#include "core/llm/provider.h"
#include "core/session/conversation_store.h"
#include "core/session/event_log.h"
#include "core/session/messages.h"
#include "core/session/todo.h"
#include "core/runtime/session_init.h"
#include "core/sandbox/sandbox_check.h"
#include "core/session/plan.h"
#include "core/session/server_window.h"
#include "core/session/stats.h"
#include "tests/support/files.h"
#include "tests/support/forwarding_file_ops.h"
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
    if (interrupt_in_batch) ctx.session->interrupt->store(true);
    if (ask_the_launcher) (void)ctx.session->launcher_check->after_command();
    if (++batches == throw_at_batch) throw std::runtime_error("batch failed");
    return ctx.session->conversation.append_conversation_line(
        session::build_tool_results_message(results), false);
  }
  // An overflow compaction keeps only the last message of the working list.
  std::expected<bool, RequestError> compact_in_turn(AgentContext& ctx, std::string_view trigger,
                                                    session::MessageList& messages,
                                                    RequestPrefix&, const PendingRequest&) override {
    triggers.emplace_back(trigger);
    if (trigger == "overflow" && compact_on_overflow && !ctx.turn.compacted_this_turn) {
      ctx.turn.compacted_this_turn = true;
      messages.erase(messages.begin(), messages.end() - 1);
      return true;
    }
    return false;
  }

  void reached(AgentContext& ctx, Read point) override {
    if (interrupt_at && *interrupt_at == point) ctx.session->interrupt->store(true);
  }

  std::vector<std::string> ran;
  std::vector<std::string> triggers;
  std::optional<Read> interrupt_at;  // where the turn's read raises the interrupt
  bool compact_on_overflow = false;
  bool interrupt_in_batch = false;
  bool ask_the_launcher = false;  // each batch asks for the check of its calls
  int throw_at_batch = 0;  // the batch (counted from 1) that throws; 0: none
  int batches = 0;
};

struct Notices : ui::UiSink {
  void on_notice(std::string_view m) override { notices.emplace_back(m); }
  void on_turn_stop(std::string_view r) override { stops.emplace_back(r); }
  void on_text(std::string_view) override {
    if (on_first_text) std::exchange(on_first_text, nullptr)();
  }
  std::vector<std::string> notices, stops;
  std::function<void()> on_first_text;  // called (once) from the turn at its first text
};

class TurnLoopTest : public ::testing::Test {
 protected:
  // The launcher's end of the check's socket `fd`: counts the requests in `asked`, and
  // answers each at once (with no lines) when it `answers`, until the socket is shut.
  static std::thread launcher_end(int fd, bool answers, std::vector<uint32_t>& asked) {
    return std::thread([fd, answers, &asked] {
      for (;;) {
        uint32_t number = 0;
        if (::recv(fd, &number, sizeof number, 0) != static_cast<ssize_t>(sizeof number)) return;
        asked.push_back(number);
        char answer[5] = {};
        std::memcpy(answer, &number, sizeof number);
        if (answers) (void)::send(fd, answer, sizeof answer, MSG_NOSIGNAL);
      }
    });
  }

  void SetUp() override {
    config_ = test_support::scripted_agent_config(server_.base_url());
    config_.llm_first_event_timeout = 2;
  }
  void TearDown() override {
    ctx_.reset();
    session_.reset();
  }

  // A session in the test's directory, or in its subdirectory `sub` (a session of its
  // own).
  void open(const std::string& sub = "") {
    const std::filesystem::path dir = sub.empty() ? tmp_.path() : tmp_.path() / sub;
    std::filesystem::create_directories(dir);
    auto o = test_support::scripted_session_options(config_, dir, server_.chat_url(), console_,
                                                    sink_);
    auto r = runtime::init_session(std::move(o));
    ASSERT_TRUE(r) << r.error().full();
    session_ = r->context;
    ctx_ = derive_child_context(session_, llm::ResolvedModel{"test-model", "test-model", "test-model", {}});
  }

  std::vector<json> conversation() {
    return test_support::read_jsonl(session_->paths.conversation_path);
  }

  // The estimate of the session's system prompt and tool definitions alone.
  uint64_t prefix_tokens() {
    auto prefix = services_.build_request_prefix(*ctx_);
    EXPECT_TRUE(prefix);
    if (!prefix) return 0;
    auto tokens = llm::estimate_request_tokens(session::MessageList{}, prefix->system_prompt,
                                               prefix->tools);
    EXPECT_TRUE(tokens);
    return tokens.value_or(0);
  }

  // A turn that ended over the request input budget `limit`: the plain measure, with no
  // advice (continuing the session cannot do better).
  static void expect_over_budget(const Result<TurnResult>& r, uint64_t limit) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(
        "context remains over the request input budget after compaction: estimated "))
        << r.error().message();
    EXPECT_TRUE(r.error().message().ends_with(fmt::format(" tokens, limit {}", limit)))
        << r.error().message();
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

TEST_F(TurnLoopTest, AnExceptionLeavingTheTurnStillMakesItsStatisticsDurable) {
  // The first round trip publishes its statistics unsynced; the second one's request is
  // recorded and then its batch throws: the turn's end still writes and syncs them.
  for (int i = 0; i < 2; ++i) {
    server_.reply(Reply::sse()
                      .tool_call(0, fmt::format("call_{}", i), "Bash", R"({"command":"echo hi"})")
                      .finish("tool_calls")
                      .usage(100, 20)
                      .done());
  }
  open();
  services_.throw_at_batch = 2;
  EXPECT_THROW((void)run_turn_loop(*ctx_, "say hi", nullptr, services_), std::runtime_error);
  const json stats = json::parse(test_support::read_file(session_->paths.stats_path));
  EXPECT_EQ(stats["current_turn_count"], 1);
  EXPECT_EQ(stats["agent_request_count"], 2);
  EXPECT_FALSE(session_->stats->dirty());
}

// A turn of quick round trips publishes its statistics at most every so often, but the
// first round trip's are on disk while the turn still runs: a kill then loses little.
TEST_F(TurnLoopTest, TheFirstRoundTripsStatisticsArePublishedWhileTheTurnRuns) {
  auto go = std::make_shared<testing::Gate>();
  server_.reply(Reply::sse()
                    .tool_call(0, "call_0", "Bash", R"({"command":"echo hi"})")
                    .finish("tool_calls")
                    .usage(100, 20)
                    .done());
  server_.reply(Reply::sse().wait_for(go).text("done").finish("stop").usage(100, 20).done());
  open();
  std::thread turn([&] { EXPECT_TRUE(run_turn_loop(*ctx_, "say hi", nullptr, services_)); });
  // The turn is let go and joined before any assertion can leave the test.
  const bool second_sent = server_.wait_for_requests(2, std::chrono::seconds(30));
  const std::string during_text =
      second_sent ? test_support::read_file(session_->paths.stats_path) : std::string();
  go->open();
  turn.join();
  ASSERT_TRUE(second_sent);
  const json during = json::parse(during_text);
  EXPECT_EQ(during["agent_request_count"], 1);
  const json after = json::parse(test_support::read_file(session_->paths.stats_path));
  EXPECT_EQ(after["agent_request_count"], 2);
}

// Calls run, and the loop goes on so the model sees their results, whatever finish
// reason came with them (some servers send "stop"); a call written as text turns an
// "end_turn" into a tool use as well.
TEST_F(TurnLoopTest, CallsRunWhateverTheFinishReason) {
  struct Case {
    Reply reply;
    std::vector<std::string> ran;
  };
  const Case cases[] = {
      {Reply::sse()
           .tool_call(0, "c1", "Read", R"({"path":"a"})")
           .tool_call(1, "c2", "Glob", R"({"pattern":"b"})")
           .finish("stop")
           .done(),
       {"Read", "Glob"}},
      {Reply::sse().tool_call(0, "c1", "Read", R"({"path":"a"})").finish("weird").done(), {"Read"}},
      {Reply::sse()
           .text(R"(<tool_call>{"name":"Glob","arguments":{"pattern":"*.h"}}</tool_call>)")
           .finish("end_turn")
           .done(),
       {"Glob"}},
  };
  open();
  for (const Case& c : cases) {
    services_.ran.clear();
    const size_t before = server_.request_count();
    server_.reply(c.reply);
    server_.reply(Reply::sse().text("ok").finish("stop").done());
    auto r = run_turn_loop(*ctx_, "work", nullptr, services_);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->outcome.kind, TurnOutcome::Kind::Completed);
    EXPECT_EQ(services_.ran, c.ran);
    EXPECT_EQ(server_.request_count(), before + 2);
  }
}

// An answer with calls is stored with the record that they run, and they run though the
// disk refuses the statistics published before them: the turn ends with that failure
// after them. An answer the disk refuses runs no call, and the error says so.
TEST_F(TurnLoopTest, AnAnswerIsStoredWithTheRecordThatItsCallsRunAndTheyRun) {
  // Refuses every write after the first `allowed`.
  struct FullAfter final : test_support::ForwardingFileOps {
    explicit FullAfter(int allowed) : allowed(allowed) {}
    Status write_all(int fd, std::string_view data) override {
      if (allowed-- > 0) return ForwardingFileOps::write_all(fd, data);
      return fail(Error::from_errno("failed to write", ENOSPC));
    }
    int allowed;
  };
  const auto calls = [] {
    return Reply::sse()
        .tool_call(0, "c1", "Bash", R"({"command":"echo hi"})")
        .tool_call(1, "c2", "Read", R"({"path":"a"})")
        .finish("tool_calls")
        .done();
  };
  open();
  session_->stats = std::make_shared<session::StatsStore>(
      session::Stats{}, session_->paths.stats_path, std::make_shared<FullAfter>(0), nullptr);
  server_.reply(calls());
  auto r = run_turn_loop(*ctx_, "work", nullptr, services_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().full().find("No space left on device"), std::string::npos) << r.error().full();
  EXPECT_EQ(services_.ran, (std::vector<std::string>{"Bash", "Read"}));
  std::vector<json> lines = conversation();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1]["_vesk"], (json{{"tool_calls_run", true}}));
  EXPECT_EQ(lines[2]["content"][0]["tool_use_id"], "c1");

  services_.ran.clear();
  session_->conversation = session::ConversationStore(session_->paths.conversation_path.string(), {},
                                                      std::make_shared<FullAfter>(1));
  server_.reply(calls());
  r = run_turn_loop(*ctx_, "more", nullptr, services_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().ends_with(
      ": No space left on device; the answer's 2 tool calls were not run"))
      << r.error().message();
  EXPECT_EQ(r.error().os_error(), ENOSPC);
  EXPECT_TRUE(services_.ran.empty());
  lines = conversation();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3]["content"], "more");
}

// How the model's stop reason ends a turn: the outcome, the text given to on_turn_stop,
// and whether the loop asked again.
TEST_F(TurnLoopTest, StopReasonsEndTheTurn) {
  struct Case {
    std::string finish;
    TurnOutcome outcome;
  };
  const Case cases[] = {
      {"length", {TurnOutcome::Kind::Stopped, "stop: length"}},
      {"max_tokens", {TurnOutcome::Kind::Stopped, "stop: max_tokens"}},
      {"error", {TurnOutcome::Kind::Stopped, "stop: error"}},
      {"weird", {TurnOutcome::Kind::Completed, ""}},
      {"", {TurnOutcome::Kind::Completed, ""}},
      {"end_turn", {TurnOutcome::Kind::Completed, ""}},
      // Announces tools but carries none: nothing to run, the turn is over.
      {"tool_calls", {TurnOutcome::Kind::Completed, ""}},
  };
  open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.finish);
    const size_t before = server_.request_count();
    server_.reply(Reply::sse().text("text").finish(c.finish).done());
    auto r = run_turn_loop(*ctx_, "x", nullptr, services_);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->outcome, c.outcome);
    EXPECT_EQ(sink_->stops.back(), c.finish);
    EXPECT_EQ(server_.request_count(), before + 1);
    EXPECT_TRUE(services_.ran.empty());
  }
  EXPECT_EQ((TurnOutcome{TurnOutcome::Kind::Stopped, "stop: length"}).status_word(), "failed");
}

TEST_F(TurnLoopTest, TurnLimits) {
  open();
  ctx_->config.max_turns = 1;
  server_.reply(Reply::sse().tool_call(0, "c1", "Glob", R"({"pattern":"*"})").finish("tool_calls").done());
  auto limited = run_turn_loop(*ctx_, "y", nullptr, services_);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->outcome.kind, TurnOutcome::Kind::MaxTurnsExceeded);
  EXPECT_EQ(limited->outcome.status_word(), "max_turns_exceeded");

  EXPECT_EQ(server_.request_count(), 1u);

  // With the limit reached the todo-final reminder is appended and left unanswered.
  session_->todos->snapshot.items.push_back({"1", "work", session::TodoStatus::InProgress});
  server_.reply(Reply::sse().text("done").finish("stop").done());
  auto reminded = run_turn_loop(*ctx_, "z", nullptr, services_);
  ASSERT_TRUE(reminded);
  EXPECT_EQ(reminded->outcome.kind, TurnOutcome::Kind::Completed);
  EXPECT_EQ(server_.request_count(), 2u);
  EXPECT_TRUE(conversation().back()["content"].get<std::string>().starts_with(
      "<todo-final-reminder>"));
}

// With items in progress the first "stop" of a turn gets the todo-final reminder, once:
// the second "stop" finishes the turn.
TEST_F(TurnLoopTest, TodoFinalReminderOncePerTurn) {
  open();
  session_->todos->snapshot.items.push_back({"1", "work", session::TodoStatus::InProgress});
  server_.reply(Reply::sse().text("done").finish("stop").done());
  server_.reply(Reply::sse().text("still done").finish("stop").done());
  auto r = run_turn_loop(*ctx_, "finish it", nullptr, services_);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->outcome.kind, TurnOutcome::Kind::Completed);
  EXPECT_EQ(server_.request_count(), 2u);
  size_t reminders = 0;
  for (const json& m : conversation()) {
    if (m["content"].is_string() &&
        m["content"].get<std::string>() ==
            "<todo-final-reminder>Todo items remain in_progress. Before finishing, call "
            "TodoAdvance to complete verified work or pause work that is no longer active. If "
            "the work is blocked and should remain active, state that explicitly."
            "</todo-final-reminder>") {
      ++reminders;
    }
  }
  EXPECT_EQ(reminders, 1u);
  EXPECT_EQ(sink_->stops, std::vector<std::string>{"stop"});
}

// An interrupt raised while the batch runs ends the turn once the batch is done,
// before any further request.
TEST_F(TurnLoopTest, InterruptDuringABatchEndsTheTurnBeforeTheNextRequest) {
  services_.interrupt_in_batch = true;
  server_.reply(Reply::sse().tool_call(0, "c1", "Glob", R"({"pattern":"*"})").finish("tool_calls").done());
  server_.reply(Reply::sse().text("never asked").finish("stop").done());
  open();
  auto r = run_turn_loop(*ctx_, "go", nullptr, services_);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->outcome.kind, TurnOutcome::Kind::Interrupted);
  EXPECT_EQ(services_.ran, std::vector<std::string>{"Glob"});
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(sink_->stops, std::vector<std::string>{"interrupted"});
}

// Inside the sandbox the launcher checks what the turn left for git on the host when the
// model's answer ends; a call whose check cannot be had stops the turn after its batch
// (the launcher's end here answers every request it gets, or none).
TEST_F(TurnLoopTest, TheLaunchersCheckEndsTheAnswerAndAnUncheckedCallStopsTheTurn) {
  struct Case {
    std::string name;
    bool answers;
    TurnOutcome::Kind kind;
    size_t requests;  // to the model, so far
  } cases[] = {{"answered", true, TurnOutcome::Kind::Completed, 2},
               {"not answered", false, TurnOutcome::Kind::Stopped, 3}};
  for (int i = 0; i < 2; ++i) {
    server_.reply(Reply::sse()
                      .tool_call(0, fmt::format("c{}", i), "Bash", R"({"command":"true"})")
                      .finish("tool_calls")
                      .done());
    server_.reply(Reply::sse().text("done").finish("stop").done());
  }
  open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    // The program's end; a bound a launcher that answers never comes near.
    session_->launcher_check = std::make_shared<sandbox::LauncherCheck>(
        ends[0], c.answers ? std::chrono::milliseconds(30000) : std::chrono::milliseconds(200));
    services_.ask_the_launcher = true;
    std::vector<uint32_t> asked;
    std::thread launcher = launcher_end(ends[1], c.answers, asked);
    auto r = run_turn_loop(*ctx_, "go", nullptr, services_);
    ::shutdown(ends[1], SHUT_RDWR);
    launcher.join();
    ::close(ends[1]);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->outcome.kind, c.kind);
    EXPECT_EQ(server_.request_count(), c.requests);
    // The batch's, then the one at the end of the answer.
    EXPECT_EQ(asked, (std::vector<uint32_t>{1, 2}));
    if (!c.answers) {
      EXPECT_TRUE(r->outcome.message.starts_with("stopped: what a call left for git on the host was "
                                                "not checked"))
          << r->outcome.message;
      ASSERT_EQ(r->notices.size(), 1u);
      EXPECT_TRUE(r->notices[0].starts_with("what the run left for git on the host was not "
                                            "checked at the end of the answer: the launcher did "
                                            "not answer"))
          << r->notices[0];
    }
    session_->launcher_check.reset();
  }
}

// A turn that fails (the model's request refused after a batch) ends its answer too: the
// launcher is asked after the batch and again at the end.
TEST_F(TurnLoopTest, AFailedTurnIsCheckedAtItsEndToo) {
  server_.reply(Reply::sse()
                    .tool_call(0, "c1", "Bash", R"({"command":"true"})")
                    .finish("tool_calls")
                    .done());
  server_.reply(Reply::error(400, "bad request"));
  open();
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
  session_->launcher_check =
      std::make_shared<sandbox::LauncherCheck>(ends[0], std::chrono::milliseconds(30000));
  services_.ask_the_launcher = true;
  std::vector<uint32_t> asked;
  std::thread launcher = launcher_end(ends[1], true, asked);
  auto r = run_turn_loop(*ctx_, "go", nullptr, services_);
  ::shutdown(ends[1], SHUT_RDWR);
  launcher.join();
  ::close(ends[1]);
  EXPECT_TRUE(!r || r->outcome.kind != TurnOutcome::Kind::Completed);
  EXPECT_EQ(asked, (std::vector<uint32_t>{1, 2}));
  session_->launcher_check.reset();
}

// A context runs turn after turn: what one turn's decision engine left behind (a forced
// rollback, a pending cooldown, a spent re-plan) is gone when the next turn starts.
TEST_F(TurnLoopTest, EachTurnStartsWithAFreshDecisionState) {
  open();
  ctx_->decision.guard.armed = true;
  ctx_->decision.guard.forced = true;
  ctx_->decision.decision_cooldown = 2;
  ctx_->decision.rollbacks_this_turn = 3;
  ctx_->decision.replan_attempted = true;
  ctx_->decision.trajectory.hard_failures = 4;
  server_.reply(Reply::sse().text("fine").finish("stop").done());
  auto r = run_turn_loop(*ctx_, "again", nullptr, services_);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_FALSE(ctx_->decision.guard.armed);
  EXPECT_FALSE(ctx_->decision.guard.forced);
  EXPECT_EQ(ctx_->decision.decision_cooldown, 0u);
  EXPECT_EQ(ctx_->decision.rollbacks_this_turn, 0u);
  EXPECT_FALSE(ctx_->decision.replan_attempted);
  EXPECT_EQ(ctx_->decision.trajectory.hard_failures, 0u);
}

// A refusal that states a window (16,384 tokens) which no compaction makes room in: three
// earlier results, each kept within a quarter of the budget, fill it together with the
// system prompt and the tools. They are cut to their shares of what those leave, and the
// request is sent again within the window; the turn goes on.
TEST_F(TurnLoopTest, AfterARefusalResultsAreCutToTheRoomTheFixedPartLeaves) {
  open();
  ASSERT_GT(prefix_tokens(), 4'000u) << "the fixed part leaves the results the whole room";
  for (int i = 0; i < 3; ++i) {
    const std::string id = fmt::format("call_{}", i);
    session::ToolResult result;
    result.tool_use_id = id;
    result.content = std::string(12'000, static_cast<char>('a' + i));
    const json uses = session::assistant_message(
        "", "", {session::tool_use_block(id, json{{"command", "cat part"}}, "Bash")});
    for (const json& m : {session::user_prompt_message(fmt::format("read part {}", i)), uses,
                          session::build_tool_results_message(std::span(&result, 1)),
                          session::assistant_message("", "read it", {})}) {
      ASSERT_TRUE(session_->conversation.append_conversation_line(m, false));
    }
  }
  server_.reply(Reply::error(
      400, R"({"error":{"message":"This model's maximum context length is 16384 tokens"}})"));
  server_.reply(Reply::sse().text("fits now").finish("stop").done());
  auto r = run_turn_loop(*ctx_, "go on", nullptr, services_);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(ctx_->turn.answer_text, "fits now");
  ASSERT_EQ(server_.request_count(), 2u);
  const testing::TokenCount sent = testing::count_tokens(server_.request(1), 1.0);
  EXPECT_LE(sent.total(), 16'384u - 512u);
  EXPECT_EQ(services_.triggers, (std::vector<std::string>{"auto", "overflow"}));
}

TEST_F(TurnLoopTest, OverflowCompactsOnceAndRepeats) {
  config_.log_events = true;
  services_.compact_on_overflow = true;
  server_.reply(Reply::error(400, R"({"error":{"message":"This model's maximum context length is 8192 tokens"}})"));
  server_.reply(Reply::sse().text("fits now").finish("stop").usage(20, 2).done());
  open();
  // More than the window the refusal shows holds, in messages each small enough to be
  // kept as they are: only a compaction makes room.
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(session_->conversation.append_conversation_line(
        session::user_prompt_message(std::string(3000, 'h')), false));
  }
  auto r = run_turn_loop(*ctx_, "big", nullptr, services_);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(ctx_->turn.answer_text, "fits now");
  EXPECT_EQ(services_.triggers, (std::vector<std::string>{"auto", "overflow"}));
  EXPECT_EQ(sink_->notices.back(), "Context overflow detected; compacted and retrying.");
  // The usage event carries the estimate of the repeated request (the prompt alone), not
  // that of the refused one.
  auto prefix = services_.build_request_prefix(*ctx_);
  ASSERT_TRUE(prefix);
  const auto repeated = llm::estimate_request_tokens(
      session::make_message_list({session::user_prompt_message("big")}), prefix->system_prompt,
      prefix->tools);
  ASSERT_TRUE(repeated);
  ASSERT_TRUE(session::flush_event_log(session_->events));
  std::vector<json> usages;
  for (json& e : test_support::read_jsonl(session_->paths.events_path)) {
    if (e["type"] == "usage") usages.push_back(std::move(e));
  }
  ASSERT_EQ(usages.size(), 1u);
  EXPECT_EQ(usages[0]["context_tokens"], *repeated);

  // The session keeps within the window the server named from now on, taken at the
  // floor below which no server is believed.
  EXPECT_EQ(session_->server_window->tokens(), kSmallestServerWindow);
}

// A refusal that states no window, a second time for the request built within the run's
// guess at one: the server counts more than the estimate, and the window that holds as
// much less is the run's from now on (below the floor a stated window is taken at), and
// the request built within it is sent; built within a guess, it is a guess too, and is
// not kept for the session's later runs. One a compaction
// cannot make room for is sent again within windows a step smaller each (its output
// limit smaller), never as it was refused, down to the floor; refused there, the turn
// ends over the server's own text, naming no window the server never showed, only what
// is sure to change the refused request.
TEST_F(TurnLoopTest, AnOverflowNoCompactionMeetsNamesNoWindowTheServerDidNotShow) {
  constexpr std::string_view kRefused = "the model server refused a request of an estimated ";
  services_.compact_on_overflow = true;
  open("twice");
  server_.reply(Reply::error(400, "prompt is too long"));
  server_.reply(Reply::error(400, "prompt is too long: still"));
  server_.reply(Reply::answer("fits now"));
  auto twice = run_turn_loop(*ctx_, "big", nullptr, services_);
  ASSERT_TRUE(twice) << twice.error().full();
  EXPECT_EQ(server_.request_count(), 3u);
  EXPECT_LT(session_->server_window->tokens(), kSmallestServerWindow);
  EXPECT_EQ(session_->server_window->shown(), 0u) << "a window taught within a guess was kept";

  services_.triggers.clear();
  services_.compact_on_overflow = false;
  open("skipped");
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(session_->conversation.append_conversation_line(
        session::user_prompt_message(std::string(3000, 'h')), false));
  }
  const size_t before = server_.request_count();
  server_.set_fallback(
      [](const testing::RecordedRequest&) { return Reply::error(400, "prompt is too long"); });
  auto failed = run_turn_loop(*ctx_, "big again", nullptr, services_);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with(kRefused)) << failed.error().message();
  EXPECT_EQ(failed.error().chain().back(), "HTTP 400: prompt is too long");
  // It ended at the floor, or where the system prompt and the tools alone fill the budget.
  const std::optional<uint64_t> fixed = fixed_request_tokens(*session_);
  const std::optional<uint64_t> budget = session_input_budget(*session_, ctx_->config);
  ASSERT_TRUE(fixed && budget);
  EXPECT_TRUE(session_->server_window->tokens() == kSmallestScaledWindow || *fixed > *budget)
      << session_->server_window->tokens();
  EXPECT_EQ(session_->server_window->shown(), 0u);
  const std::vector<testing::RecordedRequest> sent = server_.requests();
  ASSERT_GT(sent.size(), before + 2);
  for (size_t i = before + 1; i < sent.size(); ++i) {
    for (size_t j = before; j < i; ++j) {
      EXPECT_NE(sent[i].body, sent[j].body) << "request " << i << " was sent as " << j;
    }
  }
  ASSERT_GE(services_.triggers.size(), 2u);
  EXPECT_EQ(services_.triggers.front(), "auto");
  EXPECT_EQ(std::count(services_.triggers.begin(), services_.triggers.end(), "overflow"),
            static_cast<std::ptrdiff_t>(services_.triggers.size() - 1));
}

// A refusal that states no window, of a request that fits the window the run guesses from
// it and asks for an output limit no window changes: built again within that window, it
// is the refused one. It is built within a window a step smaller instead, where its
// result is cut to the room left, and sent; the turn goes on.
TEST_F(TurnLoopTest, ARequestBuiltAgainAsRefusedIsBuiltWithinAWindowAStepSmaller) {
  config_.max_tokens = 1000;
  config_.context_reserve_tokens = 1000;
  open();
  const uint64_t fixed = prefix_tokens();
  // About 13,900 tokens in all: within the budget of a window of 16,384 tokens (14,872),
  // over that of one an eighth smaller (12,888).
  ASSERT_LT(fixed, 12'000u);
  const uint64_t result_tokens = 13'900 - fixed;
  session::ToolResult result;
  result.tool_use_id = "call_0";
  result.content = std::string(base::bytes_for_tokens(result_tokens), 'r');
  for (const json& m :
       {session::user_prompt_message("read the part"),
        session::assistant_message(
            "", "", {session::tool_use_block("call_0", json{{"command", "cat part"}}, "Bash")}),
        session::build_tool_results_message(std::span(&result, 1)),
        session::assistant_message("", "read it", {})}) {
    ASSERT_TRUE(session_->conversation.append_conversation_line(m, false));
  }
  server_.reply(Reply::error(400, "prompt is too long"));
  server_.reply(Reply::answer("fits now"));
  auto r = run_turn_loop(*ctx_, "go on", nullptr, services_);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(ctx_->turn.answer_text, "fits now");
  ASSERT_EQ(server_.request_count(), 2u);
  EXPECT_LT(server_.request(1).body.size(), server_.request(0).body.size());
  EXPECT_EQ(session_->server_window->tokens(),
            kSmallestServerWindow - kSmallestServerWindow / kWindowStepShare);
}

// A window below the smallest one a session keeps to, and what a request keeps clear of
// it there (a 32nd of it), written out: a wrong margin fails the tests that build on it.
constexpr uint64_t kSmallWindow = 12'800;
constexpr uint64_t kSmallWindowMargin = 400;

// Settings at kSmallWindow whose request input budget is `tokens`: what is held back for
// the answer is the rest.
void budget_of(config::AgentConfig& c, uint64_t tokens) {
  c.max_context = kSmallWindow;
  c.context_reserve_tokens = kSmallWindow - kSmallWindowMargin - tokens - request_envelope_tokens(c);
  c.max_tokens = static_cast<int32_t>(c.context_reserve_tokens);
}

TEST_F(TurnLoopTest, OverBudgetRequestIsRefusedBeforeSending) {
  open();
  // A budget the request prefix fits, and the prompt does not.
  const uint64_t fixed = prefix_tokens();
  budget_of(ctx_->config, fixed + 50);
  auto r = run_turn_loop(*ctx_, std::string(2000, 'w'), nullptr, services_);
  expect_over_budget(r, fixed + 50);
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_EQ(services_.triggers, (std::vector<std::string>{"auto", "preflight"}));
}

// An answer of more calls than the request input budget holds with their results goes
// on: the next request shows the first of them, as many as fit, each with its result, and
// the last result names the artifact that holds the others; the conversation keeps them
// all. Where not even the first call fits, the turn ends with the plain measure.
TEST_F(TurnLoopTest, AnAnswerOfTooManyCallsGoesOnWithThoseThatFit) {
  constexpr int kCalls = 300;
  open();
  const uint64_t fixed = prefix_tokens();
  const auto answer = [&] {
    Reply calls = Reply::sse();
    for (int i = 0; i < kCalls; ++i) {
      calls.tool_call(i, fmt::format("call_{}", i), "Bash",
                      json{{"command", fmt::format("echo {}", i)}}.dump());
    }
    server_.reply(std::move(calls.finish("tool_calls").done()));
  };

  // Room for some 60 of the 300 calls.
  budget_of(ctx_->config, fixed + 3000);
  answer();
  server_.reply(Reply::sse().text("done").finish("stop").done());
  auto r = run_turn_loop(*ctx_, "go", nullptr, services_);
  ASSERT_TRUE(r) << r.error().full();
  ASSERT_EQ(server_.request_count(), 2u);
  const json sent = server_.request(1).body_json();
  int shown = 0;
  size_t calls_shown = 0;
  std::string last;
  for (const json& m : sent["messages"]) {
    if (m["role"] == "assistant") calls_shown += m.value("tool_calls", json::array()).size();
    if (m["role"] != "tool") continue;
    EXPECT_EQ(m["tool_call_id"], fmt::format("call_{}", shown++));
    last = m["content"].get<std::string>();
  }
  EXPECT_EQ(calls_shown, static_cast<size_t>(shown));
  EXPECT_GT(shown, 10);
  EXPECT_TRUE(last.starts_with(fmt::format(
      "hi\n\n\n[{} further calls of this answer and their results are left out of this request "
      "to fit the context window; all of them were answered: artifact://calls-",
      kCalls - shown)))
      << last;
  size_t stored = 0;
  for (const json& m : conversation()) {
    if (m["role"] == "user" && m["content"].is_array()) stored += m["content"].size();
  }
  EXPECT_EQ(stored, static_cast<size_t>(kCalls));

  // Room for the prompt and little else, in a session of its own.
  budget_of(config_, fixed + 60);
  open("tight");
  answer();
  r = run_turn_loop(*ctx_, "go", nullptr, services_);
  expect_over_budget(r, fixed + 60);
  EXPECT_EQ(server_.request_count(), 3u);
}

// A request prefix over the budget alone can never be sent: the turn ends at once,
// without compacting, and says so instead of asking to continue the session.
TEST_F(TurnLoopTest, APrefixOverTheBudgetEndsTheTurnAtOnce) {
  // 103 tokens and the request's envelope, less the 3 kept clear of so small a window (a
  // 32nd, 4 with the envelope), the 50 held back and the envelope.
  config_.max_context = 103 + request_envelope_tokens(config_);
  config_.context_reserve_tokens = 50;
  config_.max_tokens = 60;
  open();
  auto r = run_turn_loop(*ctx_, "hello", nullptr, services_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with(
      "the system prompt and tool definitions alone exceed the request input budget: estimated "))
      << r.error().message();
  EXPECT_NE(r.error().message().find(fmt::format("limit {}", *request_input_budget(config_))),
            std::string::npos);
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_TRUE(services_.triggers.empty());
}

// With `max_context` 0 nothing is measured against a budget: no preflight compaction
// and no refusal, whatever the size.
TEST_F(TurnLoopTest, NoBudgetWithoutMaxContext) {
  config_.max_context = 0;
  config_.context_reserve_tokens = 50;
  config_.max_tokens = 60;
  server_.reply(Reply::sse().text("read it all").finish("stop").done());
  open();
  auto r = run_turn_loop(*ctx_, std::string(20000, 'w'), nullptr, services_);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(services_.triggers, (std::vector<std::string>{"auto"}));
}

TEST_F(TurnLoopTest, InterruptDuringARequestEndsTheTurnAsInterrupted) {
  auto gate = std::make_shared<testing::Gate>();
  server_.reply(Reply::sse().text("partial").wait_for(gate).finish("stop").done());
  open();
  // Raised once the answer's first text has reached the turn, as a Ctrl+C would be.
  sink_->on_first_text = [&] { session_->interrupt->store(true); };
  auto r = run_turn_loop(*ctx_, "go", nullptr, services_);
  gate->open();
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->outcome.kind, TurnOutcome::Kind::Interrupted);
  EXPECT_EQ(sink_->stops.back(), "interrupted");
  EXPECT_EQ(ctx_->turn.answer_text, "partial");
  // What the terminal showed is stored.
  const std::vector<json> stored = conversation();
  ASSERT_FALSE(stored.empty());
  EXPECT_NE(stored.back().dump().find("partial"), std::string::npos) << stored.back().dump();
}

// An interrupt that comes with a refusal as too long: nothing is compacted or sent
// again. One that comes once an answer was read, before it was stored: the answer is
// stored, its calls answered as not run, none of them run.
TEST_F(TurnLoopTest, AnInterruptAtAReadStopsTheTurnAndKeepsWhatWasShown) {
  using Read = TurnServices::Read;
  services_.compact_on_overflow = true;
  services_.interrupt_at = Read::refusal;
  server_.reply(Reply::error(400, R"({"error":{"message":"This model's maximum context length is 8192 tokens"}})"));
  open("refusal");
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(session_->conversation.append_conversation_line(
        session::user_prompt_message(std::string(3000, 'h')), false));
  }
  auto r = run_turn_loop(*ctx_, "big", nullptr, services_);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->outcome.kind, TurnOutcome::Kind::Interrupted);
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(services_.triggers, (std::vector<std::string>{"auto"}));

  session_->interrupt->store(false);
  services_.interrupt_at = Read::answer;
  server_.reply(Reply::sse()
                    .text("shown before the interrupt")
                    .tool_call(0, "call_1", "Bash", R"({"command":"true"})")
                    .finish("tool_calls")
                    .usage(10, 1)
                    .done());
  open("answer");
  r = run_turn_loop(*ctx_, "go", nullptr, services_);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->outcome.kind, TurnOutcome::Kind::Interrupted);
  EXPECT_TRUE(services_.ran.empty());
  const std::vector<json> stored = conversation();
  ASSERT_GE(stored.size(), 2u);
  const std::string answer = stored[stored.size() - 2].dump();
  EXPECT_NE(answer.find("shown before the interrupt"), std::string::npos) << answer;
  EXPECT_NE(answer.find("call_1"), std::string::npos) << answer;
  const std::string results = stored.back().dump();
  EXPECT_NE(results.find("call_1"), std::string::npos) << results;
  EXPECT_NE(results.find("not executed: interrupted"), std::string::npos) << results;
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
  // Less the margin kept clear of a window at the floor or below (a 32nd of it), and
  // what the body holds besides the messages and the tools.
  const uint64_t envelope = request_envelope_tokens(c);
  EXPECT_EQ(request_input_budget(c), 999u - 31u - envelope);
  c.max_context = 16'385;
  EXPECT_EQ(request_input_budget(c), 16'384u - envelope);
  c.max_context = 1000;
  c.context_reserve_tokens = 2000;
  c.max_tokens = 1500;
  EXPECT_EQ(request_input_budget(c), 0u);
}

}  // namespace
}  // namespace vesk::agent
