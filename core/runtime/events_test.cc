/*
 * Tests how UiSink calls become numbered runtime events, reach a turn's stream or an observer, and
 * turn back into the same calls, and how a budget limits the deltas pending in a stream.
 * StreamFixture holds both ends of one stream: events go in through a ForwardingUi or
 * forward_runtime_event, and drain takes them out and gives their cost back. CallLog records the
 * calls a replay makes, Recorder the events an observer receives. A stream must be registered
 * before the calls meant for it, and the observer shut down before its record is read.
 */
#include "core/runtime/events.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/runtime/observer.h"

namespace vesk::runtime {
namespace {

// Writes every call as one line of text, so that replayed calls compare as a list.
struct CallLog final : ui::UiSink {
  void on_thinking(std::string_view d) override { add("thinking", d); }
  void on_text(std::string_view d) override { add("text", d); }
  void on_tool_call(std::string_view id, std::string_view name, std::string_view summary,
                    const nlohmann::json& input) override {
    add("tool_call", fmt::format("{}|{}|{}|{}", id, name, summary, input.dump()));
  }
  void on_tool_result(const ui::ToolResultView& r) override {
    // Only what is formatted here takes part in the comparison. A missing exit code is written as
    // -1, a missing presentation as "none", and the artifacts are represented by the first one's
    // id.
    add("tool_result",
        fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", r.tool_use_id, r.name, r.preview, r.content,
                    r.status, r.reason, r.result_kind, r.exit_code ? *r.exit_code : -1,
                    r.presentation ? r.presentation->dump() : "none",
                    r.artifacts.empty() ? "" : r.artifacts[0].id));
  }
  void on_turn_stop(std::string_view r) override { add("stop", r); }
  void on_tool_signal(std::string_view k, std::string_view m, double s) override {
    add("signal", fmt::format("{}|{}|{}", k, m, s));
  }
  void on_error(std::string_view m) override { add("error", m); }
  void on_retry() override { add("retry", ""); }
  void on_notice(std::string_view m) override { add("notice", m); }
  void on_stats(std::string_view t, const ui::StatsView& s) override {
    add("stats", fmt::format("{}|{}|{}|{}", t, s.current_turn_count, s.max_context, s.belief));
  }
  void on_sub_agent_status(std::string_view id, std::string_view st, uint64_t in,
                           uint64_t out) override {
    add("sub_status", fmt::format("{}|{}|{}|{}", id, st, in, out));
  }
  void on_sub_agent_result(std::string_view id, std::string_view st, std::string_view th,
                           std::string_view tx, uint64_t in, uint64_t out) override {
    add("sub_result", fmt::format("{}|{}|{}|{}|{}|{}", id, st, th, tx, in, out));
  }
  void on_prompt() override { add("prompt", ""); }
  void on_clear_line() override { add("clear", ""); }

  void add(std::string_view what, std::string_view payload) {
    calls.push_back(fmt::format("{}:{}", what, payload));
  }
  std::vector<std::string> calls;
};

// Makes every UiSink call once, in slot order.
void call_every_operation(ui::UiSink& sink) {
  const nlohmann::json input = {{"command", "ls"}};
  const nlohmann::json presentation = {{"kind", "todo"}};
  const ui::ArtifactView artifact{"a1", "Bash", 10, "out"};
  ui::ToolResultView result;
  result.tool_use_id = "c1";
  result.name = "Bash";
  result.preview = "ls";
  result.content = "x\n";
  result.status = "failed";
  result.reason = "exit";
  result.result_kind = "text";
  result.exit_code = 2;
  // The presentation pointer and the artifact span refer to locals that die when this function
  // returns. The replay test reads the queued events after that, so an event has to own copies of
  // both.
  result.presentation = &presentation;
  result.artifacts = std::span<const ui::ArtifactView>(&artifact, 1);
  sink.on_thinking("hm");
  sink.on_text("hi");
  sink.on_tool_call("c1", "Bash", "ls", input);
  sink.on_tool_result(result);
  sink.on_turn_stop("end_turn");
  sink.on_tool_signal("exit_code", "boom", 0.5);
  sink.on_error("bad");
  sink.on_retry();
  sink.on_notice("note");
  sink.on_stats("flash", ui::StatsView{3, 0, 0, 0, 0, 100, 0, 0, 0.75});
  sink.on_sub_agent_status("j1", "launched", 1, 2);
  sink.on_sub_agent_result("j1", "ok", "th", "tx", 3, 4);
  sink.on_prompt();
  sink.on_clear_line();
}

struct StreamFixture {
  explicit StreamFixture(uint64_t limit = kLiveProgressLimit) {
    auto [tx, rx] = async::make_channel<RuntimeEvent>();
    stream->turn_id = "s:1";
    stream->sender.emplace(std::move(tx));
    stream->budget = std::make_shared<LiveProgressBudget>(limit);
    receiver.emplace(std::move(rx));
  }
  std::vector<RuntimeEvent> drain() {
    std::vector<RuntimeEvent> out;
    // try_recv ends the loop once nothing is queued. The fixture still holds the sender, so a
    // receive that waits for the stream to close would never return.
    while (auto e = receiver->try_recv()) {
      // Gives the cost back on taking an event out, as TurnHandle does; without it the pending
      // count would stay at the limit and later deltas would keep being dropped.
      release_live_progress(*stream->budget, e->event);
      out.push_back(std::move(*e));
    }
    return out;
  }
  LiveProgressBudget& budget() { return *stream->budget; }

  TurnStreamRef stream = std::make_shared<TurnStream>();
  // Optional because the channel is made in the constructor body, and so that a test can reset it
  // to close the receiving end while the stream keeps its sender.
  std::optional<async::Receiver<RuntimeEvent>> receiver;
};

UiEvent text(size_t bytes) { return ui_event::Text{std::string(bytes, 'x')}; }

const std::string kBudgetNotice =
    "live progress output exceeded the pending 1024 KiB budget; deltas were dropped for this "
    "stream (the final result is unaffected)";

TEST(ForwardingUi, EveryCallReplaysAsTheSameCallThroughATurnStream) {
  StreamFixture f;
  ForwardingUi forwarding;
  forwarding.register_turn(f.stream);
  call_every_operation(forwarding);

  CallLog direct, replayed;
  call_every_operation(direct);
  std::vector<RuntimeEvent> events = f.drain();
  // Slot order differs from kind order in the middle of the table.
  const uint8_t kinds[] = {1, 2, 3, 4, 6, 5, 8, 7, 9, 10, 11, 12, 13, 14};
  // Must stop the test on a mismatch: the loop indexes kinds, which has 14 entries, by event
  // position.
  ASSERT_EQ(events.size(), 14u);
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].event.kind(), kinds[i]);
    EXPECT_EQ(events[i].seq, i + 1);
    EXPECT_EQ(events[i].turn_id, "s:1");
    // Replaying a clone makes the final comparison cover clone_ui_event too: a logged field lost
    // in the copy would show up as a different line.
    replay_ui_event(replayed, clone_ui_event(events[i].event));
  }
  EXPECT_EQ(replayed.calls, direct.calls);
}

TEST(ForwardingUi, ReplayingTheStreamMarkersCallsNothing) {
  CallLog sink;
  replay_ui_event(sink, ui_event::StreamOpened{});
  replay_ui_event(sink, ui_event::TurnFinished{TurnReport{"s:1", {}, {}}});
  EXPECT_TRUE(sink.calls.empty());
}

TEST(ForwardingUi, UnregisterClearsOnlyTheNamedTurn) {
  StreamFixture f;
  ForwardingUi forwarding;
  forwarding.register_turn(f.stream);
  // "s:10" starts with the registered id "s:1", so this catches a comparison by prefix instead of
  // by the whole id.
  forwarding.unregister_turn_if_current("s:10");
  EXPECT_EQ(forwarding.active_stream(), f.stream);
  forwarding.unregister_turn_if_current("s:1");
  EXPECT_EQ(forwarding.active_stream(), nullptr);
  // With no stream and no observer the call goes nowhere.
  forwarding.on_text("lost");
  EXPECT_TRUE(f.drain().empty());
}

TEST(LiveProgressBudget, DeltaReachingTheLimitPassesAndTheNextBecomesTheNoticeOnce) {
  StreamFixture f;
  // Pending becomes limit - 128 here, and the empty delta's 128 brings it to exactly the limit,
  // which still passes. Both one-byte deltas after that go over: the first is replaced by the
  // notice, the second vanishes.
  forward_runtime_event(*f.stream, text(kLiveProgressLimit - 128));
  forward_runtime_event(*f.stream, ui_event::Thinking{""});  // empty: charged 128
  EXPECT_EQ(f.budget().pending.load(), kLiveProgressLimit);
  forward_runtime_event(*f.stream, text(1));
  forward_runtime_event(*f.stream, text(1));
  // An error is not a delta, so it gets through while the budget is full.
  forward_runtime_event(*f.stream, ui_event::Error{"still passes"});
  // Counts both one-byte deltas, including the one whose place the notice took.
  EXPECT_EQ(f.budget().dropped.load(), 2u);

  std::vector<RuntimeEvent> events = f.drain();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1].event.kind(), 1);
  EXPECT_EQ(events[2].event, UiEvent(ui_event::Notice{kBudgetNotice}));
  EXPECT_EQ(events[2].seq, 3u);  // the notice keeps the number of the delta it replaced
  EXPECT_EQ(events[3].event, UiEvent(ui_event::Error{"still passes"}));
  EXPECT_EQ(events[3].seq, 5u);  // the silently dropped delta used number 4
  EXPECT_EQ(f.budget().pending.load(), 0u);

  // Released: deltas pass again, and the notice is not repeated.
  forward_runtime_event(*f.stream, text(10));
  events = f.drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event.kind(), 2);
}

TEST(LiveProgressBudget, ClosedStreamGivesTheChargeBack) {
  StreamFixture f;
  f.receiver.reset();
  // Each delta costs half the limit. Were the charge kept after a failed send, two would fill the
  // budget and the third would be counted as dropped and trigger the notice.
  for (int i = 0; i < 10; ++i) forward_runtime_event(*f.stream, text(kLiveProgressLimit / 2));
  EXPECT_EQ(f.budget().pending.load(), 0u);
  EXPECT_EQ(f.budget().dropped.load(), 0u);
  EXPECT_FALSE(f.budget().notice_sent.load());
}

TEST(LiveProgressBudget, ReleaseNeverGoesBelowZeroAndIgnoresOtherKinds) {
  LiveProgressBudget budget;
  budget.pending = 100;
  release_live_progress(budget, ui_event::Notice{std::string(1000, 'x')});
  EXPECT_EQ(budget.pending.load(), 100u);
  // Five bytes clear a pending count of 100 because a short delta is charged more than its length.
  // Taking off the 128 of an empty delta would pass zero, so the unsigned count has to stop there
  // instead of wrapping around.
  release_live_progress(budget, text(5));
  EXPECT_EQ(budget.pending.load(), 0u);
}

// Keeps what the dispatcher hands over.
struct Recorder final : RuntimeEventObserver {
  Status observe(const RuntimeEvent& e, const CancelToken&) override {
    // The dispatcher delivers events apart from the test's own calls, so the list is guarded while
    // it grows.
    std::lock_guard lock(mu);
    events.push_back(e);
    return {};
  }
  std::mutex mu;
  std::vector<RuntimeEvent> events;
};

TEST(ForwardingUi, ObserverSeesBetweenTurnEventsAndEveryDeltaOfATurn) {
  auto recorder = std::make_shared<Recorder>();
  auto observer = spawn_event_observer(recorder);
  ForwardingUi forwarding(observer);
  // No stream is registered yet, so both notices go straight to the observer, without a turn id
  // and with a numbering of their own.
  forwarding.on_notice("before");
  forwarding.on_notice("between");

  // By length alone the two deltas below would fit: 200 + 15 = 215 of 256. The second passes the
  // limit because it costs at least the 128 of an empty delta, giving 328 or more.
  StreamFixture f(256);
  // forward_runtime_event is given just the stream, so the stream carries the observer itself;
  // submit_turn sets it the same way.
  f.stream->observer = observer;
  forwarding.register_turn(f.stream);
  forwarding.on_text(std::string(200, 'a'));
  forwarding.on_text("over the budget");
  // Comes before the checks because they read the recorder's list without its lock and expect
  // delivery to be over.
  ASSERT_FALSE(shutdown_event_observer(*observer).has_value());

  ASSERT_EQ(recorder->events.size(), 4u);
  EXPECT_EQ(recorder->events[0].turn_id, std::nullopt);
  EXPECT_EQ(recorder->events[0].seq, 1u);
  EXPECT_EQ(recorder->events[1].seq, 2u);
  EXPECT_EQ(recorder->events[3].turn_id, "s:1");
  // The turn numbers its events from 1 again, so its second delta is 2 although the observer
  // already saw a 2 between turns.
  EXPECT_EQ(recorder->events[3].seq, 2u);
  // The observer gets the delta the budget kept off the stream, never the notice.
  EXPECT_EQ(recorder->events[3].event, UiEvent(ui_event::Text{"over the budget"}));
  // On the stream the same position holds the notice, kind 9, in place of the second delta.
  EXPECT_EQ(f.drain()[1].event.kind(), 9);
}

}  // namespace
}  // namespace vesk::runtime
