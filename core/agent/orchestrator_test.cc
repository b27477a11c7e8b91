/*
 * Runs a real orchestrator behind a `RuntimeHandle` and checks what comes out of it, with the turn
 * loop replaced by a lambda whose result the test picks. A test submits a turn, a model switch or
 * a compaction, then compares the reply, the UI calls and the lines written to the event log. UI
 * events that belong to a turn are replayed into a `Screen`; those outside turns end up in the
 * `Observer`. The session, forwarding UI, command channel and orchestrator are wired once by
 * `start()`, so settings must be changed before it. The last test needs none of this and feeds
 * errors straight to the classifier.
 */
#include "core/agent/orchestrator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "core/agent/turn_services.h"
#include "core/llm/provider.h"
#include "core/runtime/observer.h"
#include "core/runtime/session_init.h"
#include "tests/support/failing_file_ops.h"
#include "tests/support/jsonl_file.h"
#include "tests/support/recording_console.h"
#include "tests/support/scripted_session.h"
#include "tests/support/stub_turn_services.h"
#include "tests/support/temp_dir.h"

namespace vesk::agent {
namespace {

using nlohmann::json;
using runtime::RuntimeError;
using runtime::TurnStatus;

// The session's services; the batch and decision are never reached by the fake loop.
class Services final : public test_support::StubTurnServices {
 public:
  // The fake loop passes this value on to `publish_stats_snapshot`; a null belief counts as 0.
  double belief_value(const ReliabilityBelief* b) const override { return b ? b->value() : 0; }
};

// What the front end would show: the replayed calls of a turn's stream.
struct Screen final : ui::UiSink {
  // Text accumulates, so a `Screen` used for two turns holds the output of both.
  void on_text(std::string_view t) override { text += t; }
  void on_error(std::string_view m) override { errors.emplace_back(m); }
  void on_notice(std::string_view m) override { notices.emplace_back(m); }
  void on_stats(std::string_view title, const ui::StatsView&) override {
    stats.emplace_back(title);
  }
  std::string text;
  std::vector<std::string> errors, notices, stats;
};

// Keeps the text of every notice, error and stop the runtime forwards outside turns.
struct Observer final : runtime::RuntimeEventObserver {
  // Drops events that carry a turn id, because `turn()` replays those into a `Screen` from the
  // turn's own stream. The lock guards `lines` against a concurrent `take()`.
  Status observe(const runtime::RuntimeEvent& e, const CancelToken&) override {
    // Turns the replayed UI calls back into tagged lines such as `stop:end_turn`. It only borrows
    // the vector, which works because the sink lives for a single replay under the lock.
    struct Lines final : ui::UiSink {
      explicit Lines(std::vector<std::string>& out) : out(out) {}
      void on_notice(std::string_view m) override { out.push_back(fmt::format("notice:{}", m)); }
      void on_error(std::string_view m) override { out.push_back(fmt::format("error:{}", m)); }
      void on_turn_stop(std::string_view r) override { out.push_back(fmt::format("stop:{}", r)); }
      void on_stats(std::string_view t, const ui::StatsView&) override {
        out.push_back(fmt::format("stats:{}", t));
      }
      std::vector<std::string>& out;
    };
    std::lock_guard lock(mu);
    if (!e.turn_id) {
      Lines sink(lines);
      runtime::replay_ui_event(sink, e.event);
    }
    return {};
  }
  // Leaves the list empty, so a second call returns only what arrived after the first.
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// The loop lambda reads `next_` through `this` at each turn, so a test may replace it between
// turns, while changes to `config_` count only before `start()`.
class OrchestratorTest : public ::testing::Test {
 protected:
  void SetUp() override { config_ = test_support::scripted_agent_config("http://127.0.0.1:9"); }
  // Stops the orchestrator while the fixture is still whole: its loop lambda uses `this`, and
  // `next_` and `loops_` are destroyed before `handle_`. The handle is null when a test has
  // already dropped it.
  void TearDown() override {
    if (handle_) (void)handle_->shutdown();
  }

  // Builds the chain in dependency order: the forwarding UI needs the observer's handle, the
  // session needs the forwarding UI, and the orchestrator needs the session and the receiving end
  // of the channel.
  void start() {
    observer_handle_ = runtime::spawn_event_observer(observer_);
    forwarding_ = std::make_shared<runtime::ForwardingUi>(observer_handle_);
    auto o = test_support::scripted_session_options(
        config_, tmp_.path(), config_.base_url + "/chat/completions", console_, forwarding_);
    // Has to be set before the options are moved into `init_session`. The fixture keeps its own
    // pointer to the same object, so a test can switch write failures on in the middle of a
    // session.
    o.event_log_options.file_ops = event_log_ops_;
    auto r = runtime::init_session(std::move(o));
    ASSERT_TRUE(r) << r.error().full();
    session_ = r->context;

    auto [tx, rx] = async::make_channel<runtime::RuntimeCommand>();
    // `compact` is not set here, so manual compactions run the default `run_manual_compaction`,
    // and `forced_model` starts empty, so turns begin with the configured model.
    OrchestratorState state{
        .context = session_,
        .commands = std::move(rx),
        .services = std::make_shared<Services>(),
        .belief = ReliabilityBelief::from_config(config_),
        .run_loop = [this](AgentContext& ctx, std::string_view, ReliabilityBelief* belief,
                           TurnServices& services) -> Result<TurnResult> {
          // Lets a test prove that a turn was answered without the loop being entered.
          ++loops_;
          ctx.session->ui->on_text("hello");
          ctx.turn.answer_text = "hello";
          // Two calls with one problem result must come back as `tool_call_count` 2 and
          // `tool_error_count` 1. The values differ so that a mix-up of the two fields would show.
          ctx.turn.tool_call_count = 2;
          ctx.turn.problem_result_count = 1;
          // Publishes from inside the loop, which adds the middle one of the three statistics
          // updates an ordinary turn shows.
          services.publish_stats_snapshot(ctx, services.belief_value(belief));
          // Returns a copy, so the same result serves every later turn until the test assigns
          // another.
          return next_;
        }};
    handle_ = std::make_unique<runtime::RuntimeHandle>(
        runtime::session_locator(session_->paths, tmp_.path(), tmp_.path(), "s1", true), session_,
        forwarding_, std::move(tx), spawn_orchestrator(std::move(state)));
  }

  // Submits a turn and drains its stream through `finish`, replaying each event into `screen`. A
  // refused submission is returned as the error before any stream check. Otherwise the stream must
  // hold at least one event, begin with kind 0 and end with kind 15.
  runtime::TurnOutput turn(Screen& screen) {
    auto submitted = handle_->submit_turn("go");
    if (!submitted) return std::unexpected(submitted.error());
    std::vector<uint8_t> kinds;
    auto out = submitted->finish([&](runtime::RuntimeEvent e) {
      kinds.push_back(e.event.kind());
      runtime::replay_ui_event(screen, e.event);
    });
    EXPECT_FALSE(kinds.empty());
    // `EXPECT_FALSE` does not leave the function, so `front()` and `back()` need a guard of their
    // own against an empty vector.
    if (!kinds.empty()) {
      EXPECT_EQ(kinds.front(), 0);
      EXPECT_EQ(kinds.back(), 15);
    }
    return out;
  }

  // The turn-engine events of the log, from the `runtime_turn_started` of the last turn.
  std::vector<json> last_turn_events() {
    std::vector<json> out;
    for (json& e : test_support::read_jsonl(session_->paths.events_path)) {
      // Clearing before the push leaves the start event itself at index 0. Tests rely on that: in
      // a turn that reaches the loop, index 1 is `turn_start`, 2 is the tracking or error event
      // and 3 is `turn_final`.
      if (e["type"] == "runtime_turn_started") out.clear();
      out.push_back(std::move(e));
    }
    return out;
  }
  static std::vector<std::string> types(const std::vector<json>& events) {
    std::vector<std::string> out;
    for (const json& e : events) out.push_back(e["type"]);
    return out;
  }

  // Declared first and therefore destroyed last, after the session and the handle whose files lie
  // in this directory.
  test_support::TempDir tmp_{"vesk-orchestrator"};
  config::AgentConfig config_;
  std::shared_ptr<test_support::RecordingConsole> console_ =
      std::make_shared<test_support::RecordingConsole>();
  std::shared_ptr<Observer> observer_ = std::make_shared<Observer>();
  std::shared_ptr<runtime::EventObserverHandle> observer_handle_;
  std::shared_ptr<runtime::ForwardingUi> forwarding_;
  runtime::SessionContextRef session_;
  std::unique_ptr<runtime::RuntimeHandle> handle_;
  // The default value stands for a normal end of turn: it is logged as decision `Stop` and
  // answered with status `Ok`.
  Result<TurnResult> next_ = TurnResult{};
  int loops_ = 0;
  // The event log's file operations, which a test may make fail.
  std::shared_ptr<test_support::FailingFileOps> event_log_ops_ =
      std::make_shared<test_support::FailingFileOps>();
};

TEST_F(OrchestratorTest, OrdinaryTurnIsFramedByItsEventsAndStatistics) {
  start();
  Screen screen;
  auto out = turn(screen);
  ASSERT_TRUE(out) << runtime::display_runtime_error(out.error());
  const runtime::TurnResult& r = out->result;
  EXPECT_EQ(out->turn_id, "s1:1");
  EXPECT_EQ(r.status, TurnStatus::Ok);
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_EQ(r.text, "hello");
  EXPECT_EQ(r.tool_call_count, 2u);
  EXPECT_EQ(r.tool_error_count, 1u);
  // Only the prefix of this id is fixed; the full value is compared with the one in `turn_final`
  // below.
  EXPECT_TRUE(r.billing_turn_id.starts_with("turn-")) << r.billing_turn_id;
  EXPECT_EQ(screen.text, "hello");
  // Two from the orchestrator around the loop, one from the loop itself.
  EXPECT_EQ(screen.stats, (std::vector<std::string>{"test-model", "test-model", "test-model"}));

  std::vector<json> events = last_turn_events();
  // The comparison is exact, so an additional event in the log or a changed order fails the test.
  ASSERT_EQ(types(events), (std::vector<std::string>{"runtime_turn_started", "turn_start",
                                                     "turn_tracking", "turn_final"}));
  EXPECT_EQ(events[0]["turn_id"], "s1:1");
  EXPECT_EQ(events[1]["model"], "test-model");
  EXPECT_TRUE(events[1]["forced_model"].is_null());
  EXPECT_DOUBLE_EQ(events[1]["belief"].get<double>(), 0.75);
  EXPECT_EQ(events[2]["decision"], "Stop");
  EXPECT_EQ(events[3]["billing_turn_id"], r.billing_turn_id);
  EXPECT_EQ(events[3]["status"], "ok");
  EXPECT_EQ(events[3]["tool_error_count"], 1);
  EXPECT_TRUE(events[3]["error"].is_null());
}

// Feeds one loop result after another through the same session and checks for each the reply's
// status and error, the error lines on screen and the third event of the log.
TEST_F(OrchestratorTest, OutcomesAndFailuresMapToStatusErrorAndEvents) {
  struct Case {
    Result<TurnResult> loop;
    TurnStatus status;
    std::optional<std::string> error;
    std::vector<std::string> error_lines;
    std::string last_event;  // turn_tracking decision, or turn_error category/severity
  };
  // Builds a successful `Result` holding the given outcome, as opposed to the last case, where the
  // loop itself fails.
  auto outcome = [](TurnOutcome::Kind kind, std::string message = {}) {
    return Result<TurnResult>(TurnResult{TurnOutcome{kind, std::move(message)}, {}});
  };
  // The error text and the screen do not always agree. An interruption is named in the reply but
  // shows no error line, and neither does a stop whose message is exactly `interrupted`, although
  // its status is `Failed`. In the last case the reply holds only the outer context `model request
  // failed`, the screen puts `Turn execution error: ` before it, and the category comes from the
  // inner `HTTP 429`, giving `RateLimit/Warning`.
  const std::vector<Case> cases = {
      {outcome(TurnOutcome::Kind::Interrupted),
       TurnStatus::Interrupted,
       "interrupted",
       {},
       "Interrupted"},
      {outcome(TurnOutcome::Kind::MaxTurnsExceeded),
       TurnStatus::MaxTurnsExceeded,
       "max_turns exhausted before end_turn",
       {"max_turns exhausted before end_turn"},
       "MaxTurnsExceeded"},
      {outcome(TurnOutcome::Kind::Stopped, "stop: looping"),
       TurnStatus::Failed,
       "stop: looping",
       {"stop: looping"},
       "Failed"},
      {outcome(TurnOutcome::Kind::Stopped, "interrupted"),
       TurnStatus::Failed,
       "interrupted",
       {},
       "Failed"},
      {fail(Error("HTTP 429: slow down").context("model request failed")),
       TurnStatus::Failed,
       "model request failed",
       {"Turn execution error: model request failed"},
       "RateLimit/Warning"},
  };
  start();
  for (const Case& c : cases) {
    next_ = c.loop;
    Screen screen;
    auto out = turn(screen);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->result.status, c.status) << c.last_event;
    EXPECT_EQ(out->result.error, c.error) << c.last_event;
    EXPECT_EQ(screen.errors, c.error_lines) << c.last_event;
    std::vector<json> events = last_turn_events();
    // Either way the turn logs four events: `turn_tracking` and `turn_error` take the same place
    // between `turn_start` and `turn_final`.
    ASSERT_EQ(events.size(), 4u) << c.last_event;
    const json& e = events[2];
    // Reduces both event forms to one string, so that a case can name its expectation in a single
    // field.
    const std::string seen = e["type"] == "turn_tracking"
                                 ? e["decision"].get<std::string>()
                                 : fmt::format("{}/{}", e["category"].get<std::string>(),
                                               e["severity"].get<std::string>());
    EXPECT_EQ(seen, c.last_event);
    EXPECT_EQ(events[3]["status"], turn_status_word(c.status));
  }
}

TEST_F(OrchestratorTest, LatchedPersistenceFaultFailsTheTurnWithoutRunningIt) {
  start();
  // Latches the fault before the turn is submitted; the returned error is the very text the reply
  // and the screen must repeat.
  const Error fault = session::latch_persistence_fault(*session_->persistence_fault,
                                                       tmp_.path() / "todos.json", "disk gone");
  Screen screen;
  auto out = turn(screen);
  ASSERT_TRUE(out);
  EXPECT_EQ(loops_, 0);
  EXPECT_EQ(out->result.status, TurnStatus::Failed);
  EXPECT_EQ(out->result.error, fault.full());
  EXPECT_EQ(screen.errors, std::vector<std::string>{fault.full()});
  // One update instead of the three of an ordinary turn. The log is shorter too: without a loop
  // run there is neither a `turn_start` nor a tracking event.
  EXPECT_EQ(screen.stats.size(), 1u);
  EXPECT_EQ(types(last_turn_events()),
            (std::vector<std::string>{"runtime_turn_started", "turn_final"}));
}

TEST_F(OrchestratorTest, ModelSwitchSetsAndClearsTheForcedModel) {
  // The configured name is compared trimmed: switching back to it clears the forced one.
  config_.model = " test-model ";
  start();
  // Three blanks are empty once trimmed, so the switch is refused with a command error and the
  // model stays as it was.
  EXPECT_EQ(handle_->switch_model("   "),
            std::unexpected(RuntimeError::command("Model name must not be empty.")));
  // The blanks around the name are trimmed as well. The reply then carries both the resolved model
  // name and the short `pro` for display.
  auto pro = handle_->switch_model(" pro ");
  ASSERT_TRUE(pro) << runtime::display_runtime_error(pro.error());
  EXPECT_EQ(pro->model.model, "deepseek-v4-pro");
  EXPECT_EQ(pro->model.display, "pro");
  EXPECT_EQ(pro->stats.max_context, config_.max_context);
  EXPECT_DOUBLE_EQ(pro->stats.belief, 0.75);

  Screen screen;
  ASSERT_TRUE(turn(screen));
  json start_event = last_turn_events()[1];
  EXPECT_EQ(start_event["model"], "deepseek-v4-pro");
  EXPECT_EQ(start_event["model_alias"], "pro");
  EXPECT_EQ(start_event["forced_model"], "pro");
  // Statistics are titled with the display name, not with the resolved model name.
  EXPECT_EQ(screen.stats.front(), "pro");

  ASSERT_TRUE(handle_->switch_model("test-model"));
  ASSERT_TRUE(turn(screen));
  // Null, rather than `test-model`, shows that switching back removed the override instead of
  // forcing the configured model.
  EXPECT_TRUE(last_turn_events()[1]["forced_model"].is_null());
}

TEST_F(OrchestratorTest, SkippedCompactionAndShutdownReachOnlyTheObserver) {
  start();
  // No turn has run yet, so there is nothing to compact and the reply is `Skipped` with the reason
  // `empty`.
  auto reply = handle_->compact();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind, runtime::CompactReply::Kind::Skipped);
  EXPECT_EQ(reply->text, "empty");
  ASSERT_TRUE(handle_->shutdown());
  // With the handle gone, `TearDown` does not ask for a second shutdown.
  handle_.reset();
  // After whatever session start-up showed:
  std::vector<std::string> lines = observer_->take();
  // Makes sure that `end() - 5` below stays inside the vector.
  ASSERT_GE(lines.size(), 5u);
  lines.erase(lines.begin(), lines.end() - 5);
  // The first four lines come from the compaction, which publishes statistics and a stop even when
  // it is skipped; the last comes from the shutdown.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "notice:Compressing...",
                       "notice:Compact skipped: empty",
                       "stats:test-model", "stop:end_turn", "notice:Shutting down..."}));
  EXPECT_TRUE(std::filesystem::exists(session_->paths.stats_path));
}

// An event-log flush that fails because the disk refused the log's lines is the run's
// storage report's to say, once at the end: no warning of the flush; one that fails
// otherwise is warned about.
TEST_F(OrchestratorTest, AFlushTheDiskRefusedIsLeftToTheStorageReport) {
  start();
  // Looks in both places a warning could appear, the turn's screen and the observer. Since
  // `take()` empties the observer, each call judges only what came since the previous one.
  const auto warned = [&](const Screen& screen) {
    std::vector<std::string> lines = screen.notices;
    for (std::string& line : observer_->take()) lines.push_back(std::move(line));
    return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("Event log flush failed") != std::string::npos;
    });
  };
  // `EIO` goes first: `failed()` is still false after it, so the true value further down can only
  // come from `EFBIG`.
  event_log_ops_->fail_always(test_support::FileOp::kWriteAll, EIO);
  Screen other;
  ASSERT_TRUE(turn(other));
  EXPECT_TRUE(warned(other)) << "a flush failing for another cause was not warned about";
  EXPECT_FALSE(session_->events.storage->failed());

  // Removes the `EIO` failure, so that the second turn meets `EFBIG` alone.
  event_log_ops_->reset();
  event_log_ops_->fail_always(test_support::FileOp::kWriteAll, EFBIG);
  Screen full;
  ASSERT_TRUE(turn(full));
  EXPECT_TRUE(session_->events.storage->failed());
  EXPECT_FALSE(warned(full)) << "the flush was warned about on a full disk";
}

TEST(ClassifyTurnError, FirstMatchWins) {
  struct Case {
    Error error;
    std::string expected;
  };
  // Several rows come in pairs that pin the order of the checks. A status beats the words: `HTTP
  // 429: too many tokens per minute` is a rate limit, while the same words without a status are
  // `Parse`. `HTTP 400` is `Auth` unless its body names the context length. Matching ignores case,
  // and `STREAM lost its CONNECTION` is a network error only because both words occur; either word
  // alone falls through to `Internal`.
  const Case cases[] = {
      {Error("HTTP 401: no"), "Auth/Error"},
      {Error("HTTP 422: no"), "Parse/Error"},
      {Error("HTTP 408: slow"), "Network/Warning"},
      {Error("HTTP 503: down").context("request failed"), "Network/Warning"},
      // Every server error, the first and the last of them too.
      {Error("HTTP 500: internal error"), "Network/Warning"},
      {Error("HTTP 599: odd"), "Network/Warning"},
      {Error("HTTP 418: teapot"), "Internal/Error"},
      {Error("error sending request: Couldn't connect to server"), "Network/Warning"},
      {Error("error sending request: Timeout was reached"), "Network/Warning"},
      {Error("error sending request: Could not resolve host: api.example"), "Network/Warning"},
      // A tunnel the proxy cut off names a CONNECT but was no failure to connect.
      {Error("error sending request: Proxy CONNECT aborted"), "Internal/Error"},
      // Too long for the context: neither a credential nor a rate limit.
      {Error("HTTP 400: {\"error\":{\"code\":\"context_length_exceeded\"}}"), "Parse/Error"},
      {Error("HTTP 400: bad request"), "Auth/Error"},
      {Error("HTTP 429: too many tokens per minute"), "RateLimit/Warning"},
      {Error("Too many tokens in the prompt"), "Parse/Error"},
      {Error("Error: tool execution failed: x"), "Tool/Warning"},
      {Error("Unknown Tool called"), "Parse/Error"},
      {Error("bad JSON in arguments"), "Parse/Error"},
      {Error("STREAM lost its CONNECTION"), "Network/Warning"},
      {Error("connection reset"), "Internal/Error"},
      {Error("stream ended"), "Internal/Error"},
      {Error("Invalid API key"), "Auth/Error"},
      {Error("Too Many requests"), "RateLimit/Warning"},
      {Error("something else"), "Internal/Error"},
  };
  for (const Case& c : cases) {
    const TurnErrorClass cls = classify_turn_error(c.error);
    // Comparing the printed names covers `error_category_name` and `error_severity_name` along
    // with the classifier.
    EXPECT_EQ(
        fmt::format("{}/{}", error_category_name(cls.category), error_severity_name(cls.severity)),
        c.expected)
        << c.error.full();
  }
}

}  // namespace
}  // namespace vesk::agent
