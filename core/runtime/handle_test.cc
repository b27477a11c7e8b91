#include "core/runtime/handle.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "core/session/compaction.h"
#include "tests/support/deadline.h"
#include "tests/support/failing_file_ops.h"
#include "tests/support/files.h"
#include "tests/support/forwarding_file_ops.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"

namespace vesk::runtime {
namespace {

using namespace std::chrono_literals;

// A latch the fake orchestrator waits on.
struct Gate {
  // Opening is permanent: the flag is never lowered, so a turn that reaches wait() later passes
  // straight through.
  void open() {
    std::lock_guard lock(mu);
    opened = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu);
    // The predicate is checked before sleeping and after each wake-up, so neither an open() that
    // came first nor a spurious wake-up breaks the latch.
    cv.wait(lock, [&] { return opened; });
  }
  std::mutex mu;
  std::condition_variable cv;
  bool opened = false;
};

// A runtime whose orchestrator is the test's own command handler.
class HandleTest : public ::testing::Test {
 protected:
  using TurnBehaviour = std::function<void(command::RunTurn&)>;

  // Call this after on_turn_ and on_switch_ are set, since later changes to them do not reach the
  // running task. Passing other file operations affects only the usage ledger, which is how tests
  // make its flush fail or hang.
  void start(std::shared_ptr<base::FileOps> usage_ops = base::real_file_ops()) {
    ctx_ = std::make_shared<SessionContext>();
    ctx_->interrupt = make_interrupt_flag();
    ctx_->stats =
        std::make_shared<session::StatsStore>(session::Stats{}, tmp_.path() / "stats.json");
    ctx_->usage = std::make_shared<session::UsageLedger>(tmp_.path() / "usage.jsonl", base::SecretMask(), usage_ops);
    forwarding_ = std::make_shared<ForwardingUi>();
    auto [tx, rx] = async::make_channel<RuntimeCommand>();
    auto orchestrator = Task<Status>::spawn(
        [rx = std::move(rx), on_turn = on_turn_,
         on_switch = on_switch_](const CancelToken& cancel) {
          for (;;) {
            // An empty result means the channel closed or the token was cancelled, and both end
            // the task normally. Returning destroys the receiver, after which senders find the
            // channel closed.
            auto next = rx.recv(cancel);
            if (!next) return Status{};
            // A command that is neither a turn nor a switch is dropped unanswered when `next` goes
            // out of scope at the end of the pass.
            if (auto* turn = std::get_if<command::RunTurn>(&*next)) on_turn(*turn);
            if (auto* sw = std::get_if<command::SwitchModel>(&*next)) on_switch(*sw);
          }
        },
        ctx_->cancel);
    SessionLocator locator;
    locator.session_id = "s1";
    handle_ = std::make_unique<RuntimeHandle>(locator, ctx_, forwarding_, std::move(tx),
                                              std::move(orchestrator));
  }

  // Sends one stream event before the reply, so a successful turn has something in its stream
  // ahead of the closing report.
  static void answer(command::RunTurn& turn) {
    forward_runtime_event(*turn.stream, ui_event::StreamOpened{});
    TurnResult result;
    result.text = "answer";
    turn.reply.send(std::move(result));
  }

  // Returns only the events still unread at the time of the call; those already taken with
  // next_event() do not come back. The turn's outcome goes to `out`.
  std::vector<RuntimeEvent> finish(TurnHandle& turn, TurnOutput& out) {
    std::vector<RuntimeEvent> events;
    out = turn.finish([&](RuntimeEvent e) { events.push_back(std::move(e)); });
    return events;
  }

  // Takes the slot's own mutex because a turn is released on another thread while the test looks.
  bool slot_idle() {
    std::lock_guard lock(handle_->active_turn()->mu);
    return !handle_->active_turn()->turn.has_value();
  }

  // Members are destroyed in reverse order, so the handle goes first and the directory holding the
  // stats and usage files goes last.
  test_support::TempDir tmp_{"vesk-handle"};
  TurnBehaviour on_turn_ = answer;
  // Fails by default, with a cause wrapped in a context, so that a test can check how the two
  // layers are joined into one text.
  std::function<void(command::SwitchModel&)> on_switch_ = [](command::SwitchModel& sw) {
    sw.reply.send(fail(Error("unknown model").context("switch failed")));
  };
  SessionContextRef ctx_;
  std::shared_ptr<ForwardingUi> forwarding_;
  std::unique_ptr<RuntimeHandle> handle_;
};

TEST_F(HandleTest, TurnStreamOpensWithKindZeroAndEndsWithTheReport) {
  start();
  auto turn = handle_->submit_turn("hi");
  ASSERT_TRUE(turn);
  // The id is the session id, a colon and a number counted from 1.
  EXPECT_EQ(turn->turn_id(), "s1:1");
  TurnOutput out;
  std::vector<RuntimeEvent> events = finish(*turn, out);
  ASSERT_TRUE(out) << display_runtime_error(out.error());
  EXPECT_EQ(out->turn_id, "s1:1");
  EXPECT_EQ(out->result.text, "answer");
  EXPECT_EQ(out->session.session_id, "s1");
  // One event comes from the fake orchestrator's answer(); the other is the TurnFinished report,
  // which the fake never sends itself.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event.kind(), 0);
  EXPECT_EQ(events[0].seq, 1u);
  EXPECT_EQ(events[1].event, UiEvent(ui_event::TurnFinished{*out}));
  EXPECT_TRUE(turn->finished());
  EXPECT_TRUE(slot_idle());
  EXPECT_EQ(forwarding_->active_stream(), nullptr);
  // The first finish() used up the turn's task, so a second call reports a join error instead of
  // repeating the result.
  EXPECT_EQ(turn->finish({}), std::unexpected(RuntimeError::join("missing turn task")));
}

TEST_F(HandleTest, StreamEndsWithTheReportOnceTheTurnReleasedTheSlot) {
  start();
  auto turn = handle_->submit_turn("hi");
  ASSERT_TRUE(turn);
  // Waiting for the slot first shows that the report can still be read from the stream after the
  // turn has let go of it.
  ASSERT_TRUE(test_support::wait_until([&] { return slot_idle(); }));
  std::vector<uint8_t> kinds;
  while (auto e = turn->next_event()) kinds.push_back(e->event.kind());
  EXPECT_EQ(kinds, (std::vector<uint8_t>{0, 15}));
  TurnOutput out;
  // The loop above drained the stream, so finish() hands over no events yet still returns the
  // outcome.
  EXPECT_TRUE(finish(*turn, out).empty());
  EXPECT_TRUE(out);
}

TEST_F(HandleTest, SecondSubmissionIsBusyAndStillConsumesANumber) {
  auto gate = std::make_shared<Gate>();
  // The lambda shares ownership of the gate, so the latch lives as long as any copy of the
  // behaviour held by the task.
  on_turn_ = [gate](command::RunTurn& t) {
    gate->wait();
    answer(t);
  };
  start();
  auto first = handle_->submit_turn("a");
  ASSERT_TRUE(first);
  // The error names the turn that holds the slot, not the refused one. Switching and compacting
  // compete for the same slot and are refused in the same way.
  EXPECT_EQ(test_support::error_of(handle_->submit_turn("b")), RuntimeError::busy("s1:1"));
  EXPECT_EQ(test_support::error_of(handle_->switch_model("pro")), RuntimeError::busy("s1:1"));
  EXPECT_EQ(test_support::error_of(handle_->compact()), RuntimeError::busy("s1:1"));
  gate->open();
  TurnOutput out;
  finish(*first, out);
  ASSERT_TRUE(out);
  auto next = handle_->submit_turn("c");
  ASSERT_TRUE(next);
  // Refused requests use up numbers too: "a" took 1, "b" 2, the switch 3 and the compaction 4,
  // which leaves 5 for "c".
  EXPECT_EQ(next->turn_id(), "s1:5");
  finish(*next, out);
}

TEST_F(HandleTest, DroppedTurnEndsWithCommandErrorAndNoReport) {
  on_turn_ = [](command::RunTurn& t) {
    forward_runtime_event(*t.stream, ui_event::StreamOpened{});
    auto dropped = std::move(t.reply);  // destroyed unanswered
  };
  start();
  auto turn = handle_->submit_turn("hi");
  ASSERT_TRUE(turn);
  TurnOutput out;
  std::vector<RuntimeEvent> events = finish(*turn, out);
  // Destroying the reply sender closes its channel, and the waiting side turns that into a command
  // error rather than waiting forever.
  EXPECT_EQ(out, std::unexpected(
                     RuntimeError::command("orchestrator dropped turn result: channel closed")));
  // Only the StreamOpened event arrives, because a turn without a result produces no TurnFinished.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event.kind(), 0);
  EXPECT_TRUE(slot_idle());
}

TEST_F(HandleTest, SwitchErrorsAreFlattenedAndReleaseTheSlot) {
  start();
  // The context comes first and the cause after it, joined by a colon into a single command error.
  EXPECT_EQ(handle_->switch_model("pro"),
            std::unexpected(RuntimeError::command("switch failed: unknown model")));
  EXPECT_TRUE(slot_idle());
}

TEST_F(HandleTest, GoneOrchestratorGivesChannelClosed) {
  start();
  ctx_->cancel.cancel();  // the fake orchestrator ends and drops its queue
  // Until it has (bounded far beyond the moment a loaded machine takes for it).
  for (int i = 0; i < 6000; ++i) {
    // Cancelling is asynchronous, so early submissions may still be accepted. Each accepted one is
    // finished before the next try; otherwise the slot could still be taken and the error would be
    // busy, not a closed channel. The limit is 6000 pauses of 5 ms, about 30 seconds.
    auto turn = handle_->submit_turn("hi");
    if (!turn) {
      EXPECT_EQ(turn.error(), RuntimeError::command("channel closed"));
      break;
    }
    TurnOutput out;
    finish(*turn, out);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(handle_->compact(), std::unexpected(RuntimeError::command("channel closed")));
  // A command that could not be sent must give its claim back, or later requests would be refused
  // as busy.
  EXPECT_TRUE(slot_idle());
  EXPECT_EQ(forwarding_->active_stream(), nullptr);
}

TEST_F(HandleTest, DiscardedHandleInterruptsOnlyItsOwnRunningTurn) {
  auto gate = std::make_shared<Gate>();
  on_turn_ = [gate](command::RunTurn& t) {
    gate->wait();
    answer(t);
  };
  start();
  {
    // The handle dies at the end of this block while the gate still holds its turn, and that
    // destruction raises the interrupt flag.
    auto turn = handle_->submit_turn("a");
    ASSERT_TRUE(turn);
  }
  EXPECT_TRUE(ctx_->interrupt->load());
  gate->open();
  // With the handle gone there is nothing to call finish() on, so the slot is polled; submitting
  // "b" too early would be refused as busy.
  ASSERT_TRUE(test_support::wait_until([&] { return slot_idle(); }));

  // A new claim lowers the flag; a handle whose turn finished changes nothing.
  {
    auto turn = handle_->submit_turn("b");
    ASSERT_TRUE(turn);
    EXPECT_FALSE(ctx_->interrupt->load());
    TurnOutput out;
    finish(*turn, out);
  }
  EXPECT_FALSE(ctx_->interrupt->load());
}

TEST_F(HandleTest, HealthyShutdownSucceedsAtOnceAndClosesTheRuntime) {
  start();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(handle_->shutdown());
  // Below the first deadline (5 s) that an unhealthy one would wait out, with room for
  // a loaded machine's file syncs.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4500ms);
  // Nothing else in this test writes the stats, so the file's presence shows that shutdown saved
  // them.
  EXPECT_TRUE(std::filesystem::exists(tmp_.path() / "stats.json"));
  EXPECT_EQ(test_support::error_of(handle_->submit_turn("x")), RuntimeError::closed());
  EXPECT_EQ(test_support::error_of(handle_->switch_model("x")), RuntimeError::closed());
  EXPECT_EQ(display_runtime_error(test_support::error_of(handle_->compact())), "runtime is closed");
}

TEST_F(HandleTest, TurnIgnoringTheInterruptTimesTheShutdownOut) {
  auto gate = std::make_shared<Gate>();
  on_turn_ = [gate](command::RunTurn& t) {
    gate->wait();  // ignores the interrupt and the token
    answer(t);
  };
  start();
  auto turn = handle_->submit_turn("a");
  ASSERT_TRUE(turn);
  const auto started = std::chrono::steady_clock::now();
  auto result = handle_->shutdown();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(result, std::unexpected(RuntimeError::shutdown_timeout()));
  EXPECT_TRUE(ctx_->interrupt->load());
  EXPECT_GE(took, 5s);
  // The orchestrator was aborted without a second 5-second wait (room is left for a
  // loaded machine's file syncs).
  EXPECT_LT(took, 9500ms);
  // The turn is still blocked on the gate, which heeds no cancellation; opening it lets that
  // thread run to its end.
  gate->open();
}

TEST_F(HandleTest, FailedUsageFlushIsTheOnlyMessage) {
  auto ops = std::make_shared<test_support::FailingFileOps>();
  // Each fsync now fails with EIO, so the ledger's flush at shutdown cannot succeed.
  ops->fail_always(test_support::FileOp::kFsync, EIO);
  test_support::write_file(tmp_.path() / "usage.jsonl", "");
  start(ops);
  auto result = handle_->shutdown();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, RuntimeError::Kind::Command);
  EXPECT_TRUE(result.error().text.starts_with("usage flush failed: ")) << result.error().text;
  EXPECT_EQ(result.error().text.find("runtime shutdown timed out"), std::string::npos);
  // A semicolon separates the parts of a combined message, so its absence shows that the flush
  // failure stands alone.
  EXPECT_EQ(result.error().text.find(';'), std::string::npos);
}

// A flush that never ends is given up after the deadline and named; with a turn that
// ignored the interrupt too, the shutdown's message ends with its own time-out.
TEST_F(HandleTest, ShutdownNamesEachLateFlushThenItsOwnTimeOut) {
  // Blocks each fsync until the gate opens, then passes it on to the forwarded operations, so the
  // flush is late rather than failed.
  struct HangingFsync final : test_support::ForwardingFileOps {
    Status fsync(int fd) override {
      gate->wait();
      return ForwardingFileOps::fsync(fd);
    }
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  };
  auto ops = std::make_shared<HangingFsync>();
  auto turn_gate = std::make_shared<Gate>();
  on_turn_ = [turn_gate](command::RunTurn& t) {
    turn_gate->wait();  // ignores the interrupt and the token
    answer(t);
  };
  test_support::write_file(tmp_.path() / "usage.jsonl", "");
  start(ops);
  auto turn = handle_->submit_turn("a");
  ASSERT_TRUE(turn);
  auto result = handle_->shutdown();
  // Both gates open before the first assertion on the result, so a failed ASSERT cannot return
  // with threads still blocked.
  ops->gate->open();
  turn_gate->open();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, RuntimeError::Kind::Command);
  // A shutdown time-out by itself has its own error kind, but combined with a flush message it
  // becomes text inside a Command error, placed last.
  EXPECT_EQ(result.error().text, "usage flush timed out after 5s; runtime shutdown timed out");
}

// The summary projection is rewritten at shutdown only when its last write failed.
TEST_F(HandleTest, ShutdownLeavesACleanSummaryProjectionAlone) {
  start();
  const auto summary = tmp_.path() / "summary.txt";
  auto record = session::open_session_context(summary, {});
  ASSERT_TRUE(record) << record.error().full();
  // Attached after start(), which creates a new context, and before shutdown(), which looks at it.
  ctx_->compaction = *record;
  ASSERT_FALSE(ctx_->compaction->summary_stale());
  // The hand-made edit acts as a marker: any rewrite of the projection would replace it.
  test_support::write_file(summary, "edited by hand\n");
  EXPECT_TRUE(handle_->shutdown());
  EXPECT_EQ(test_support::read_file(summary), "edited by hand\n");
}

// Pins both text forms of each kind. The display form is a sentence, while the debug form shows
// the kind's name with its payload in quotes, or the bare name for kinds without one, such as
// Closed.
TEST(RuntimeError, DisplayAndDebugForms) {
  struct Case {
    RuntimeError error;
    std::string display, debug;
  };
  const Case cases[] = {
      {RuntimeError::busy("s:2"), "runtime is busy with turn s:2",
       R"(Busy { active_turn_id: TurnId("s:2") })"},
      {RuntimeError::closed(), "runtime is closed", "Closed"},
      {RuntimeError::command("x"), "runtime command failed: x", R"(Command("x"))"},
      {RuntimeError::join("y"), "runtime task failed: y", R"(Join("y"))"},
      {RuntimeError::shutdown_timeout(), "runtime shutdown timed out", "ShutdownTimeout"},
      {RuntimeError::configuration("z"), "runtime configuration failed: z",
       R"(Configuration("z"))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(display_runtime_error(c.error), c.display);
    EXPECT_EQ(debug_runtime_error(c.error), c.debug);
  }
}

}  // namespace
}  // namespace vesk::runtime
