#include "core/agent/compactor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/agent/input_budget.h"
#include "core/agent/prefix.h"
#include "core/agent/turn_services.h"
#include "core/agent/window_retry.h"
#include "core/base/redact.h"
#include "core/llm/provider.h"
#include "core/llm/client.h"
#include "core/llm/estimate.h"
#include "core/llm/request_digest.h"
#include "core/session/compaction_cut.h"
#include "core/session/event_log.h"
#include "core/session/messages.h"
#include "core/session/stored_message.h"
#include "core/session/usage_ledger.h"
#include "core/runtime/session_init.h"
#include "core/tools/artifacts.h"
#include "tests/support/deadline.h"
#include "tests/support/failing_file_ops.h"
#include "tests/support/files.h"
#include "tests/support/forwarding_file_ops.h"
#include "tests/support/jsonl_file.h"
#include "tests/support/recording_console.h"
#include "tests/support/scripted_server.h"
#include "tests/support/scripted_session.h"
#include "tests/support/stub_turn_services.h"
#include "tests/support/temp_dir.h"

namespace vesk::agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Reply;
using testing::ScriptedServer;

json user(std::string text) { return json{{"content", std::move(text)}, {"role", "user"}}; }
json assistant(std::string text) {
  return json{{"content", std::move(text)}, {"role", "assistant"}};
}

using test_support::read_jsonl;

// The session's services with the parts the compaction tests do not use stubbed out.
using Services = test_support::StubTurnServices;

class CompactorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = test_support::scripted_agent_config(server_.base_url());
    config_.llm_first_event_timeout = 5;
    config_.context_compact_tail_tokens = 60;
  }
  void TearDown() override { session_.reset(); }

  // A window of 6,000 tokens whose summary request has an input budget of 5,000.
  void use_summary_input_budget_of_5000() {
    config_.max_context = 6000;
    config_.context_reserve_tokens = 500;
    config_.max_tokens = 500;
    config_.context_compact_max_output_tokens = 1000;
  }

  // A new session in a directory of its own.
  void open() {
    session_.reset();
    const fs::path dir = tmp_.path() / std::to_string(++opened_);
    fs::create_directories(dir);
    auto o = test_support::scripted_session_options(config_, dir, server_.chat_url(), console_, {});
    o.interrupt = make_interrupt_flag();
    if (wrap_provider_) o.provider = wrap_provider_(o.provider, o.interrupt);
    if (!origin_session_id_.empty()) o.origin_session_id = origin_session_id_;
    auto r = runtime::init_session(std::move(o));
    ASSERT_TRUE(r) << r.error().full();
    session_ = r->context;
  }

  // The usage lines written so far.
  std::vector<session::UsageRecord> usage_records() {
    EXPECT_TRUE(session::flush_usage_ledger(*session_->usage));
    std::vector<session::UsageRecord> out;
    for (const json& line : read_jsonl(session_->paths.usage_path)) {
      auto r = session::read_usage_record_json(line.dump());
      EXPECT_TRUE(r) << line;
      if (r) out.push_back(*r);
    }
    return out;
  }

  // Makes the latest agent request of the session the one that sent `sent` (with system
  // prompt "sys" and no tools), as the model client records it.
  void record_latest_request(const session::MessageList& sent, uint64_t generation = 0) {
    llm::AgentRequestRecord record;
    record.model_id = "test-model";
    record.cache_domain = "openai-compatible";
    record.system_prompt = "sys";
    record.request_snapshot =
        llm::DigestedRequestSnapshot{"test-model", "sys", {}, llm::digest_messages(sent)};
    record.projection_generation = generation;
    std::lock_guard lock(session_->request_baseline->mu);
    session_->request_baseline->latest_request =
        std::make_shared<const llm::AgentRequestRecord>(std::move(record));
  }

  session::MessageList stored() {
    auto loaded = session_->conversation.load_messages(0);
    EXPECT_TRUE(loaded);
    return loaded ? *loaded : session::MessageList{};
  }

  void exchanges(int count, size_t size = 60) {
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(session_->conversation.append_conversation_line(
          user(fmt::format("question {} {}", i, std::string(size, 'q'))), false));
      ASSERT_TRUE(session_->conversation.append_conversation_line(
          assistant(fmt::format("answer {} {}", i, std::string(size, 'a'))), false));
    }
  }

  Result<CompactionOutcome> compact(std::string trigger = "manual", uint64_t local = 0) {
    return run_compaction(*session_, CompactionInput{.trigger = std::move(trigger),
                                                     .model_id = "test-model",
                                                     .local_tokens = local});
  }

  std::vector<json> events() {
    EXPECT_TRUE(session::flush_event_log(session_->events));
    return read_jsonl(session_->paths.events_path);
  }
  std::vector<json> events_of(std::string_view type) {
    std::vector<json> out;
    for (json& e : events()) {
      if (e.value("type", "") == type) out.push_back(std::move(e));
    }
    return out;
  }

  session::CompactionState state() {
    auto s = session::snapshot_compaction_state(*session_->compaction);
    EXPECT_TRUE(s);
    return s ? *s : session::CompactionState{};
  }

  test_support::TempDir tmp_{"vesk-compactor"};
  ScriptedServer server_;
  config::AgentConfig config_;
  std::shared_ptr<test_support::RecordingConsole> console_ =
      std::make_shared<test_support::RecordingConsole>();
  runtime::SessionContextRef session_;
  int opened_ = 0;
  std::function<llm::ModelProviderRef(llm::ModelProviderRef, InterruptFlag)> wrap_provider_;
  std::string origin_session_id_;  // as a sub-agent session receives its parent's
};

json tool_use(std::string id) {
  std::vector<json> uses{session::tool_use_block(id, json{{"path", "a"}}, "Read")};
  return session::assistant_message("", "reading", std::move(uses));
}
json tool_result(std::string id) {
  session::ToolResult r;
  r.tool_use_id = std::move(id);
  r.content = "text of a";
  return session::build_tool_results_message(std::span(&r, 1));
}

// The stream of an inner provider's answer that raises the interrupt flag the moment it
// hands out its end: the interrupt comes after the whole answer arrived.
class InterruptAtTheEnd final : public llm::ChatEventSource {
 public:
  InterruptAtTheEnd(llm::ChatEventStream inner, InterruptFlag flag)
      : inner_(std::move(inner)), flag_(std::move(flag)) {}
  std::optional<llm::StreamItem> recv() override { return seen(inner_.next()); }
  async::RecvResult<llm::StreamItem> recv(const CancelToken& cancel) override {
    return seen(inner_.next(cancel));
  }
  async::RecvResult<llm::StreamItem> recv_for(std::chrono::nanoseconds timeout) override {
    return seen(inner_.next_for(timeout));
  }
  CancelToken cancel_token() const override { return inner_.cancel_token(); }

 private:
  template <class R>
  R seen(R received) {
    if (!received) flag_->store(true);
    return received;
  }
  std::optional<llm::StreamItem> seen(std::optional<llm::StreamItem> item) {
    if (!item) flag_->store(true);
    return item;
  }
  llm::ChatEventStream inner_;
  InterruptFlag flag_;
};

// Raises the interrupt flag as soon as a request's stream has opened, or (`at_the_end`)
// once its last item has been read.
class InterruptAtTheEndProvider final : public llm::ModelProvider {
 public:
  InterruptAtTheEndProvider(llm::ModelProviderRef inner, InterruptFlag flag, bool at_the_end = true)
      : inner_(std::move(inner)), flag_(std::move(flag)), at_the_end_(at_the_end) {}
  std::string_view provider_name() const override { return inner_->provider_name(); }
  llm::ChatStreamResult provider_stream(llm::ChatRequest request) override {
    auto opened = inner_->provider_stream(std::move(request));
    if (opened && !at_the_end_) {
      flag_->store(true);
    } else if (opened) {
      opened->stream = llm::ChatEventStream(
          std::make_unique<InterruptAtTheEnd>(std::move(opened->stream), flag_));
    }
    return opened;
  }
  bool provider_usage_calibrates() const override { return inner_->provider_usage_calibrates(); }
  std::optional<llm::RequestSnapshot> provider_request_snapshot(const llm::ChatRequest& r,
                                                                size_t n) const override {
    return inner_->provider_request_snapshot(r, n);
  }
  std::optional<config::OpenAiChatImageUrlLimits> provider_image_capability(
      std::string_view id) const override {
    return inner_->provider_image_capability(id);
  }

 private:
  llm::ModelProviderRef inner_;
  InterruptFlag flag_;
  bool at_the_end_;
};

TEST_F(CompactorTest, CompactionStoresTheCheckpointAndEveryLoadStartsFromIt) {
  open();
  exchanges(6);
  server_.reply(Reply::sse()
                    .text("<ds_note kind=\"x\">Task focus:</ds_note> fix the build ")
                    .finish("stop")
                    .usage(120, 30)
                    .done());
  auto outcome = compact();
  ASSERT_TRUE(outcome) << outcome.error().full();
  ASSERT_EQ(outcome->kind, CompactionOutcome::Kind::Compacted) << outcome->text;

  const session::CompactionState first = state();
  EXPECT_GT(first.active_start, 0u);
  EXPECT_LT(first.active_start, 12u);
  EXPECT_EQ(first.summary, "Task focus: fix the build");
  const size_t kept = 12 - first.active_start;
  EXPECT_EQ(outcome->text,
            fmt::format("compacted_at_trigger=manual_kept={}_input_reduction=false_input_mode=raw_"
                        "aligned_messages=0_aligned_estimated_tokens=0_reduced_suffix_messages={}_"
                        "fallback_reason=no_recent_agent_request",
                        kept, first.active_start));

  // Both files, and the events of the run.
  EXPECT_EQ(test_support::read_file(session_->paths.summary_path), "Task focus: fix the build\n");
  EXPECT_EQ(json::parse(test_support::read_file(session_->compaction->state_path())),
            (json{{"active_start", first.active_start}, {"summary", "Task focus: fix the build"}}));
  const auto checks = events_of("compaction_check");
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0]["trigger"], "manual");
  EXPECT_EQ(checks[0]["pressure_source"], "local_fallback");
  EXPECT_EQ(checks[0]["local_tokens"], 0);
  const auto compacts = events_of("compact");
  ASSERT_EQ(compacts.size(), 1u);
  EXPECT_EQ(compacts[0]["trigger"], "manual");
  EXPECT_EQ(compacts[0]["result"], outcome->text);
  const auto usages = events_of("usage");
  ASSERT_EQ(usages.size(), 1u);
  EXPECT_EQ(usages[0]["kind"], "compact");
  EXPECT_EQ(usages[0]["output_tokens"], 30);
  EXPECT_FALSE(usages[0].contains("context_tokens"));
  EXPECT_NE(test_support::read_file(session_->paths.usage_path).find("\"kind\":\"compaction\""),
            std::string::npos);
  EXPECT_EQ(session_->stats->stats_snapshot().compact_request_count, 1u);
  EXPECT_EQ(session_->compaction->projection_generation(), 1u);

  // The summary request: the summarizer over the history before the cut.
  const json body = server_.request(0).body_json();
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_TRUE(body["messages"][0]["content"].get<std::string>().starts_with("Summarize coding-agent"));
  EXPECT_TRUE(body["messages"].back()["content"].get<std::string>().starts_with(
      "Merge the conversation history above into one checkpoint."));
  EXPECT_EQ(body["messages"].size(), first.active_start + 2);

  // The active conversation: the checkpoint, then the stored messages from the cut on.
  auto active = load_active_conversation(*session_);
  ASSERT_TRUE(active) << active.error().full();
  ASSERT_EQ(active->size(), kept + 1);
  EXPECT_EQ((*active)[0]->value(), compaction_checkpoint_message("Task focus: fix the build"));
  EXPECT_NE((*active)[0]->value()["content"].get<std::string>().find(
                "<compacted-summary>\nTask focus: fix the build\n</compacted-summary>"),
            std::string::npos);
  auto stored = session_->conversation.load_conversation(first.active_start);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, session::message_values(std::span(*active).subspan(1)));

  // A confirmed plan stands right after the checkpoint.
  test_support::write_file(session_->paths.plan_path, "  step one\n");
  active = load_active_conversation(*session_);
  ASSERT_TRUE(active);
  ASSERT_EQ(active->size(), kept + 2);
  EXPECT_EQ((*active)[1]->value()["content"],
            "<active-plan-checkpoint>\nstep one\n</active-plan-checkpoint>");
  fs::remove(session_->paths.plan_path);

  // A second compaction moves further and summarizes the previous checkpoint along.
  exchanges(4);
  server_.reply(Reply::answer("Task focus: second"));
  auto second = compact();
  ASSERT_TRUE(second) << second.error().full();
  ASSERT_EQ(second->kind, CompactionOutcome::Kind::Compacted) << second->text;
  EXPECT_GT(state().active_start, first.active_start);
  EXPECT_EQ(state().summary, "Task focus: second");
  const json second_body = server_.request(1).body_json();
  EXPECT_NE(second_body["messages"][1]["content"].get<std::string>().find(
                "<compacted-summary>\nTask focus: fix the build\n</compacted-summary>"),
            std::string::npos);
  EXPECT_EQ(session_->compaction->projection_generation(), 2u);
}

// A sub-agent's session carries its parent's origin id; its summary request is its own.
TEST_F(CompactorTest, TheSummaryRequestIsRecordedUnderTheSessionThatMadeIt) {
  origin_session_id_ = "parent-session";
  open();
  exchanges(6);
  server_.reply(Reply::answer("Task focus: child"));
  auto outcome = compact();
  ASSERT_TRUE(outcome) << outcome.error().full();
  ASSERT_EQ(outcome->kind, CompactionOutcome::Kind::Compacted) << outcome->text;
  const auto records = usage_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, session::UsageKind::Compaction);
  EXPECT_EQ(records[0].origin_session_id, session_->session_id);
  EXPECT_NE(session_->session_id, "parent-session");
}

// The summary is kept in the session's files as the model wrote it, a key masked.
TEST_F(CompactorTest, AKeyInTheSummaryIsMaskedInTheFilesThatKeepIt) {
  const std::string key = "sk-summary-0123456789";
  config_.secrets = base::SecretMask({key});
  open();
  exchanges(6);
  server_.reply(Reply::sse().text("Task focus: use sk-summ").text("ary-0123456789").finish("stop").done());
  auto outcome = compact();
  ASSERT_TRUE(outcome) << outcome.error().full();
  ASSERT_EQ(outcome->kind, CompactionOutcome::Kind::Compacted) << outcome->text;
  EXPECT_EQ(state().summary, "Task focus: use [redacted]");
  EXPECT_EQ(test_support::read_file(session_->paths.summary_path), "Task focus: use [redacted]\n");
  EXPECT_EQ(test_support::read_file(session_->compaction->state_path()).find(key), std::string::npos);
}

TEST_F(CompactorTest, BadAnswersChangeNothing) {
  open();
  exchanges(6);
  struct Case {
    Reply reply;
    std::string error;
  };
  Case cases[] = {
      {Reply::sse().tool_call(0, "c1", "Read", "{}").finish("tool_calls").done(),
       "failed to generate context summary: compaction attempted invalid tool call Read (c1)"},
      {Reply::sse().text("Task focus: x").finish("length").done(),
       "failed to generate context summary: invalid stop reason length"},
      {Reply::sse().text("<ds_think a=\"1\"> \n</ds_think>  ").finish("stop").done(),
       "failed to generate context summary: empty response"},
      {Reply::error(401, "no key"), "HTTP 401"},
  };
  for (Case& c : cases) {
    server_.reply(std::move(c.reply));
    auto outcome = compact();
    ASSERT_FALSE(outcome) << c.error;
    EXPECT_NE(outcome.error().full().find(c.error), std::string::npos) << outcome.error().full();
    EXPECT_EQ(state(), session::CompactionState{});
    EXPECT_FALSE(fs::exists(session_->compaction->state_path()));
  }
  EXPECT_TRUE(events_of("compact").empty());
  EXPECT_EQ(session_->compaction->projection_generation(), 0u);
}

// The user's interrupt ends the summary request wherever it waits, and the run keeps its
// interrupted kind: while the request opens (its usage line says so), while it streams,
// and once the answer is in (nothing is written then either).
TEST_F(CompactorTest, InterruptEndsTheRunWhereverItWaits) {
  // When the interrupt comes: once the server has the request (whose answer does not
  // begin for long), once the answer's stream has opened, or after its last item.
  enum class At { Request, Opened, End };
  struct Case {
    const char* name;
    Reply reply;
    At at;
    // The summary request's usage line may give either reason: an interrupt mid-answer
    // both ends the reader's stream and makes the compaction let go of it, and the line
    // names whichever the stream saw first.
    std::vector<std::string> reasons;
  };
  auto gate = std::make_shared<testing::Gate>();
  const Case cases[] = {
      {"opening", Reply::answer("Task focus: x").delay(std::chrono::seconds(30)), At::Request,
       {"compaction_interrupted"}},
      {"streaming", Reply::sse().text("Task").wait_for(gate).finish("stop").done(), At::Opened,
       {"stream_dropped_before_usage", "stream_ended_without_usage"}},
      {"answered", Reply::sse().text("Task focus: x").finish("stop").done(), At::End, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.at != At::Request) {
      wrap_provider_ = [at_the_end = c.at == At::End](llm::ModelProviderRef inner,
                                                       InterruptFlag flag) -> llm::ModelProviderRef {
        return std::make_shared<InterruptAtTheEndProvider>(std::move(inner), std::move(flag),
                                                           at_the_end);
      };
    }
    open();
    exchanges(6);
    server_.reply(c.reply);
    const size_t before = server_.request_count();
    std::thread raiser([&] {
      if (c.at != At::Request) return;
      ASSERT_TRUE(server_.wait_for_requests(before + 1));
      session_->interrupt->store(true);
    });
    // As the turn runs it: an interrupted compaction interrupts the turn.
    auto ctx = derive_child_context(session_, llm::ResolvedModel{"test-model", "test-model",
                                                                 "test-model", {}});
    Services services;
    auto prefix = services.build_request_prefix(*ctx);
    ASSERT_TRUE(prefix);
    auto messages = services.load_active_conversation(*ctx);
    ASSERT_TRUE(messages);
    auto request = prepare_request(*messages, *prefix);
    ASSERT_TRUE(request);
    auto compacted = services.compact_in_turn(*ctx, "overflow", *messages, *prefix, *request);
    raiser.join();
    ASSERT_FALSE(compacted);
    EXPECT_EQ(compacted.error().kind, RequestErrorKind::Interrupted);
    EXPECT_EQ(compacted.error().error.message(), "compaction interrupted");
    EXPECT_EQ(state(), session::CompactionState{});
    EXPECT_FALSE(fs::exists(session_->compaction->state_path()));
    EXPECT_TRUE(events_of("compact").empty());
    const auto usage = usage_records();
    ASSERT_EQ(usage.size(), 1u);
    EXPECT_EQ(usage[0].kind, session::UsageKind::Compaction);
    if (!c.reasons.empty()) {
      ASSERT_TRUE(usage[0].reason);
      EXPECT_NE(std::find(c.reasons.begin(), c.reasons.end(), *usage[0].reason), c.reasons.end())
          << *usage[0].reason;
    }
    wrap_provider_ = nullptr;
  }
  gate->open();
}

// A summary stream that stalls is cut by the agent requests' watchdogs, and the lock is
// free again for the next run.
TEST_F(CompactorTest, StalledSummaryStreamTimesOut) {
  struct Case {
    Reply reply;
    std::string error;
  };
  config_.llm_first_event_timeout = 1;
  config_.llm_idle_timeout = 1;
  const Case cases[] = {
      {Reply::sse().hang(), "LLM stream first event timeout after 1 seconds"},
      {Reply::sse().text("Task focus:").hang(),
       "LLM stream idle timeout after 1 seconds without events"},
  };
  open();
  exchanges(6);
  for (const Case& c : cases) {
    server_.reply(c.reply);
    auto outcome = compact();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), c.error);
    EXPECT_EQ(state(), session::CompactionState{});
  }
  server_.reply(Reply::answer("Task focus: done"));
  auto done = compact();
  ASSERT_TRUE(done) << done.error().full();
  EXPECT_EQ(done->kind, CompactionOutcome::Kind::Compacted);
}

// A run that waits for another compaction of the session gives up on the interrupt.
TEST_F(CompactorTest, WaitForTheCompactionLockEndsOnTheInterrupt) {
  open();
  exchanges(6);
  session_->compaction_lock.lock();
  std::promise<Result<CompactionOutcome>> ended;
  auto result = ended.get_future();
  std::thread waiter([&] { ended.set_value(compact()); });
  EXPECT_TRUE(test_support::wait_until([&] { return session_->compaction_lock.queued_for_test() != 0; }));
  session_->interrupt->store(true);
  const bool gave_up = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  session_->compaction_lock.unlock();
  waiter.join();
  ASSERT_TRUE(gave_up);
  auto outcome = result.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "compaction interrupted");
  EXPECT_EQ(outcome.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(CompactorTest, InterruptStopsTheSummaryRequestQuickly) {
  open();
  exchanges(6);
  auto gate = std::make_shared<testing::Gate>();
  server_.reply(Reply::sse().text("Task").wait_for(gate).finish("stop").done());
  std::chrono::steady_clock::time_point raised;
  std::thread raiser([&] {
    ASSERT_TRUE(gate->wait_reached(std::chrono::seconds(30)));  // the summary streams
    raised = std::chrono::steady_clock::now();
    session_->interrupt->store(true);
  });
  auto outcome = compact();
  const auto ended = std::chrono::steady_clock::now();
  raiser.join();
  gate->open();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "compaction interrupted");
  EXPECT_EQ(outcome.error().kind(), ErrorKind::Cancelled);
  // About one poll interval: a loaded machine stretches it, not by ten seconds; without
  // the interrupt the summary would hang.
  EXPECT_LT(ended - raised, std::chrono::seconds(10));
  EXPECT_EQ(state(), session::CompactionState{});
}

TEST_F(CompactorTest, SkipReasons) {
  // A fresh session: nothing to compact.
  open();
  auto empty = compact();
  ASSERT_TRUE(empty) << empty.error().full();
  EXPECT_EQ(empty->text, "empty");

  // Three short exchanges under the default tail budget: no boundary, nothing written.
  config_.context_compact_tail_tokens = 256000;
  open();
  exchanges(3);
  auto short_one = compact();
  ASSERT_TRUE(short_one);
  EXPECT_EQ(short_one->kind, CompactionOutcome::Kind::Skipped);
  EXPECT_EQ(short_one->text, "no safe boundary");
  EXPECT_FALSE(fs::exists(session_->compaction->state_path()));
  const auto checks = events_of("compaction_check");
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0]["pressure_source"], "local_fallback");
  EXPECT_EQ(server_.request_count(), 0u);

  // "auto" under the threshold, and over it with a tail that holds nearly everything.
  config_.context_compact_tail_tokens = 10;
  open();
  ASSERT_TRUE(session_->conversation.append_conversation_line(user("a"), false));
  ASSERT_TRUE(session_->conversation.append_conversation_line(assistant("b"), false));
  ASSERT_TRUE(session_->conversation.append_conversation_line(user("c"), false));
  ASSERT_TRUE(session_->conversation.append_conversation_line(assistant(std::string(3000, 'd')), false));
  ASSERT_TRUE(session_->conversation.append_conversation_line(user("e"), false));
  ASSERT_TRUE(session_->conversation.append_conversation_line(assistant("f"), false));
  auto below = compact("auto", 935999);
  ASSERT_TRUE(below);
  EXPECT_EQ(below->text, "below threshold");
  auto savings = compact("auto", 936000);
  ASSERT_TRUE(savings);
  EXPECT_EQ(savings->text, "savings too small");
  const auto auto_checks = events_of("compaction_check");
  ASSERT_EQ(auto_checks.size(), 2u);
  EXPECT_EQ(auto_checks[0]["threshold_tokens"], 936000);

  // With max_context 0, "auto" and "preflight" are off and write no check event;
  // "manual" still runs (and here skips for its savings).
  config_.max_context = 0;
  open();
  exchanges(6);
  for (const char* trigger : {"auto", "preflight"}) {
    auto off = compact(trigger, 1u << 30);
    ASSERT_TRUE(off);
    EXPECT_EQ(off->text, "automatic compaction disabled");
  }
  EXPECT_TRUE(events_of("compaction_check").empty());
  server_.reply(Reply::answer("Task focus: y"));
  auto manual = compact("manual");
  ASSERT_TRUE(manual) << manual.error().full();
  EXPECT_EQ(manual->kind, CompactionOutcome::Kind::Compacted);
}

// The kept tail leaves room for the system prompt and the tool definitions: at 16,384
// tokens, some 8,000 of them leave about 2,100 for a tail. Two prompts of some 2,700
// tokens of results each (less than half the input budget together, the tail a limit
// without them would keep) are compacted to the last answer.
TEST_F(CompactorTest, TheKeptTailLeavesRoomForTheFixedPart) {
  config_.max_context = 16384;
  config_.context_reserve_tokens = 4096;
  config_.context_compact_max_output_tokens = 4096;
  config_.context_compact_tail_tokens = 8192;
  open();
  auto prefix = std::make_shared<PrefixRecord>();
  prefix->system_prompt = std::string(24'000, 's');
  session_->prefix_cache.record = prefix;
  for (int i = 0; i < 2; ++i) {
    const std::string id = fmt::format("call_{}", i);
    session::ToolResult result;
    result.tool_use_id = id;
    result.content = std::string(8'000, '7');
    for (const json& m : {user(fmt::format("print the numbers {}", i)), tool_use(id),
                          session::build_tool_results_message(std::span(&result, 1)),
                          assistant("counted them")}) {
      ASSERT_TRUE(session_->conversation.append_conversation_line(m, false));
    }
  }
  ASSERT_LT(session::estimate_message_tokens(session::message_values(stored())), 6'144u);
  server_.reply(Reply::answer("Task focus: the numbers"));
  auto outcome = compact("preflight", 14'000);
  ASSERT_TRUE(outcome) << outcome.error().full();
  ASSERT_EQ(outcome->kind, CompactionOutcome::Kind::Compacted) << outcome->text;
  EXPECT_EQ(state().active_start, 7u);
}

// The summary kept within a small window: a quarter of what the system prompt and the
// tool definitions leave of the input budget (16,384 tokens less 4,096 held back for the
// answer and the 512 kept clear of so small a window), beside the kept tail's half. A
// summary written to its output limit is cut to that, the whole kept as an artifact.
TEST_F(CompactorTest, TheKeptSummaryIsAQuarterOfTheRoomTheFixedPartLeaves) {
  config_.max_context = 16384;
  config_.context_reserve_tokens = 4096;
  config_.context_compact_max_output_tokens = 4096;
  config_.context_compact_tail_tokens = 8192;
  open();
  auto prefix = std::make_shared<PrefixRecord>();
  prefix->system_prompt = std::string(24'000, 's');
  session_->prefix_cache.record = prefix;
  exchanges(20, 400);
  std::string long_summary = "Task focus: the numbers. ";
  while (long_summary.size() < 12'000) long_summary += "Progress: printed and counted them. ";
  server_.reply(Reply::answer(long_summary));
  auto outcome = compact("manual");
  ASSERT_TRUE(outcome) << outcome.error().full();
  ASSERT_EQ(outcome->kind, CompactionOutcome::Kind::Compacted) << outcome->text;
  const std::optional<uint64_t> fixed = fixed_request_tokens(*session_);
  ASSERT_TRUE(fixed);
  ASSERT_LT(*fixed, 11'776u);
  const uint64_t quarter = (11'776 - *fixed) / 4 * 3;  // in bytes, three to a token
  const std::string kept = state().summary;
  EXPECT_LE(kept.size(), quarter);
  EXPECT_GE(kept.size(), quarter * 9 / 10) << "cut to less than its share";
  EXPECT_NE(kept.find("artifact://"), std::string::npos) << kept.substr(kept.size() - 300);
}

// A `/compact` before any request of the run built the system prompt and the tool
// definitions (the first line of an interactive run that continues a session), with a
// tail of 1,000 tokens: the kept summary is within a quarter of what they leave of the
// budget all the same, not of the whole budget, so the next request holds it.
TEST_F(CompactorTest, AManualCompactionFirstInARunKeepsTheSummaryWithinTheRoom) {
  config_.max_context = 16384;
  config_.context_reserve_tokens = 4096;
  config_.context_compact_max_output_tokens = 4096;
  config_.context_compact_tail_tokens = 1000;
  open();
  exchanges(20, 400);
  std::string long_summary = "Task focus: the numbers. ";
  while (long_summary.size() < 12'000) long_summary += "Progress: printed and counted them. ";
  server_.reply(Reply::answer(long_summary));
  ASSERT_TRUE(session_->prefix_cache.record == nullptr);
  auto reply = run_manual_compaction(*session_, llm::ResolvedModel{"test-model", "test-model",
                                                                   "test-model", {}});
  ASSERT_TRUE(reply) << reply.error().full();
  ASSERT_EQ(reply->kind, runtime::CompactReply::Kind::Compacted) << reply->text;
  auto prefix = build_request_prefix(*session_);
  ASSERT_TRUE(prefix);
  auto fixed = llm::estimate_request_tokens(session::MessageList{}, prefix->system_prompt,
                                            prefix->tools);
  ASSERT_TRUE(fixed);
  ASSERT_LT(*fixed, 11'776u);
  EXPECT_LE(state().summary.size(), (11'776 - *fixed) / 4 * 3);
}

// A summary request refused whatever it holds (a refusal that states no window): each
// one sent again is built within a window a step smaller, never as one refused before,
// down to the smallest window a session keeps to, where the compaction ends with the
// refusal its cause.
TEST_F(CompactorTest, ARefusedSummaryRequestIsNeverSentAgainUnchanged) {
  config_.max_context = 1'000'000;
  config_.context_compact_max_output_tokens = 4096;
  open();
  exchanges(20, 400);
  server_.set_fallback([](const testing::RecordedRequest&) {
    return Reply::json(400, json{{"error", {{"message", "prompt is too long"}}}}.dump());
  });
  auto compacted = compact("manual");
  ASSERT_FALSE(compacted);
  EXPECT_EQ(compacted.error().chain().back(),
            R"(HTTP 400: {"error":{"message":"prompt is too long"}})");
  EXPECT_EQ(session_->server_window->tokens(), kSmallestScaledWindow);
  const std::vector<testing::RecordedRequest> sent = server_.requests();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_LE(sent.size(), static_cast<size_t>(kWindowRetries) + 12);
  for (size_t i = 1; i < sent.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      EXPECT_NE(sent[i].body, sent[j].body) << "request " << i << " was sent as " << j;
    }
  }
}

// A summary request refused as too long is built again within the window now known while
// it was built for a larger one: refused twice in a row (each refusal showing a smaller
// window), or refused showing the window that another request of the run taught meanwhile
// (a sibling sub-agent's refusal), it is sent again and the compaction goes on. A refusal
// that shows nothing smaller than the window the request was built for (a wordless one of
// a request built within the smallest window a session keeps to) ends it at once, the
// refusal its cause.
TEST_F(CompactorTest, ARefusedSummaryRequestIsBuiltAgainWhileItWasBuiltForALargerWindow) {
  struct Case {
    std::string_view name;
    uint64_t known;   // the window learned before the compaction
    size_t over;      // bodies larger are refused; 0: the first request only
    bool sibling;     // the run learns the stated window as the request is refused
    bool stated;      // the refusal states a window of 32,768 tokens
    size_t requests;  // summary requests sent
    bool compacted;
  };
  const Case cases[] = {
      {"refused twice in a row", 0, 60'000, false, true, 3, true},
      {"refused at once with a sibling", 0, 0, true, true, 2, true},
      {"nothing smaller", kSmallestScaledWindow, 1, false, false, 1, false},
  };
  config_.max_context = 1'000'000;
  config_.context_compact_max_output_tokens = 8192;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open();
    exchanges(150, 400);
    if (c.known != 0) session_->server_window->lower(c.known);
    const size_t before = server_.request_count();
    server_.set_fallback([&, before](const testing::RecordedRequest& r) {
      const bool first = server_.request_count() == before + 1;
      if (c.over == 0 ? first : r.body.size() > c.over) {
        if (c.sibling) session_->server_window->lower(32'768);
        const std::string text =
            c.stated ? fmt::format("This model's maximum context length is 32768 tokens. However, "
                                   "you requested {} tokens.",
                                   r.body.size() / 3)
                     : std::string("prompt is too long");
        return Reply::json(400, json{{"error", {{"message", text}}}}.dump());
      }
      return Reply::answer("Task focus: the long session");
    });
    auto compacted = compact("manual");
    EXPECT_EQ(server_.request_count() - before, c.requests);
    ASSERT_EQ(compacted.has_value(), c.compacted)
        << (compacted ? compacted->text : compacted.error().full());
    if (compacted) {
      EXPECT_EQ(compacted->kind, CompactionOutcome::Kind::Compacted);
    } else {
      EXPECT_EQ(compacted.error().chain().back(),
                R"(HTTP 400: {"error":{"message":"prompt is too long"}})");
    }
  }
}

// A scripted model with a hard context window: it refuses every request larger than the
// window. A long session stays inside it because compaction runs first.
TEST_F(CompactorTest, LongSessionStaysInsideTheContextWindow) {
  config_.max_context = 20000;
  config_.context_reserve_tokens = 800;
  config_.max_tokens = 800;
  config_.context_compact_pct = 60;
  config_.context_compact_tail_tokens = 1200;
  config_.context_compact_max_output_tokens = 600;
  std::atomic<int> refused{0}, summaries{0}, answers{0};
  server_.set_fallback([&](const testing::RecordedRequest& r) {
    if (r.body.size() / 3 > config_.max_context) {
      ++refused;
      return Reply::error(400, R"({"error":{"message":"maximum context length exceeded"}})");
    }
    const json body = r.body_json();
    const json& last = body["messages"].back()["content"];
    if (last.is_string() && last.get<std::string>().starts_with("Merge the conversation history")) {
      ++summaries;
      return Reply::answer("Task focus: the long session");
    }
    ++answers;
    // The provider's count of the request, which calibrates the pressure.
    return Reply::sse()
        .text(std::string(1500, 'r'))
        .finish("stop")
        .usage(static_cast<int64_t>(r.body.size() / 3), 500)
        .done();
  });
  open();
  Services services;
  for (int turn = 0; turn < 30; ++turn) {
    auto ctx = derive_child_context(session_, llm::ResolvedModel{"test-model", "test-model",
                                                                 "test-model", {}});
    auto r = run_turn_loop(*ctx, fmt::format("turn {} {}", turn, std::string(1500, 'p')), nullptr,
                           services);
    ASSERT_TRUE(r) << turn << ": " << r.error().full();
  }
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(answers.load(), 30);
  EXPECT_GE(summaries.load(), 2);
  EXPECT_GT(state().active_start, 0u);
  bool calibrated = false;
  for (const json& e : events_of("compaction_check")) {
    calibrated = calibrated || e["pressure_source"] == "provider_calibrated";
  }
  EXPECT_TRUE(calibrated);
  const auto compacts = events_of("compact");
  ASSERT_FALSE(compacts.empty());
  // The summary requests reuse the agent's cached prefix.
  EXPECT_TRUE(compacts[0]["result"].get<std::string>().starts_with("compacted_at_trigger=auto_"))
      << compacts[0]["result"];
  EXPECT_NE(compacts[0]["result"].get<std::string>().find("_aligned_messages="), std::string::npos);
}

// A request record of "test-model" under prefix digest "d", estimated locally at 100.
llm::AgentRequestRecord test_model_record() {
  llm::AgentRequestRecord record;
  record.model_id = "test-model";
  record.prefix_digest = "d";
  record.local_tokens = 100;
  return record;
}

TEST_F(CompactorTest, ProviderBaselineCalibratesOnlyAMatchingRequest) {
  open();
  llm::RequestBaseline& b = *session_->request_baseline;
  llm::AgentRequestRecord record = test_model_record();
  record.projection_generation = 1;  // from before a compaction that never happened here
  b.latest_request = std::make_shared<const llm::AgentRequestRecord>(record);
  record_provider_usage_baseline(*session_, session::TokenUsage{.input_tokens = 1000, .cache_read_tokens = 500});
  EXPECT_FALSE(b.baseline_request);

  record.projection_generation = 0;
  b.latest_request = std::make_shared<const llm::AgentRequestRecord>(record);
  record_provider_usage_baseline(
      *session_, session::TokenUsage{.input_tokens = uint64_t{1} << 63, .cache_read_tokens = 1});
  EXPECT_FALSE(b.baseline_request);  // does not fit in signed 64 bits
  record_provider_usage_baseline(*session_, session::TokenUsage{.input_tokens = 1000,
                                                                .cache_read_tokens = 400,
                                                                .cache_creation_tokens = 100});
  ASSERT_TRUE(b.baseline_request);
  EXPECT_EQ(b.baseline_input_tokens, 1500);
  EXPECT_TRUE(b.latest_request);

  const std::optional<std::string> digest = "d";
  ContextPressure p = compaction_pressure(*session_, "auto", 150, "test-model", digest, std::nullopt);
  EXPECT_TRUE(p.calibrated);
  EXPECT_EQ(p.pressure_source, "provider_calibrated");
  EXPECT_EQ(p.tokens, 1550u);
  EXPECT_EQ(p.provider_baseline_tokens, 1500u);
  // A local estimate that shrank by more than the provider's count: 0, not a wrapped number.
  auto shrunk = std::make_shared<llm::AgentRequestRecord>(*b.baseline_request);
  shrunk->local_tokens = 5000;
  b.baseline_request = shrunk;
  EXPECT_EQ(compaction_pressure(*session_, "auto", 10, "test-model", digest, std::nullopt).tokens, 0u);

  struct Case {
    const char* trigger;
    const char* model;
    std::optional<std::string> digest;
    const char* source;
  };
  const Case fallbacks[] = {{"auto", "other-model", "d", "local_fallback"},
                            {"auto", "test-model", std::nullopt, "local_fallback"},
                            {"auto", "test-model", "e", "local_fallback"},
                            {"manual", "test-model", "d", "local_fallback"},
                            {"overflow", "test-model", "d", "local_fallback"},
                            {"preflight", "test-model", "d", "local_preflight"}};
  for (const Case& c : fallbacks) {
    p = compaction_pressure(*session_, c.trigger, 77, c.model, c.digest, std::nullopt);
    EXPECT_FALSE(p.calibrated) << c.trigger << " " << c.model;
    EXPECT_EQ(p.pressure_source, c.source);
    EXPECT_EQ(p.tokens, 77u);
  }
  // A baseline recorded before the last compaction describes another conversation.
  auto older = std::make_shared<llm::AgentRequestRecord>(*b.baseline_request);
  older->projection_generation = 1;
  b.baseline_request = older;
  p = compaction_pressure(*session_, "auto", 77, "test-model", digest, std::nullopt);
  EXPECT_FALSE(p.calibrated);
  EXPECT_EQ(p.pressure_source, "local_fallback");
}

// The check's snapshot may be left out only when no snapshot could lift the pressure to
// the threshold.
TEST_F(CompactorTest, PressureMayReachTheThresholdWhateverTheSnapshot) {
  config_.max_context = 2000;
  config_.context_compact_pct = 50;
  config_.context_reserve_tokens = 0;  // threshold 1000
  open();
  llm::RequestBaseline& b = *session_->request_baseline;
  llm::AgentRequestRecord record = test_model_record();
  // A recorded snapshot no request matches: the real check falls back to the local count.
  record.request_snapshot.emplace();
  record.request_snapshot->model = "other";
  b.baseline_request = std::make_shared<const llm::AgentRequestRecord>(record);
  b.baseline_input_tokens = 950;

  const std::optional<std::string> digest = "d";
  struct Case {
    const char* trigger;
    uint64_t local;
    const char* model;
    bool may_reach;
  };
  const Case cases[] = {
      {"auto", 149, "test-model", false},  // calibrated 999
      {"auto", 150, "test-model", true},   // calibrated 1000, though this snapshot misses
      {"auto", 150, "other-model", false},  // no calibration for another model
      {"auto", 1000, "other-model", true},  // the local count alone
      {"manual", 0, "test-model", true},
      {"overflow", 0, "test-model", true},
      {"preflight", 0, "test-model", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pressure_may_reach_threshold(*session_, c.trigger, c.local, c.model, digest),
              c.may_reach)
        << c.trigger << " " << c.local << " " << c.model;
  }
  // Where it may, the real check can still skip: the snapshot decides.
  EXPECT_FALSE(compaction_pressure(*session_, "auto", 150, "test-model", digest, std::nullopt)
                   .calibrated);

  // Calibrated below the threshold but the local count at it: a snapshot that misses
  // leaves the local count deciding, so the snapshot must be taken.
  record.local_tokens = 1300;
  b.baseline_request = std::make_shared<const llm::AgentRequestRecord>(record);
  EXPECT_TRUE(pressure_may_reach_threshold(*session_, "auto", 1200, "test-model", digest));
  EXPECT_FALSE(pressure_may_reach_threshold(*session_, "auto", 999, "test-model", digest));
}

// The summary request repeats the latest agent request up to a safe point: every call of
// the aligned part must have its result in it.
TEST_F(CompactorTest, SummaryRequestAlignsWithTheLatestRequest) {
  open();
  const json history[] = {user("q0"), assistant("a0"), user("q1"),     tool_use("t1"),
                          tool_result("t1"), assistant("a1"), user("q2"), assistant("a2")};
  for (const json& m : history) ASSERT_TRUE(session_->conversation.append_conversation_line(m, false));
  const session::MessageList active = stored();
  const size_t cut = 6;
  struct Case {
    const char* name;
    size_t recorded;  // leading messages of the history the latest request sent
    uint64_t generation;
    std::string mode;
    std::optional<std::string> fallback;
    uint64_t aligned;
  };
  const Case cases[] = {
      {"whole history", 8, 0, "cache_aligned", std::nullopt, 6},
      {"call without its result", 4, 0, "partial_aligned", std::nullopt, 3},
      {"before the last compaction", 8, 1, "raw", "projection_generation_changed", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    record_latest_request(session::MessageList(active.begin(), active.begin() + c.recorded),
                          c.generation);
    auto request =
        build_compaction_request(*session_, active, cut, "", false, config_, "test-model");
    ASSERT_TRUE(request) << request.error().full();
    EXPECT_EQ(request->input_mode, c.mode);
    EXPECT_EQ(request->fallback_reason, c.fallback);
    EXPECT_EQ(request->aligned_messages, c.aligned);
    if (c.fallback) {
      EXPECT_EQ(request->system.substr(0, 20), "Summarize coding-age");
      continue;
    }
    EXPECT_EQ(request->system, "sys");
    EXPECT_EQ(request->reduced_suffix_messages, cut - c.aligned);
    ASSERT_EQ(request->messages.size(), cut + 1);
    for (size_t i = 0; i < cut; ++i) EXPECT_EQ(request->messages[i]->value(), history[i]);
    EXPECT_EQ(request->messages.back()->value(), compaction_merge_instruction());
  }

  // A first candidate that is a call without its result leaves nothing to align.
  open();
  const json unanswered[] = {tool_use("t0"), tool_result("t0"), user("q"), assistant("a")};
  for (const json& m : unanswered) {
    ASSERT_TRUE(session_->conversation.append_conversation_line(m, false));
  }
  const session::MessageList started = stored();
  record_latest_request(session::MessageList(started.begin(), started.begin() + 1));
  auto none = build_compaction_request(*session_, started, 2, "", false, config_, "test-model");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->fallback_reason, "no_safe_message_prefix");
}

// Once compacted, the agent's requests begin with the checkpoint and the confirmed plan:
// the aligned candidate does too, while the plain input starts with the checkpoint only.
TEST_F(CompactorTest, SecondCompactionAlignsWithTheCheckpointsInFront) {
  open();
  exchanges(4);
  test_support::write_file(session_->paths.plan_path, "step one\n");
  const session::MessageList active = stored();
  const session::MessageList front = {
      session::make_message(compaction_checkpoint_message("earlier")),
      session::make_message(**active_plan_checkpoint_message(*session_))};
  session::MessageList sent = front;
  sent.insert(sent.end(), active.begin(), active.end());
  record_latest_request(sent);
  auto aligned = build_compaction_request(*session_, active, 4, "earlier", true, config_, "test-model");
  ASSERT_TRUE(aligned) << aligned.error().full();
  EXPECT_EQ(aligned->input_mode, "cache_aligned");
  EXPECT_EQ(aligned->aligned_messages, 6u);
  EXPECT_EQ(aligned->messages[0]->value(), front[0]->value());
  EXPECT_EQ(aligned->messages[1]->value(), front[1]->value());

  {
    std::lock_guard lock(session_->request_baseline->mu);
    session_->request_baseline->latest_request.reset();
  }
  auto raw = build_compaction_request(*session_, active, 4, "earlier", true, config_, "test-model");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->fallback_reason, "no_recent_agent_request");
  EXPECT_EQ(raw->messages[0]->value(), front[0]->value());
  EXPECT_EQ(raw->messages[1]->value(), active[0]->value());
}

// The record of a compaction whose summary request repeated the agent's whole request.
TEST_F(CompactorTest, CacheAlignedRunRecordsItsFigures) {
  open();
  exchanges(6);
  const session::MessageList active = stored();
  const size_t cut = session::choose_compaction_cut(active, config_.context_compact_tail_tokens);
  ASSERT_GT(cut, 0u);
  record_latest_request(active);
  const session::MessageList aligned(active.begin(), active.begin() + cut);
  const auto aligned_tokens = llm::estimate_request_tokens(aligned, "sys", {});
  ASSERT_TRUE(aligned_tokens);
  server_.reply(Reply::answer("Task focus: aligned"));
  auto outcome = compact();
  ASSERT_TRUE(outcome) << outcome.error().full();
  EXPECT_EQ(outcome->text,
            fmt::format("compacted_at_trigger=manual_kept={}_input_reduction=false_input_mode="
                        "cache_aligned_aligned_messages={}_aligned_estimated_tokens={}_reduced_"
                        "suffix_messages=0_fallback_reason=none",
                        active.size() - cut, cut, *aligned_tokens));
  const json body = server_.request(0).body_json();
  EXPECT_EQ(body["messages"][0], (json{{"content", "sys"}, {"role", "system"}}));
  EXPECT_EQ(body["messages"].size(), cut + 2);
}

// The reduced transcript keeps a long tool result at 2000 characters: its head and tail,
// or, when lines need attention, the result cut to leave room for them and a 64-character
// allowance, then the lines.
// A summary request over the budget leaves out tool results, batch by batch from the
// oldest, before any message: the user's request stays, and so do the newest results.
// In both input forms, each searched over the messages' costs.
TEST_F(CompactorTest, ResultsAreLeftOutOfASummaryRequestBeforeTheUsersRequest) {
  use_summary_input_budget_of_5000();
  for (const bool reduced : {false, true}) {
    config_.context_compact_input_reduction = reduced;
    open();
    session::MessageList active;
    active.push_back(session::make_message(user("PROMPT-MARK look at the eight files")));
    for (int i = 1; i <= 8; ++i) {
      const std::string id = fmt::format("call_{}", i);
      active.push_back(session::make_message(tool_use(id)));
      session::ToolResult r;
      r.tool_use_id = id;
      // 3,000 bytes, within a quarter of the budget; lines that need attention, so that
      // the reduced form keeps much of each.
      for (int line = 0; line < 60; ++line) {
        r.content += fmt::format("RESULT-{} error {:02} {}\n", i, line, std::string(31, 'x'));
      }
      active.push_back(session::make_message(session::build_tool_results_message(std::span(&r, 1))));
    }
    active.push_back(session::make_message(assistant("read them")));
    const size_t cut = active.size() - 1;
    auto built = build_compaction_request(*session_, active, cut, "", false, config_, "test-model");
    ASSERT_TRUE(built) << built.error().full();
    std::string sent;
    for (const session::MessageRef& m : built->messages) sent += m->value().dump();
    EXPECT_NE(sent.find("PROMPT-MARK"), std::string::npos) << reduced;
    EXPECT_NE(sent.find("did not fit the summary input budget and was left out"), std::string::npos)
        << reduced;
    EXPECT_EQ(sent.find("RESULT-1 error"), std::string::npos) << reduced;
    EXPECT_NE(sent.find("RESULT-8 error"), std::string::npos) << reduced;
    EXPECT_TRUE(built->omitted_note.empty()) << built->omitted_note;
    auto estimate = llm::estimate_request_tokens(built->messages, built->system, built->tools);
    ASSERT_TRUE(estimate);
    EXPECT_LE(*estimate, 5000u);
  }
}

// A summary request whose history holds one answer of 40 results, each too small to
// cut and together over a quarter of the budget: they go to one listing. When the disk
// refuses the listing the request is not built, and the error is the listing's storage
// error (the file and the cause), never a request over the budget; with room, the
// listing is made and the request fits.
TEST_F(CompactorTest, ASummaryRequestWhoseListingTheDiskRefusesFailsWithItsStorageError) {
  use_summary_input_budget_of_5000();
  config_.context_compact_input_reduction = false;
  open();
  auto ops = std::make_shared<test_support::FailingFileOps>();
  session_->file_ops = ops;
  session::MessageList active;
  active.push_back(session::make_message(user("read the forty files")));
  std::vector<json> uses;
  std::vector<session::ToolResult> results(40);
  for (size_t i = 0; i < results.size(); ++i) {
    const std::string id = fmt::format("call_{}", i);
    uses.push_back(session::tool_use_block(id, json{{"path", fmt::format("f{}", i)}}, "Read"));
    results[i].tool_use_id = id;
    results[i].content = fmt::format("RESULT-{} {}", i, std::string(440, 'r'));
  }
  active.push_back(session::make_message(session::assistant_message("", "", std::move(uses))));
  active.push_back(session::make_message(session::build_tool_results_message(results)));
  active.push_back(session::make_message(assistant("read them")));
  const auto build = [&] {
    return build_compaction_request(*session_, active, active.size() - 1, "", false, config_,
                                    "test-model");
  };

  ops->fail_always(test_support::FileOp::kWriteAll, ENOSPC);
  auto refused = build();
  ASSERT_FALSE(refused) << "built without the listing";
  EXPECT_NE(refused.error().message().find(
                "tool results that a request cannot hold together was not stored: failed to "
                "write "),
            std::string::npos)
      << refused.error().full();
  EXPECT_NE(refused.error().full().find("No space left on device"), std::string::npos)
      << refused.error().full();

  ops->reset();
  auto built = build();
  ASSERT_TRUE(built) << built.error().full();
  std::string sent;
  for (const session::MessageRef& m : built->messages) sent += m->value().dump();
  EXPECT_NE(sent.find("artifact://"), std::string::npos);
  auto estimate = llm::estimate_request_tokens(built->messages, built->system, built->tools);
  ASSERT_TRUE(estimate);
  EXPECT_LE(*estimate, 5000u);
}

// A summary longer than the requests keep of one, whose whole text the disk refuses to
// store as an artifact: nothing is cut and nothing compacted, the compaction fails with
// the storage error; with room, the summary is cut and the artifact holds it whole.
TEST_F(CompactorTest, ASummaryWhoseArtifactTheDiskRefusesCompactsNothing) {
  use_summary_input_budget_of_5000();
  open();
  exchanges(6);
  auto ops = std::make_shared<test_support::FailingFileOps>();
  session_->file_ops = ops;
  std::string summary = "Task focus: the start ";
  for (int i = 0; summary.size() < 12000; ++i) summary += fmt::format("step {:04} done; ", i);
  summary += "the end";
  for (int i = 0; i < 2; ++i) {
    server_.reply(Reply::sse().text(summary).finish("stop").usage(100, 10).done());
  }

  ops->fail_always(test_support::FileOp::kWriteAll, ENOSPC);
  auto refused = compact();
  ASSERT_FALSE(refused) << "compacted with a cut summary no file keeps whole";
  EXPECT_NE(refused.error().message().find(fmt::format(
                "the compaction summary of {} bytes that a request cannot hold whole was not "
                "stored as an artifact: ",
                summary.size())),
            std::string::npos)
      << refused.error().full();
  EXPECT_NE(refused.error().full().find("No space left on device"), std::string::npos)
      << refused.error().full();
  EXPECT_EQ(state().active_start, 0u);
  EXPECT_TRUE(state().summary.empty());

  ops->reset();
  auto compacted = compact();
  ASSERT_TRUE(compacted) << compacted.error().full();
  ASSERT_EQ(compacted->kind, CompactionOutcome::Kind::Compacted) << compacted->text;
  const std::string kept = state().summary;
  EXPECT_LT(kept.size(), summary.size());
  const std::optional<std::string> artifact = tools::noted_artifact(kept);
  ASSERT_TRUE(artifact) << kept;
  EXPECT_NE(test_support::read_file(session_->paths.artifacts_dir / (*artifact + ".txt"))
                .find(summary),
            std::string::npos);
}

// Lowers the session's learned window to `window` when the first file is written through
// it: another request of the run (a sibling sub-agent) refused as the summary request is
// being built, after the build measured its budget.
class SiblingRefusesAtTheFirstWrite final : public test_support::ForwardingFileOps {
 public:
  SiblingRefusesAtTheFirstWrite(runtime::SessionContext& session, uint64_t window)
      : session_(session), window_(window) {}
  Status write_all(int fd, std::string_view data) override {
    if (!lowered_) {
      lowered_ = true;
      session_.server_window->lower(window_);
    }
    return ForwardingFileOps::write_all(fd, data);
  }
  bool lowered_ = false;

 private:
  runtime::SessionContext& session_;
  uint64_t window_;
};

// A summary request built within the budget of the window known when its build began,
// while the run learned a smaller one (a sibling's refusal while an oversized message was
// being kept as an artifact): it is over the budget now in force and is not sent; the
// error names both numbers.
TEST_F(CompactorTest, ASummaryRequestOverTheBudgetLearnedWhileItWasBuiltIsNotSent) {
  config_.max_context = 1'000'000;
  config_.context_compact_max_output_tokens = 8192;
  open();
  ASSERT_TRUE(session_->server_window->lower(40'000));
  ASSERT_TRUE(session_->conversation.append_conversation_line(
      user("the long one " + std::string(40'000, 'b')), false));
  ASSERT_TRUE(session_->conversation.append_conversation_line(assistant("read it"), false));
  exchanges(150, 400);
  auto ops = std::make_shared<SiblingRefusesAtTheFirstWrite>(*session_, kSmallestServerWindow);
  session_->file_ops = ops;
  const size_t before = server_.request_count();
  server_.reply(Reply::answer("Task focus: the long session"));
  auto compacted = compact("manual");
  ASSERT_TRUE(ops->lowered_) << "nothing was written while the request was built";
  ASSERT_FALSE(compacted) << compacted->text;
  EXPECT_EQ(server_.request_count(), before);
  // The budget within 16,384 tokens: less the output limit's share (4,096) and the margin
  // (512).
  const std::regex text(R"(compaction summary input exceeds configured budget: (\d+) > (\d+) tokens)");
  std::smatch match;
  const std::string message = compacted.error().message();
  ASSERT_TRUE(std::regex_match(message, match, text)) << compacted.error().full();
  EXPECT_EQ(std::stoull(match[2]), 11'776u);
  const uint64_t estimate = std::stoull(match[1]);
  EXPECT_GT(estimate, 11'776u);
  EXPECT_LE(estimate, 40'000u - 8'192u);
  EXPECT_EQ(state().active_start, 0u);
}

// The plans are measured as the request estimate measures them (the wire projection),
// not by the stored messages: what only the session's files keep of a result (its
// tool's metadata) costs the request nothing, so no more results are left out than the
// budget needs. A left-out result would not have fitted beside the rest.
TEST_F(CompactorTest, ASummaryRequestLeavesOutOnlyWhatTheEstimateCannotHold) {
  use_summary_input_budget_of_5000();
  config_.context_compact_input_reduction = false;
  open();
  session::MessageList active;
  active.push_back(session::make_message(user("look at the eight files")));
  for (int i = 1; i <= 8; ++i) {
    const std::string id = fmt::format("call_{}", i);
    active.push_back(session::make_message(tool_use(id)));
    session::ToolResult r;
    r.tool_use_id = id;
    r.content = fmt::format("RESULT-{} {}", i, std::string(2400, 'r'));
    r.metadata = std::make_shared<const json>(json{{"stored_only", std::string(6000, 'm')}});
    active.push_back(session::make_message(session::build_tool_results_message(std::span(&r, 1))));
  }
  active.push_back(session::make_message(assistant("read them")));
  auto built = build_compaction_request(*session_, active, active.size() - 1, "", false, config_,
                                        "test-model");
  ASSERT_TRUE(built) << built.error().full();
  std::string sent;
  for (const session::MessageRef& m : built->messages) sent += m->value().dump();
  int newest_left_out = 0;
  for (int i = 1; i <= 8; ++i) {
    if (sent.find(fmt::format("RESULT-{} ", i)) == std::string::npos) newest_left_out = i;
  }
  ASSERT_GT(newest_left_out, 0) << "nothing was left out";
  EXPECT_LT(newest_left_out, 8);
  auto estimate = llm::estimate_request_tokens(built->messages, built->system, built->tools);
  ASSERT_TRUE(estimate);
  EXPECT_LE(*estimate, 5000u);
  // The newest result left out (some 800 tokens) would not have fitted beside the rest.
  EXPECT_GT(*estimate + 800, 5000u) << "left out up to RESULT-" << newest_left_out;
}

// Each result here comes after a note that stands between it and its call, so no
// message's cost holds the call's large input, which is sent with the result: the plan
// chosen still fits by the request's own estimate.
TEST_F(CompactorTest, ACallAwayFromItsResultStillGivesAPlanWithinTheBudget) {
  use_summary_input_budget_of_5000();
  config_.context_compact_input_reduction = false;
  open();
  session::MessageList active;
  active.push_back(session::make_message(user("write the eight files")));
  for (int i = 1; i <= 8; ++i) {
    const std::string id = fmt::format("call_{}", i);
    std::vector<json> uses{session::tool_use_block(
        id, json{{"path", fmt::format("f{}", i)}, {"content", std::string(1500, 'w')}}, "Write")};
    active.push_back(session::make_message(session::assistant_message("", "", std::move(uses))));
    json note = user(fmt::format("<system-reminder>note {}</system-reminder>", i));
    note["internal"] = true;
    active.push_back(session::make_message(std::move(note)));
    session::ToolResult r;
    r.tool_use_id = id;
    r.content = fmt::format("RESULT-{} {}", i, std::string(1200, 'r'));
    active.push_back(session::make_message(session::build_tool_results_message(std::span(&r, 1))));
  }
  active.push_back(session::make_message(assistant("wrote them")));
  auto built = build_compaction_request(*session_, active, active.size() - 1, "", false, config_,
                                        "test-model");
  ASSERT_TRUE(built) << built.error().full();
  auto estimate = llm::estimate_request_tokens(built->messages, built->system, built->tools);
  ASSERT_TRUE(estimate);
  EXPECT_LE(*estimate, 5000u);
}

// The plan chosen is the first whose request fits, to the token: under a budget just
// large enough for the history with the results of its k oldest batches left out, the
// summary request is that history, in both input forms and whatever the sizes are
// modulo the estimate's three bytes a token. With every result left out (k = 8), the
// first plan that leaves out messages is larger than that one, as the note standing for
// them is longer than the prompt it would replace: the prompt stays.
TEST_F(CompactorTest, ASummaryRequestIsTheFirstPlanThatFitsToTheToken) {
  config_.context_reserve_tokens = 500;
  config_.max_tokens = 500;
  config_.context_compact_max_output_tokens = 1000;
  const std::string left_out =
      "[this result did not fit the summary input budget and was left out; "
      "session://current/history still holds it]";
  // The history with the results of its `k` oldest batches left out; `a` and `b` bytes
  // added to the prompt and to the oldest result.
  const auto history = [&](int k, size_t a, size_t b) {
    session::MessageList active;
    active.push_back(session::make_message(user("PROMPT-MARK" + std::string(a, 'p'))));
    for (int i = 1; i <= 8; ++i) {
      const std::string id = fmt::format("call_{}", i);
      std::vector<json> uses{session::tool_use_block(id, json{{"path", "f"}}, "Read")};
      active.push_back(session::make_message(
          session::assistant_message("", std::string(2000, 'a'), std::move(uses))));
      session::ToolResult r;
      r.tool_use_id = id;
      r.content = i <= k
                      ? left_out
                      : fmt::format("RESULT-{} {}", i, std::string(3000 + (i == 1 ? b : 0), 'r'));
      active.push_back(
          session::make_message(session::build_tool_results_message(std::span(&r, 1))));
    }
    active.push_back(session::make_message(assistant("read them")));
    return active;
  };
  const auto sent = [](const CompactionRequest& r) {
    std::string out;
    for (const session::MessageRef& m : r.messages) out += m->value().dump() + "\n";
    return out;
  };
  for (const bool reduced : {false, true}) {
    config_.context_compact_input_reduction = reduced;
    open();
    for (const int k : {3, 8}) {
      for (size_t a = 0; a < 3; ++a) {
        for (size_t b = 0; b < 3; ++b) {
          const session::MessageList planned = history(k, a, b);
          const size_t cut = planned.size() - 1;
          config_.max_context = 1'000'000;
          auto expected =
              build_compaction_request(*session_, planned, cut, "", false, config_, "test-model");
          ASSERT_TRUE(expected) << expected.error().full();
          auto tokens =
              llm::estimate_request_tokens(expected->messages, expected->system, expected->tools);
          ASSERT_TRUE(tokens);
          // A summary input budget of `tokens`: a window of 40,000 tokens, above those a
          // request keeps a margin below, less the output limit.
          config_.max_context = 40'000;
          config_.context_compact_max_output_tokens = static_cast<int32_t>(40'000 - *tokens);
          auto built = build_compaction_request(*session_, history(0, a, b), cut, "", false,
                                                config_, "test-model");
          ASSERT_TRUE(built) << built.error().full();
          EXPECT_EQ(sent(*built), sent(*expected))
              << "reduced " << reduced << ", k " << k << ", a " << a << ", b " << b;
        }
      }
    }
  }
}

TEST(ReducedTranscript, LongToolResults) {
  const std::string panic = "panic: index out of range";
  std::string with_panic = std::string(2500, 'x') + "\n" + panic + "\n" + std::string(2474, 'y');
  struct Case {
    std::string result;
    size_t head;  // characters of the result before the marker that follows them
    std::string marker;
    std::string tail;  // what ends the reduced result
  };
  const Case cases[] = {
      {std::string(5000, 'r'), 1313, "\n... tool content reduced ...\n", std::string(657, 'r')},
      {with_panic, 1936 - panic.size(), "\n... extracted evidence ...\n", panic},
  };
  for (const Case& c : cases) {
    session::ToolResult r;
    r.tool_use_id = "t";
    r.content = c.result;
    const std::string transcript =
        reduced_history_transcript({session::build_tool_results_message(std::span(&r, 1))});
    const std::string open = "<conversation>\n[tool_result id=t] ";
    const std::string close = "\n</conversation>";
    ASSERT_TRUE(transcript.starts_with(open) && transcript.ends_with(close)) << transcript;
    const std::string reduced =
        transcript.substr(open.size(), transcript.size() - open.size() - close.size());
    EXPECT_EQ(reduced.find(c.marker), c.head);
    EXPECT_TRUE(reduced.ends_with(c.tail));
    EXPECT_EQ(reduced.size(), c.head + c.marker.size() + c.tail.size());
  }
}

TEST(StripDsTags, RemovesOnlyDsTags) {
  EXPECT_EQ(strip_ds_tags("a <ds_x k=\"v\">word</ds_x> <b>bold</b> <ds_>"), "a word <b>bold</b> <ds_>");
}

TEST(ShortenToolContent, HeadMarkerTail) {
  const std::string text(5000, 'x');
  const std::string out = shorten_tool_content(text, 2000);
  EXPECT_EQ(out.size(), 2000u);
  EXPECT_EQ(out.find("\n... tool content reduced ...\n"), 1313u);
  EXPECT_EQ(shorten_tool_content("short", 2000), "short");
}

}  // namespace
}  // namespace vesk::agent
