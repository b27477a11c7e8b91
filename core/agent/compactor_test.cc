#include "core/agent/compactor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/agent/turn_services.h"
#include "core/llm/provider.h"
#include "core/session/event_log.h"
#include "core/runtime/session_init.h"
#include "tests/support/files.h"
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

  // A new session in a directory of its own.
  void open() {
    session_.reset();
    const fs::path dir = tmp_.path() / std::to_string(++opened_);
    fs::create_directories(dir);
    auto o = test_support::scripted_session_options(config_, dir, server_.chat_url(), console_, {});
    auto r = runtime::init_session(std::move(o));
    ASSERT_TRUE(r) << r.error().full();
    session_ = r->context;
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

TEST_F(CompactorTest, InterruptStopsTheSummaryRequestQuickly) {
  open();
  exchanges(6);
  auto gate = std::make_shared<testing::Gate>();
  server_.reply(Reply::sse().text("Task").wait_for(gate).finish("stop").done());
  std::chrono::steady_clock::time_point raised;
  std::thread raiser([&] {
    ASSERT_TRUE(server_.wait_for_requests(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
  // About one poll interval; generous for a loaded machine, far below the hang.
  EXPECT_LT(ended - raised, std::chrono::seconds(2));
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

TEST_F(CompactorTest, ProviderBaselineCalibratesOnlyAMatchingRequest) {
  open();
  llm::RequestBaseline& b = *session_->request_baseline;
  llm::AgentRequestRecord record;
  record.model_id = "test-model";
  record.prefix_digest = "d";
  record.local_tokens = 100;
  record.projection_generation = 1;  // from before a compaction that never happened here
  b.latest_request = record;
  record_provider_usage_baseline(*session_, session::TokenUsage{.input_tokens = 1000, .cache_read_tokens = 500});
  EXPECT_FALSE(b.baseline_request);

  record.projection_generation = 0;
  b.latest_request = record;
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
  b.baseline_request->local_tokens = 5000;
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
