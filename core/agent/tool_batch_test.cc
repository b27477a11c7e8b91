/*
 * Runs tool batches in a session opened in a temporary directory, mostly with fake tools in place
 * of the built-in ones, and checks what reaches the conversation file, the event sink, the belief
 * and the user's display. The usual path is to add tools and set configuration, call open(), which
 * hands both to the session and its executor, then call batch() and read the recorders. Some tests
 * go through SessionServices instead, where events reach the session's own log and not the
 * fixture's sink. Grouping and order are proved by tools that wait for a partner, take time stamps
 * or copy the lines shown so far. Tests that loop over settings close the session with TearDown()
 * and open another under a new id.
 */
#include "core/session/plan.h"
#include "core/agent/tool_batch.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/agent/belief.h"
#include "core/agent/input_budget.h"
#include "core/agent/turn_services.h"
#include "core/async/blocking_pool.h"
#include "core/session/event_log.h"
#include "core/session/image_cache.h"
#include "core/runtime/session_init.h"
#include "core/session/conversation_store.h"
#include "core/session/state_file.h"
#include "core/session/todo.h"
#include "core/tools/builtin.h"
#include "tests/support/agent_fakes.h"
#include "tests/support/fake_tools.h"
#include "tests/support/files.h"
#include "tests/support/gated_file_ops.h"
#include "tests/support/image_bytes.h"
#include "tests/support/jsonl_file.h"
#include "tests/support/recording_console.h"
#include "tests/support/scripted_session.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_context.h"

namespace vesk::agent {
namespace {

using nlohmann::json;
using test_support::FakeTool;
using test_support::Rendezvous;
using test_support::text_output;
using test_support::Timeline;
using tools::ToolOutput;

// The id is set last, replacing whatever make_tool_call gave, so that a test can find a call by a
// fixed id in the lines, results and events.
llm::ToolCall tool_call(std::string name, json input, std::string id) {
  llm::ToolCall c = test_support::make_tool_call(std::move(name), std::move(input));
  c.id = std::move(id);
  return c;
}

// Records what the user would see. `shown` is guarded by `mu` because tools read it through
// lines() while the batch runs; `previews` is not guarded, so it may be read only after the batch
// has returned.
struct ResultSink : ui::UiSink {
  void on_tool_call(std::string_view id, std::string_view, std::string_view summary,
                    const json&) override {
    std::lock_guard lock(mu);
    shown.push_back("call " + std::string(id) + ": " + std::string(summary));
  }
  void on_tool_result(const ui::ToolResultView& r) override {
    previews.emplace_back(r.preview);
    {
      std::lock_guard lock(mu);
      shown.push_back("result " + std::string(r.tool_use_id));
    }
    // Called after the lock is released: a callback may block, or call lines(), which takes the
    // same non-recursive mutex.
    if (on_result) on_result();
  }
  // The lines shown so far.
  std::vector<std::string> lines() {
    // Returns a copy made under the lock, so the caller's list stays as it was at that moment
    // while later lines are added.
    std::lock_guard lock(mu);
    return shown;
  }
  std::vector<std::string> previews;
  std::function<void()> on_result;
  std::mutex mu;
  std::vector<std::string> shown;  // "call {id}: {summary}" and "result {id}", in order
};

// Records like RecordingEngineSink and lets a test look at the session the moment the
// first tool_result event is logged.
struct WatchingSink final : EngineSink {
  void on_notice(std::string_view m) override { inner.on_notice(m); }
  void on_error(std::string_view m) override { inner.on_error(m); }
  void on_tool_signal(std::string_view k, std::string_view m, double s) override {
    inner.on_tool_signal(k, m, s);
  }
  void log_event(session::SessionEvent event) override {
    // The hook runs before the event is forwarded, so at that moment `inner` does not hold the
    // event yet. Other kinds of event pass straight through.
    if (std::holds_alternative<session::ToolResultEvent>(event.payload) && on_result_event) {
      on_result_event();
      // Cleared after its first run, so what the hook measured is not overwritten by the second
      // and later results.
      on_result_event = nullptr;
    }
    inner.log_event(std::move(event));
  }
  Status log_critical_event(session::SessionEvent event) override {
    return inner.log_critical_event(std::move(event));
  }
  Status append_user_message(std::string_view text) override {
    return inner.append_user_message(text);
  }
  test_support::RecordingEngineSink inner;
  std::function<void()> on_result_event;
};

// Holds the session, the child context that batches run in, and the recorders. The recorders
// outlive a session, so a test that opens several must clear the ones it compares.
class ToolBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.model = "m";
    // Names each tool the tests call except "Nope", which stands for an unknown tool. "Lookup" is
    // the custom tool that open() defines.
    config_.enabled_tools =
        std::vector<std::string>{"Read", "Write",    "Edit",        "Bash",        "Glob",
                                 "Grep", "TodoRead", "TodoAdvance", "PlanConfirm", "Lookup"};
  }

  // Opens the session with a blocking pool of one thread: no tool may wait on it from
  // one of its jobs.
  void open(std::string session_id = "s1") {
    auto o = test_support::home_session_options(config_, tmp_.path(), console_, session_id);
    o.ui = ui_;
    o.blocking_pool = std::make_shared<async::BlockingPool>(1);
    // Without replacement file operations the log keeps its default ones. Like `lookup_mode_`
    // below, the member is read only here, so a test must set it before open().
    if (event_ops_) o.event_log_options.file_ops = event_ops_;
    o.custom_tools = std::make_shared<const std::vector<tools::CustomToolDefinition>>(
        std::vector<tools::CustomToolDefinition>{test_support::custom_tool(
            "Lookup", std::make_shared<test_support::FixedHandler>(tools::CustomToolOutput{"v"}),
            lookup_mode_)});
    auto r = runtime::init_session(std::move(o));
    ASSERT_TRUE(r) << r.error().full();
    session_ = r->context;
    ctx_ = derive_child_context(session_, llm::ResolvedModel{"m", "m", "m", {}});
    // The executor gets the fakes here, after the session is built. Tools added to `tools_` later
    // would not be part of this session, hence add_tool() comes before open().
    ctx_->executor->tools = tools_;
  }
  void TearDown() override {
    // The context was derived from the session, so it is dropped first. Tests also call this by
    // hand between two sessions; the framework's own call afterwards then finds null pointers,
    // which reset() accepts.
    ctx_.reset();
    session_.reset();
  }

  // Runs one batch with the fixture's recorders. `sub_agents` and `images` stay null, and
  // `binder_` is copied at each call, so a test can first run without a binder and set one for the
  // next batch.
  Status batch(std::vector<llm::ToolCall> calls, ReliabilityBelief* belief = nullptr) {
    ToolBatchServices services{.sink = sink_,
                               .publish_stats = [this](double b) { published_.push_back(b); },
                               .apply_plan_binding = binder_};
    return run_tool_batch(*ctx_, std::move(calls), notices_, belief, services);
  }

  void add_tool(std::string_view name, FakeTool::Run run) {
    tools_.push_back(std::make_shared<FakeTool>(name, std::move(run)));
  }

  // Reads the file on disk, not the state in memory, so a check on it also shows that the message
  // was written.
  std::vector<json> conversation() {
    return test_support::read_jsonl(session_->paths.conversation_path);
  }

  // The contents of the tool_result blocks of the last conversation message.
  std::vector<std::string> last_results() {
    // Blocks of other types in the message are skipped, and an empty conversation gives an empty
    // list. The order is that of the blocks, which the tests compare with the order of the calls.
    std::vector<std::string> out;
    const auto lines = conversation();
    if (lines.empty()) return out;
    for (const json& block : lines.back()["content"]) {
      if (block["type"] == "tool_result") out.push_back(block["content"]);
    }
    return out;
  }

  // Only events of batches started through batch() are found here; a batch run by SessionServices
  // never gets this sink.
  std::vector<session::ToolResultEvent> result_events() {
    return sink_.inner.of<session::ToolResultEvent>(sink_.inner.events);
  }

  test_support::TempDir tmp_{"vesk-batch"};
  config::AgentConfig config_;
  std::shared_ptr<test_support::RecordingConsole> console_ =
      std::make_shared<test_support::RecordingConsole>();
  std::shared_ptr<ResultSink> ui_ = std::make_shared<ResultSink>();
  std::vector<std::shared_ptr<const tools::Tool>> tools_;
  runtime::SessionContextRef session_;
  std::unique_ptr<AgentContext> ctx_;
  WatchingSink sink_;
  // Not cleared between batches, so notices of several batches in one test add up.
  std::vector<std::string> notices_;
  std::vector<double> published_;
  // Empty by default, which is the case of a batch without a way to apply plan transactions.
  std::function<Status(std::string_view, tools::PlanOperation)> binder_;
  tools::CustomExecutionMode lookup_mode_ = tools::CustomExecutionMode::Concurrent;
  std::shared_ptr<base::FileOps> event_ops_;  // the event log writer's, when set
};

TEST_F(ToolBatchTest, ReadOnlyNeighboursShareGroupsAndEverythingElseRunsAlone) {
  Timeline timeline;
  // Each rendezvous needs two arrivals. If the runner ran the two reads one after the other,
  // arrive() would fail in the tool and its result would lack the "done" text checked below.
  Rendezvous reads(2), searches(2);
  auto step = [&](std::string_view name, Rendezvous* partner, bool use_pool) {
    // `name`, `partner` and `use_pool` are captured by value because the tool is stored and runs
    // after this helper has returned; the timeline and the rendezvous live until the end of the
    // test.
    add_tool(
        name,
        [&, name = std::string(name), partner, use_pool](const json& args) -> Result<ToolOutput> {
          // The label is the tool's name with its path or, lacking one, its pattern: Read of "a"
          // gives "Reada", Grep for "x" gives "Grepx".
          const std::string label = name + args.value("path", args.value("pattern", std::string()));
          timeline.add("start " + label);
          if (partner && !partner->arrive()) return fail("Error: the group did not run together");
          // A tool may wait on the session's blocking pool: tool runs are never its jobs.
          if (use_pool && !session_->blocking_pool->spawn([] { return 1; }).recv()) {
            return fail("Error: pool job refused");
          }
          timeline.add("end " + label);
          return text_output("done " + label);
        });
  };
  // Pool use is tried both inside a group (Read) and in a call that runs alone (Edit), as the
  // pool's single thread would deadlock in either if the tool itself occupied it.
  step("Read", &reads, true);
  step("Edit", nullptr, true);
  step("Grep", &searches, false);
  step("Glob", &searches, false);
  open();

  ASSERT_TRUE(batch(
      {tool_call("Read", {{"path", "a"}}, "c0"), tool_call("Read", {{"path", "b"}}, "c1"),
       tool_call("Edit", {{"path", "a"}, {"edits", json::array()}}, "c2"),
       tool_call("Grep", {{"pattern", "x"}}, "c3"), tool_call("Glob", {{"pattern", "y"}}, "c4")}));

  EXPECT_EQ(ctx_->turn.tool_call_count, 5u);
  const std::vector<std::string> results = last_results();
  ASSERT_EQ(results.size(), 5u);
  const char* labels[] = {"Reada", "Readb", "Edita", "Grepx", "Globy"};
  // The results must stand in the order of the calls, although the members of a group may finish
  // in any order.
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_NE(results[i].find(std::string("done ") + labels[i]), std::string::npos) << results[i];
  }
  // Both reads must end before the edit starts, and the edit must end before either search starts.
  // The order within a group is left open.
  EXPECT_LT(timeline.at("end Reada"), timeline.at("start Edita"));
  EXPECT_LT(timeline.at("end Readb"), timeline.at("start Edita"));
  EXPECT_LT(timeline.at("end Edita"), timeline.at("start Grepx"));
  EXPECT_LT(timeline.at("end Edita"), timeline.at("start Globy"));
  // Five calls with a start and an end each make ten entries; a tool that failed early would have
  // left out its end.
  EXPECT_EQ(timeline.events().size(), 10u);
}

TEST_F(ToolBatchTest, TheResultsMessageIsAppendedBeforeAnyResultIsReported) {
  add_tool("Grep",
           [](const json&) -> Result<ToolOutput> { return text_output(std::string(300, 'g')); });
  add_tool("Read",
           [](const json&) -> Result<ToolOutput> { return text_output("line one\nline two"); });
  open();
  // Starts at zero, so a hook that never ran would fail the comparison below instead of passing
  // it.
  size_t lines_at_first_event = 0;
  sink_.on_result_event = [&] { lines_at_first_event = conversation().size(); };

  ASSERT_TRUE(
      batch({tool_call("Grep", {{"pattern", "g"}}, "c0"), tool_call("Nope", json::object(), "c1"),
             tool_call("Read", {{"path", "f.txt"}}, "c2")}));

  // The count taken at the first result event equals the final one, so the results message was
  // already in the file. Appended later, it would have made the first count smaller.
  ASSERT_EQ(lines_at_first_event, conversation().size());
  const std::vector<std::string> results = last_results();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[1], "Error: Tool 'Nope' is unavailable in the resolved model tool surface.");

  const auto events = result_events();
  ASSERT_EQ(events.size(), 3u);
  // The event carries all 300 bytes; only the preview is shortened, to 200 bytes followed by "..."
  // and a line feed.
  EXPECT_EQ(events[0].content, std::string(300, 'g'));
  EXPECT_EQ(events[1].status.state, "blocked");
  EXPECT_EQ(events[1].status.reason, "tool_surface");
  ASSERT_EQ(ui_->previews.size(), 3u);
  EXPECT_EQ(ui_->previews[0], std::string(200, 'g') + "...\n");
  // For Read the preview is the recorded result's own first line, so the second line of the
  // content must not show up in it.
  EXPECT_EQ(ui_->previews[2], results[2].substr(0, results[2].find('\n')) + "\n");
}

TEST_F(ToolBatchTest, APersistenceFaultLeavesTheRestOfTheBatchNotExecuted) {
  int runs = 0;
  add_tool("Bash", [&](const json&) -> Result<ToolOutput> {
    ++runs;
    // The fault is latched while the call runs and the call still returns success, so what stops
    // the batch is the session's fault and not a failed result.
    session::latch_persistence_fault(*session_->persistence_fault, "/state/todos.json",
                                     "disk full");
    return text_output("ran");
  });
  open();

  auto status = batch({tool_call("Bash", {{"command", "a"}}, "c0"),
                       tool_call("Bash", {{"command", "b"}}, "c1"),
                       tool_call("Bash", {{"command", "c"}}, "c2")});
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().full().find("disk full"), std::string::npos) << status.error().full();
  EXPECT_EQ(runs, 1);
  const std::vector<std::string> results = last_results();
  ASSERT_EQ(results.size(), 3u);
  // Starts at 1 because the first call really ran. The other two still get a result each, so every
  // call of the response is answered in the conversation.
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_TRUE(results[i].starts_with(
        "Error: not executed: session state persistence fault: session state persistence fault at "
        "/state/todos.json: disk full"))
        << results[i];
  }
  // The results message was appended, but the persistence check comes before logging and showing,
  // so neither of these has happened.
  EXPECT_TRUE(result_events().empty());
  EXPECT_TRUE(ui_->previews.empty());
  // The call that ran was shown as it started; those that never started are not shown,
  // and the error names them.
  EXPECT_EQ(ui_->lines(), std::vector<std::string>{"call c0: Bash(a)"});
  EXPECT_NE(status.error().message().find("; 2 of the answer's 3 tool calls were not run"),
            std::string::npos)
      << status.error().message();
}

// Each call's line is shown as it starts, before it runs (a group's lines before the
// group), and one that never started (refused, interrupted) is shown with its result.
// The results line the disk refuses ends the batch with the lines of the calls that ran
// shown and those that did not named in the error.
TEST_F(ToolBatchTest, ACallIsShownAsItStartsOrWithItsResult) {
  std::vector<std::vector<std::string>> seen;  // the lines shown as each call ran
  auto recording = [&](std::string_view name, bool interrupts) {
    add_tool(name, [&, interrupts](const json&) -> Result<ToolOutput> {
      // Taken inside the running tool, so each line in this copy was shown before the call's own
      // work was done.
      seen.push_back(ui_->lines());
      if (interrupts) session_->interrupt->store(true);
      return text_output("ran");
    });
  };
  recording("Read", false);
  recording("Bash", true);
  recording("Write", false);
  open();
  ASSERT_TRUE(batch({tool_call("Read", {{"path", "a"}}, "c0"), tool_call("Nope", json::object(), "c1"),
                     tool_call("Bash", {{"command", "x"}}, "c2"),
                     tool_call("Write", {{"path", "b"}, {"content", "y"}}, "c3")}));
  // Only the read and the command ran: the unknown tool was refused, and the write came after the
  // interrupt.
  ASSERT_EQ(seen.size(), 2u);
  // The unknown tool joins the group of the read (admission refuses it there).
  EXPECT_EQ(seen[0], (std::vector<std::string>{"call c0: Read(a)", "call c1: Nope"}));
  EXPECT_EQ(seen[1], (std::vector<std::string>{"call c0: Read(a)", "call c1: Nope", "call c2: Bash(x)"}));
  // The result lines follow once the whole batch has run. The line of c3 stands right before its
  // result because that call never started, whereas c1 was announced with its group.
  EXPECT_EQ(ui_->lines(), (std::vector<std::string>{"call c0: Read(a)", "call c1: Nope", "call c2: Bash(x)",
                                                    "result c0", "result c1", "result c2",
                                                    "call c3: Write(b)", "result c3"}));

  // The results line refused: the calls that ran were shown, and the error names the one
  // that did not (the command interrupts again).
  struct FailingWrites final : test_support::ForwardingFileOps {
    // Only this operation is replaced; the others are forwarded, so the store fails just where it
    // writes a line.
    Status write_all(int, std::string_view) override {
      return fail(Error::from_errno("failed to write conversation.jsonl", ENOSPC));
    }
  };
  ui_->shown.clear();
  // The first batch left the flag set. Were it not cleared, no call of the next batch would start
  // and the count in the error would be 3 instead of 1.
  session_->interrupt->store(false);
  session_->conversation = session::ConversationStore(session_->paths.conversation_path.string(),
                                                      {}, std::make_shared<FailingWrites>());
  const Status refused = batch({tool_call("Read", {{"path", "a"}}, "c4"),
                                tool_call("Bash", {{"command", "z"}}, "c5"),
                                tool_call("Write", {{"path", "b"}, {"content", "y"}}, "c6")});
  ASSERT_FALSE(refused);
  // Of c4, c5 and c6 the first two ran and c5 then interrupted, which leaves one call not run. The
  // count is added after the cause, and the errno checked next survives the rewording.
  EXPECT_TRUE(refused.error().message().ends_with(
      "conversation.jsonl: No space left on device; 1 of the answer's 3 tool calls were not run"))
      << refused.error().message();
  EXPECT_EQ(refused.error().os_error(), ENOSPC);
  // No result lines: the failed append ends the batch before anything is logged or shown, and c6,
  // which would have been shown with its result, is not shown at all.
  EXPECT_EQ(ui_->lines(), (std::vector<std::string>{"call c4: Read(a)", "call c5: Bash(z)"}));
}

TEST_F(ToolBatchTest, AGroupThatFailsLeavesTheLaterCallsNotExecutedButTheBatchGoesOn) {
  add_tool("Grep", [](const json&) -> Result<ToolOutput> { return text_output("found"); });
  add_tool("Bash", [](const json&) -> Result<ToolOutput> { return text_output("ran"); });
  open();
  // Set after open(), since the executor exists only from then on. Grep is not affected, so one
  // call of the group succeeds while the other makes the group fail.
  ctx_->executor->ctx.settings.tool_timeout_max = 4;  // no custom call can resolve its time-out

  auto status =
      batch({tool_call("Grep", {{"pattern", "x"}}, "c0"), tool_call("Lookup", json::object(), "c1"),
             tool_call("Bash", {{"command", "ls"}}, "c2")});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "Error: tool timeout limit must be at least 5 seconds; got 4");
  const std::vector<std::string> results = last_results();
  ASSERT_EQ(results.size(), 3u);
  // The neighbour's finished result is kept. The custom call that could not start and the command
  // after the group both get the error's text instead.
  EXPECT_EQ(results[0], "found");
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(results[i],
              "Error: not executed: Error: tool timeout limit must be at least 5 seconds; got 4");
  }
  // Unlike after a persistence fault, the batch goes through its later steps here: all three
  // results are logged although it returns an error.
  EXPECT_EQ(result_events().size(), 3u);
}

TEST_F(ToolBatchTest, TheTodoProgressReminderComesOnceWhenDue) {
  add_tool("Bash", [](const json&) -> Result<ToolOutput> { return text_output("ok"); });
  add_tool("TodoAdvance",
           [](const json&) -> Result<ToolOutput> { return text_output("advanced"); });
  open();
  {
    // Puts an item in progress straight into the session's list, under its lock, so that there is
    // active work for the reminder to speak of.
    std::lock_guard lock(session_->todos->mu);
    session_->todos->snapshot.items.push_back({"1", "work", session::TodoStatus::InProgress});
  }
  // Makes `n` commands numbered from `from`, with matching ids: bash_calls(10, 7) gives b10 to
  // b16.
  auto bash_calls = [](int from, int n) {
    std::vector<llm::ToolCall> calls;
    for (int i = from; i < from + n; ++i) {
      calls.push_back(
          tool_call("Bash", {{"command", "echo " + std::to_string(i)}}, "b" + std::to_string(i)));
    }
    return calls;
  };

  // Seven operations, then progress, then one more: the count starts again.
  std::vector<llm::ToolCall> calls = bash_calls(0, 7);
  calls.push_back(tool_call("TodoAdvance", {{"complete", "[\"1\"]"}}, "t"));
  calls.push_back(bash_calls(7, 1)[0]);
  ASSERT_TRUE(batch(std::move(calls)));
  EXPECT_EQ(ctx_->turn.ops_since_todo_progress, 1u);
  EXPECT_TRUE(sink_.inner.messages.empty());

  // The count goes on across batches: the 1 left over plus these seven makes 8, and the reminder
  // arrives.
  ASSERT_TRUE(batch(bash_calls(10, 7)));
  ASSERT_EQ(sink_.inner.messages.size(), 1u);
  EXPECT_EQ(sink_.inner.messages[0],
            "<todo-progress-reminder>Active todo work has continued across several successful "
            "operations without a progress transition. Reassess the active batch and call "
            "TodoAdvance if any item should be completed, paused, or otherwise "
            "advanced.</todo-progress-reminder>");
  EXPECT_TRUE(ctx_->turn.todo_progress_reminder_sent);

  // Eight more operations bring no second message, because the turn has noted that the reminder
  // was sent.
  ASSERT_TRUE(batch(bash_calls(20, 8)));
  EXPECT_EQ(sink_.inner.messages.size(), 1u);
}

TEST_F(ToolBatchTest, SignalsFeedTheBeliefAndTheProblemCountUnlessThePolicyIsOff) {
  add_tool("Bash", [](const json&) -> Result<ToolOutput> {
    ToolOutput out = text_output("error: build failed");
    out.exit_code = 1;
    out.success = false;
    return out;
  });
  for (const bool off : {false, true}) {
    SCOPED_TRACE(off);
    // Closes the session of the previous pass. In the first pass nothing is open yet and the call
    // does nothing.
    TearDown();
    // The policy must be in the configuration before open() builds the session from it.
    config_.signal_policy = off ? config::SignalPolicy::Off : config::SignalPolicy::Full;
    open(off ? "off" : "full");
    // The sink and the published values belong to the fixture and would otherwise still hold the
    // first pass's entries when the second is checked.
    sink_.inner = {};
    published_.clear();
    ReliabilityBelief belief = ReliabilityBelief::from_config(config_);
    ASSERT_TRUE(batch({tool_call("Bash", {{"command", "make"}}, "c0")}, &belief));
    // One failed command counts as one problem result, one belief pair and one published value;
    // with the policy off, the same failure leaves all three at zero.
    EXPECT_EQ(ctx_->turn.problem_result_count, off ? 0u : 1u);
    EXPECT_EQ(belief.pairs.size(), off ? 0u : 1u);
    EXPECT_EQ(published_.size(), off ? 0u : 1u);
    EXPECT_EQ(sink_.inner.signals.empty(), off);
    // Each signal that is shown is also logged as an event, so the two counts agree in both passes
    // (both zero when off).
    EXPECT_EQ(sink_.inner.of<session::SignalEvent>(sink_.inner.events).size(),
              sink_.inner.signals.size());
    // The policy governs signals only: the result itself is logged either way.
    EXPECT_EQ(result_events().size(), 1u);
  }
}

TEST_F(ToolBatchTest, ACallCutOffAtTheOutputLimitSaysNothingAboutReliability) {
  add_tool("Write", [](const json&) -> Result<ToolOutput> { return text_output("written"); });
  // With the full policy on, the absence of signals below can only come from the call having been
  // cut off.
  config_.signal_policy = config::SignalPolicy::Full;
  open();
  ReliabilityBelief belief = ReliabilityBelief::from_config(config_);
  const double before = belief.value();
  llm::ToolCall cut = tool_call("Write", {{"path", "a.txt"}, {"content", "par"}}, "c0");
  // Marks the call's arguments as repaired, which is how the batch knows that they were cut off.
  cut.repaired = true;
  ASSERT_TRUE(batch({cut}, &belief));
  EXPECT_NE(last_results()[0].find("cut off at the output limit"), std::string::npos);
  EXPECT_TRUE(belief.pairs.empty());
  EXPECT_EQ(belief.value(), before);
  EXPECT_EQ(ctx_->turn.problem_result_count, 0u);
  // A hard failure here would count the model's output limit against the course of the turn.
  EXPECT_EQ(ctx_->decision.trajectory.hard_failures, 0u);
  EXPECT_TRUE(sink_.inner.signals.empty());
}

TEST_F(ToolBatchTest, NoCallStartsOnceTheSessionIsInterrupted) {
  std::vector<std::string> ran;
  auto recording = [&](std::string_view name, bool interrupts) {
    add_tool(name, [&, name = std::string(name), interrupts](const json&) -> Result<ToolOutput> {
      ran.push_back(name);
      if (interrupts) session_->interrupt->store(true);  // Ctrl+C while it runs
      return text_output("ran");
    });
  };
  recording("Bash", true);
  recording("Write", false);
  recording("Edit", false);
  recording("TodoAdvance", false);
  recording("Read", false);
  open();

  // The calls after the interrupt include both ones that must run alone and reads that may be
  // grouped, so both ways of starting a call are covered. The batch still succeeds, since
  // interrupted calls are results and not errors.
  ASSERT_TRUE(batch({tool_call("Bash", {{"command", "sleep 9"}}, "c0"),
                     tool_call("Write", {{"path", "after.txt"}, {"content", "x"}}, "c1"),
                     tool_call("Read", {{"path", "a"}}, "c2"),
                     tool_call("Edit", {{"path", "a"}, {"edits", json::array()}}, "c3"),
                     tool_call("TodoAdvance", {{"base_revision", 0}}, "c4"),
                     tool_call("Read", {{"path", "b"}}, "c5")}));
  EXPECT_EQ(ran, std::vector<std::string>{"Bash"});
  const auto events = result_events();
  ASSERT_EQ(events.size(), 6u);
  for (size_t i = 1; i < events.size(); ++i) {
    EXPECT_EQ(events[i].tool_use_id, "c" + std::to_string(i));
    EXPECT_EQ(events[i].content, "Error: not executed: interrupted");
    EXPECT_EQ(events[i].status.state, "interrupted");
  }
  // Every preview ends its line, Edit's too.
  for (const std::string& preview : ui_->previews) EXPECT_TRUE(preview.ends_with('\n')) << preview;
}

TEST_F(ToolBatchTest, PlanResultsAddNoticesAndMustFindTheirBoundTransaction) {
  add_tool("PlanConfirm", [](const json&) -> Result<ToolOutput> {
    ToolOutput out = text_output("confirmed");
    out.plan_operation = tools::PlanOperation::Confirm;
    return out;
  });
  open();
  // The confirm tool leaves a started entry for the executor to bind.
  const auto journal_started = [&](std::string id) {
    // Only the id is filled in; the journal entry needs no more for this test.
    session::PlanTransaction tx;
    tx.id = std::move(id);
    ASSERT_TRUE(session::journal_plan_transaction(*session_->plans, *session_->file_ops, tx));
  };
  journal_started("t1");
  auto status = batch({tool_call("PlanConfirm", json::object(), "p1")});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "missing bound plan transaction for tool use p1");
  // The notice is added before the binding is tried, so it remains although the batch then fails.
  EXPECT_EQ(notices_, std::vector<std::string>{"Plan confirmed."});
  EXPECT_TRUE(result_events().empty());

  std::vector<std::string> bound;
  // Only records the id and returns success. It does not touch the journal, which the test
  // therefore tidies itself.
  binder_ = [&](std::string_view id, tools::PlanOperation op) -> Status {
    EXPECT_EQ(op, tools::PlanOperation::Confirm);
    bound.emplace_back(id);
    return {};
  };
  // The failed batch left "t1" in the journal. It is removed so that "t2" is the only started
  // entry when the next confirmation runs.
  ASSERT_TRUE(session::remove_plan_transaction(*session_->plans, *session_->file_ops, "t1"));
  journal_started("t2");
  ASSERT_TRUE(batch({tool_call("PlanConfirm", json::object(), "p2")}));
  // The binder is given the id of the tool call, "p2", and not that of the transaction, "t2".
  EXPECT_EQ(bound, std::vector<std::string>{"p2"});
  EXPECT_EQ(result_events().size(), 1u);
}

TEST_F(ToolBatchTest, ASequentialCustomToolSplitsTheGroupAroundIt) {
  // Apart, the first Grep waits for a partner in vain and the second finds it waiting.
  Rendezvous greps(2);
  // The wait is limited to 300 ms, so the first search gives up and lets the batch go on. Had both
  // been in one group, each would have answered "together".
  add_tool("Grep", [&](const json&) -> Result<ToolOutput> {
    return text_output(greps.arrive(std::chrono::milliseconds(300)) ? "together" : "apart");
  });
  lookup_mode_ = tools::CustomExecutionMode::Sequential;
  open();
  ASSERT_TRUE(
      batch({tool_call("Grep", {{"pattern", "a"}}, "c0"), tool_call("Lookup", json::object(), "c1"),
             tool_call("Grep", {{"pattern", "b"}}, "c2")}));
  EXPECT_EQ(last_results(), (std::vector<std::string>{"apart", "v", "together"}));
}

// The session's own services, for running batches only.
struct SessionServices final : SessionTurnServices {
  // Success with an empty optional, that is, no outcome that would end the turn.
  Result<std::optional<TurnOutcome>> decide_after_batch(AgentContext&,
                                                        ReliabilityBelief*) override {
    return std::optional<TurnOutcome>();
  }
  double belief_value(const ReliabilityBelief*) const override { return 0; }
};

// The session's own services run the batch: results reach the conversation and the
// user.
// A deferred result (a plan operation's, a sub-agent's) longer than a result may show,
// whose artifact the disk refuses, is kept whole and ends the sharing of its batch with
// the storage error, with an input budget and without one: it never passes as success.
TEST_F(ToolBatchTest, ADeferredResultsRefusedArtifactIsNoSuccess) {
  // Gives each pass its own session id ("s1", "s2"), so the second does not continue the first
  // one's files.
  int session = 0;
  for (const uint64_t max_context : {uint64_t{0}, uint64_t{1000000}}) {
    SCOPED_TRACE(max_context);
    config_.max_context = max_context;
    open("s" + std::to_string(++session));
    // No room for artifacts: a file stands where their directory would be.
    const std::filesystem::path dir = session_->paths.artifacts_dir;
    // The directory must be gone before a file can take its name. Creating the directory then
    // fails, whichever user runs the test.
    std::filesystem::remove_all(dir);
    test_support::write_file(dir, "not a directory");
    // 4 << 20 is 4194304 bytes, the size that the error message below must name.
    const std::string text(size_t{4} << 20, 'o');
    std::vector<tools::ToolResult> results(1);
    results[0].tool_use_id = "c1";
    results[0].name = "Bash";
    results[0].content = text;
    results[0].budget_deferred = true;
    spill_deferred_results(*ctx_->executor, results);
    // The mark is cleared even though storing failed, so the result is not taken up as deferred a
    // second time.
    EXPECT_FALSE(results[0].budget_deferred);
    // The failure is kept on the result, as spill_deferred_results returns nothing;
    // share_result_budget then turns it into the batch's error.
    ASSERT_TRUE(results[0].storage_failure);
    EXPECT_EQ(results[0].content.size(), text.size()) << "cut though no artifact keeps it";
    const Status shared = share_result_budget(*session_, config_, results);
    ASSERT_FALSE(shared);
    EXPECT_NE(shared.error().message().find(
                  "the Bash result of 4194304 bytes that a request cannot hold whole was not "
                  "stored as an artifact: failed to create directory " + dir.string()),
              std::string::npos)
        << shared.error().message();
    TearDown();
  }
}

TEST_F(ToolBatchTest, SessionServicesRunTheBatch) {
  SessionServices services;
  add_tool("Grep", [](const json&) -> Result<ToolOutput> { return text_output("found"); });
  open();
  std::vector<std::string> notices;
  ASSERT_TRUE(services.run_tool_batch(*ctx_, {tool_call("Grep", {{"pattern", "a"}}, "c0")}, notices,
                                      nullptr));
  EXPECT_EQ(last_results(), std::vector<std::string>{"found"});
  // The preview comes through the session's own display, with the line feed added to the content.
  EXPECT_EQ(ui_->previews, std::vector<std::string>{"found\n"});
}

// With a model that takes images, the session's services read a Read call's image,
// store it and attach it; without, the file goes to Read as text.
TEST_F(ToolBatchTest, EveryResultReachesTheEventLogHoweverManyThereAre) {
  auto gated = std::make_shared<test_support::GatedFileOps>();
  event_ops_ = gated;
  add_tool("Glob", [](const json&) -> Result<ToolOutput> { return text_output("none"); });
  open();
  // Each result is logged and then shown. At the first one shown the log is drained and
  // its writer stalled, so that it holds the second result's line and the queue fills up
  // behind it: once the result after the queue's capacity is shown, the queue is full.
  constexpr size_t kFull = session::kEventLogQueueCapacity + 2;
  std::mutex mu;
  std::condition_variable cv;
  size_t shown = 0;
  ui_->on_result = [&] {
    std::lock_guard lock(mu);
    if (++shown == 1) {
      // The flush must come before the gate is closed; the other way round it would wait for a
      // writer that cannot write.
      ASSERT_TRUE(session::flush_event_log(session_->events));
      gated->close_gate();
    }
    cv.notify_all();
  };
  // A second thread has to open the gate, because the batch's own thread is the one that blocks on
  // the full queue. It is declared after the mutex and the condition variable, so it is joined
  // before they are destroyed.
  std::jthread opener([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return shown >= kFull; });
    gated->open_gate();
  });
  // Must be at least kFull, or the opener would never wake and the join would hang.
  constexpr int kCalls = 2000;
  std::vector<llm::ToolCall> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(tool_call("Glob", {{"pattern", std::to_string(i)}}, "c" + std::to_string(i)));
  }
  SessionServices services;
  std::vector<std::string> notices;
  ASSERT_TRUE(services.run_tool_batch(*ctx_, std::move(calls), notices, nullptr));
  opener.join();
  // The batch only queues its events, so the log is flushed before its file is read.
  ASSERT_TRUE(session::flush_event_log(session_->events));
  size_t written = 0;
  for (const json& e : test_support::read_jsonl(session_->paths.events_path)) {
    // The comparison adds 1 for a tool_result line and 0 for any other event in the log.
    written += e["type"] == "tool_result";
  }
  EXPECT_EQ(written, static_cast<size_t>(kCalls));
}

TEST_F(ToolBatchTest, SessionServicesAttachImagesWhenTheModelTakesThem) {
  SessionServices services;
  // Width 5, height 3 and 100 bytes in all: the figures that the text checked below must repeat.
  const std::string png = test_support::png_bytes(5, 3, 100);
  test_support::write_file(tmp_.path() / "logo.png", png);
  // Replaces the fakes with the real tools, so that the Read call opens the file itself when
  // images are off.
  tools_ = tools::builtin_tools();
  for (const bool takes_images : {true, false}) {
    SCOPED_TRACE(takes_images);
    config_.image_input = takes_images
                              ? config::ImageInputOverride::on(config::default_image_url_limits())
                              : config::ImageInputOverride::off();
    open(takes_images ? "s1" : "s2");
    std::vector<std::string> notices;
    ASSERT_TRUE(services.run_tool_batch(*ctx_, {tool_call("Read", {{"path", "logo.png"}}, "c0")},
                                        notices, nullptr));
    // The whole message is searched as text, so the check does not depend on which block holds the
    // image reference.
    const std::string last = conversation().back().dump();
    // The id is computed from the image's bytes, so the test can work out the reference without
    // asking the session.
    const std::string id = session::image_object_id(png);
    if (takes_images) {
      EXPECT_NE(last.find("Image: 5x3 image/png (100 bytes) — logo.png"), std::string::npos) << last;
      EXPECT_NE(last.find("image://" + id), std::string::npos) << last;
      auto stored = session::open_image_object(*session_->images, id, 1000);
      // Both layers are checked: the lookup must not have failed, and it must have found an
      // object.
      ASSERT_TRUE(stored && *stored);
    } else {
      EXPECT_EQ(last.find("Image:"), std::string::npos) << last;
      EXPECT_EQ(last.find("image://"), std::string::npos) << last;
    }
    TearDown();
  }
}

TEST_F(ToolBatchTest, ATodoPayloadIsTheResultEventsPresentation) {
  add_tool("TodoRead", [](const json&) -> Result<ToolOutput> {
    ToolOutput out = text_output("1 item");
    // The payload travels beside the text "1 item". The batch has to turn this loose JSON into the
    // typed presentation of the result's event.
    out.payload = std::make_shared<const json>(json{
        {"kind", "todo"},
        {"data",
         {{"revision", 4},
          {"counts", {{"pending", 0}, {"in_progress", 1}, {"completed", 0}}},
          {"items", json::array({{{"id", "1"}, {"content", "work"}, {"status", "in_progress"}}})},
          {"changes", json::array({{{"change", "activated"}, {"id", "1"}}})}}}});
    return out;
  });
  open();
  ASSERT_TRUE(batch({tool_call("TodoRead", json::object(), "c0")}));
  const auto events = result_events();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(events[0].presentation);
  // The presentation is a variant; get_if gives null when another kind was chosen, so a wrong
  // choice fails the next check instead of throwing.
  const auto* todo = std::get_if<session::TodoPresentationData>(&*events[0].presentation);
  ASSERT_NE(todo, nullptr);
  EXPECT_EQ(todo->revision, 4u);
  EXPECT_EQ(todo->counts.in_progress, 1u);
  ASSERT_EQ(todo->items.size(), 1u);
  EXPECT_EQ(todo->items[0].status, "in_progress");
  ASSERT_EQ(todo->changes.size(), 1u);
  EXPECT_EQ(todo->changes[0].id, "1");
  // The change in the payload names only an id, so its optional item stays empty and is not filled
  // from the list of items.
  EXPECT_FALSE(todo->changes[0].item);
}

}  // namespace
}  // namespace vesk::agent
