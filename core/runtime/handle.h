// The runtime handle: the front end's whole grip on a running runtime. Turns, model
// switches and manual compactions become commands on the orchestrator's queue, each
// with a one-shot reply; the handle never runs agent work itself.
//
// The active-turn slot admits one piece of work at a time (a turn, a model switch or a
// compaction) and refuses a second one with `Busy`; it also carries the closed mark and
// the interrupt flag. Every submitted turn gets a stream of its own, registered with
// the forwarding sink before the orchestrator hears of the turn, and a task that waits
// for the orchestrator's answer and turns it into the turn's report.
//
// Lock order: the slot's mutex and the forwarding sink's mutex are never held together,
// and neither across a wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/async/channel.h"
#include "core/async/notify.h"
#include "core/async/oneshot.h"
#include "core/base/error.h"
#include "core/cancel.h"
#include "core/llm/models.h"
#include "core/runtime/events.h"
#include "core/runtime/session.h"
#include "core/runtime/task.h"
#include "core/runtime/turn_report.h"
#include "core/ui/sink.h"

namespace vesk::runtime {

// "{session id}:{n}", n counting from 1 per runtime.
using TurnId = std::string;

// Every wait of the shutdown is bounded by this, each from its own start.
inline constexpr std::chrono::seconds kShutdownDeadline{5};

// ---- Errors ----------------------------------------------------------------------------------

struct RuntimeError {
  enum class Kind : uint8_t { Busy, Closed, Command, Join, ShutdownTimeout, Configuration };
  Kind kind = Kind::Command;
  std::string text;  // Busy: the active TurnId; Closed and ShutdownTimeout: empty

  static RuntimeError busy(TurnId active) { return {Kind::Busy, std::move(active)}; }
  static RuntimeError closed() { return {Kind::Closed, {}}; }
  static RuntimeError command(std::string text) { return {Kind::Command, std::move(text)}; }
  static RuntimeError join(std::string text) { return {Kind::Join, std::move(text)}; }
  static RuntimeError shutdown_timeout() { return {Kind::ShutdownTimeout, {}}; }
  static RuntimeError configuration(std::string text) {
    return {Kind::Configuration, std::move(text)};
  }
  bool operator==(const RuntimeError&) const = default;
};

// "runtime is busy with turn {}", "runtime is closed", "runtime command failed: {}",
// "runtime task failed: {}", "runtime shutdown timed out",
// "runtime configuration failed: {}".
std::string display_runtime_error(const RuntimeError& error);
// The structural form: `Busy { active_turn_id: TurnId("s:1") }`, `Closed`,
// `Command("...")`, ...
std::string debug_runtime_error(const RuntimeError& error);

// ---- The active-turn slot --------------------------------------------------------------------

// One per runtime, shared. `mu` guards `turn` and `closed`; `idle` is notified whenever
// the slot is released.
struct ActiveTurnSlot {
  explicit ActiveTurnSlot(InterruptFlag flag) : interrupt(std::move(flag)) {}

  std::mutex mu;
  std::optional<TurnId> turn;
  bool closed = false;            // set by the shutdown, never cleared
  const InterruptFlag interrupt;  // shared with the session
  async::Notify idle;
};

// Holds the slot for one piece of work; releases it when destroyed (if it still holds).
class ActiveTurnGuard {
 public:
  ActiveTurnGuard(TurnId turn_id, std::shared_ptr<ActiveTurnSlot> slot)
      : turn_id_(std::move(turn_id)), slot_(std::move(slot)) {}
  ActiveTurnGuard(ActiveTurnGuard&&) noexcept = default;
  ActiveTurnGuard& operator=(ActiveTurnGuard&&) = delete;
  ~ActiveTurnGuard();

  const TurnId& turn_id() const { return turn_id_; }

 private:
  friend void release_active_turn(ActiveTurnGuard& guard);
  TurnId turn_id_;
  std::shared_ptr<ActiveTurnSlot> slot_;  // null once released
};

// `Closed` after the shutdown began, `Busy` with the holder's id while one holds the
// slot; otherwise the interrupt flag is lowered and `turn_id` holds the slot.
std::expected<ActiveTurnGuard, RuntimeError> claim_active_turn(
    const std::shared_ptr<ActiveTurnSlot>& slot, TurnId turn_id);

// Empties the slot when it still holds the guard's id, waking every waiter.
void release_active_turn(ActiveTurnGuard& guard);

// Waits until the slot holds nothing, for at most `timeout`; true when it became idle.
bool wait_until_idle(ActiveTurnSlot& slot, std::chrono::nanoseconds timeout);

// ---- Commands --------------------------------------------------------------------------------

// The reply of a model switch: the new model and the statistics to show beside it.
struct ModelSwitchReply {
  llm::ResolvedModel model;
  ui::StatsView stats;
  bool operator==(const ModelSwitchReply&) const = default;
};

struct CompactReply {
  enum class Kind : uint8_t { Compacted, Skipped };
  Kind kind = Kind::Skipped;
  std::string text;  // Compacted: the compaction's result text; Skipped: the reason
  bool operator==(const CompactReply&) const = default;
};

namespace command {
struct RunTurn {
  std::string prompt;
  TurnId turn_id;
  TurnStreamRef stream;
  async::OneshotSender<TurnResult> reply;
};
struct SwitchModel {
  std::string name;  // as received
  async::OneshotSender<Result<ModelSwitchReply>> reply;
};
struct Compact {
  async::OneshotSender<Result<CompactReply>> reply;
};
}  // namespace command

using RuntimeCommand = std::variant<command::RunTurn, command::SwitchModel, command::Compact>;

// ---- Turns -----------------------------------------------------------------------------------

using TurnOutput = std::expected<TurnReport, RuntimeError>;

// The front end's receiving side of one turn. Move-only. Discarding it before `finish`
// returned the report raises the interrupt flag when the turn still holds the slot.
class TurnHandle {
 public:
  // `ended` is cancelled by `task` as its body returns.
  TurnHandle(TurnId turn_id, async::Receiver<RuntimeEvent> events,
             std::shared_ptr<ActiveTurnSlot> slot, std::shared_ptr<LiveProgressBudget> budget,
             Task<TurnOutput> task, CancelToken ended);
  TurnHandle(TurnHandle&&) noexcept = default;
  TurnHandle& operator=(TurnHandle&&) = delete;
  ~TurnHandle();

  const TurnId& turn_id() const { return turn_id_; }
  const std::shared_ptr<LiveProgressBudget>& budget() const { return budget_; }
  bool finished() const { return finished_; }

  // The next event of the turn (its delta cost given back), or nullopt at the end of
  // the stream.
  std::optional<RuntimeEvent> next_event();

  // Waits for the turn's report, handing every event that arrives meanwhile to
  // `on_event` (cost given back first). `Join` with "missing turn task" when called
  // again, or with the failure text when the turn's task failed.
  TurnOutput finish(const std::function<void(RuntimeEvent)>& on_event);

 private:
  TurnId turn_id_;
  std::optional<async::Receiver<RuntimeEvent>> events_;  // empty only when moved from
  std::shared_ptr<ActiveTurnSlot> slot_;
  std::shared_ptr<LiveProgressBudget> budget_;
  std::optional<Task<TurnOutput>> task_;
  CancelToken ended_;  // the task's body returned
  bool finished_ = false;
};

// ---- The handle ------------------------------------------------------------------------------

class RuntimeHandle {
 public:
  // `orchestrator` is the running orchestrator task that owns the receiving end of
  // `commands`; `context` is the main session (its root token, interrupt flag and
  // stores are used here).
  RuntimeHandle(SessionLocator session, SessionContextRef context,
                std::shared_ptr<ForwardingUi> forwarding, async::Sender<RuntimeCommand> commands,
                Task<Status> orchestrator);
  RuntimeHandle(const RuntimeHandle&) = delete;
  RuntimeHandle& operator=(const RuntimeHandle&) = delete;

  // Starts a turn: `Busy`, `Closed`, or `Command` "channel closed" when the
  // orchestrator is gone. Safe to call from several threads.
  std::expected<TurnHandle, RuntimeError> submit_turn(std::string prompt);
  // Switches the model and returns the resolved model with the statistics.
  std::expected<ModelSwitchReply, RuntimeError> switch_model(std::string name);
  // Runs a manual compaction.
  std::expected<CompactReply, RuntimeError> compact();

  // Closes the runtime, stops the active turn and the orchestrator, stops the event
  // observer and flushes the event log, usage journal, statistics and (when stale) the
  // summary projection, every wait bounded by 5 seconds. Returns `ShutdownTimeout`
  // when only a wait ran out, or `Command` with every failure joined by "; "
  // ("runtime shutdown timed out" last when a wait ran out too). Call once.
  std::expected<void, RuntimeError> shutdown();

  const SessionLocator& session() const { return session_; }
  const SessionContextRef& context() const { return context_; }
  const std::shared_ptr<ForwardingUi>& forwarding() const { return forwarding_; }
  const std::shared_ptr<ActiveTurnSlot>& active_turn() const { return slot_; }

 private:
  TurnId next_turn_id();

  const SessionLocator session_;
  const SessionContextRef context_;
  const std::shared_ptr<ForwardingUi> forwarding_;
  const std::shared_ptr<ActiveTurnSlot> slot_;
  async::Sender<RuntimeCommand> commands_;
  std::atomic<uint64_t> turn_counter_{0};
  std::mutex orchestrator_mu_;  // guards orchestrator_
  std::optional<Task<Status>> orchestrator_;
};

}  // namespace vesk::runtime
