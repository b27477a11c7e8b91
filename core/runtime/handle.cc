#include "core/runtime/handle.h"

#include <fmt/format.h>

#include <vector>

#include "core/runtime/observer.h"
#include "core/session/event_log.h"
#include "core/session/storage_failure.h"
#include "core/session/usage_ledger.h"

namespace vesk::runtime {
namespace {

constexpr std::string_view kChannelClosed = "channel closed";

// Sends the command `make(reply)` builds and waits for its answer while `guard` holds
// the slot: the reply's value, its error flattened into `Command`, or `Command`
// "channel closed" when the command cannot be sent or is dropped unanswered.
template <class Reply, class Make>
std::expected<Reply, RuntimeError> send_and_wait(const async::Sender<RuntimeCommand>& commands,
                                                 ActiveTurnGuard guard, Make make) {
  auto [reply, answer] = async::make_oneshot<Result<Reply>>();
  if (!commands.send(make(std::move(reply)))) {
    return std::unexpected(RuntimeError::command(std::string(kChannelClosed)));
  }
  auto received = answer.recv();
  release_active_turn(guard);
  if (!received) return std::unexpected(RuntimeError::command(std::string(kChannelClosed)));
  if (!*received) return std::unexpected(RuntimeError::command(received->error().full()));
  return std::move(**received);
}

// Runs one shutdown flush on a thread of its own and waits for it up to the deadline;
// a failure or a late flush adds its message and never stops the next flush.
// A flush that fails because the disk refused the session's data after the run's first
// such failure is counted in the run's storage report (`storage`, when given) instead.
template <class Work>
void flush_with_deadline(std::string_view name, Work work, std::string_view task_failure_prefix,
                         std::vector<std::string>& messages,
                         session::StorageFailure* storage = nullptr) {
  auto task = Task<Status>::spawn([work = std::move(work)](const CancelToken&) { return work(); });
  auto end = task.wait_for(kShutdownDeadline);
  if (!end) {
    messages.push_back(fmt::format("{} timed out after {}s", name, kShutdownDeadline.count()));
    return;
  }
  if (end->kind != TaskEnd<Status>::Kind::Finished) {
    messages.push_back(fmt::format("{} failed: {}{}", name, task_failure_prefix, end->failure));
  } else if (!*end->value) {
    const Error& error = end->value->error();
    if (storage != nullptr && session::is_disk_full(error)) {
      if (!storage->note(error.full())) storage->count_unsaved_file();
      return;
    }
    messages.push_back(fmt::format("{} failed: {}", name, error.full()));
  }
}

// The per-turn task: waits for the orchestrator's answer and turns it into the turn's
// report, which it also sends as the stream's last event; then unregisters the stream
// and releases the slot, in that order, whatever the answer.
TurnOutput await_turn_result(ActiveTurnGuard& guard, const SessionLocator& session,
                             const TurnId& turn_id, TurnStreamRef& stream,
                             std::shared_ptr<ForwardingUi>& forwarding,
                             async::OneshotReceiver<TurnResult>& reply) {
  struct Cleanup {
    ActiveTurnGuard& guard;
    const TurnId& turn_id;
    TurnStreamRef& stream;
    std::shared_ptr<ForwardingUi>& forwarding;
    ~Cleanup() {
      forwarding->unregister_turn_if_current(turn_id);
      release_active_turn(guard);
      stream.reset();
      forwarding.reset();
    }
  } cleanup{guard, turn_id, stream, forwarding};

  auto result = reply.recv();
  if (!result) {
    return std::unexpected(
        RuntimeError::command(fmt::format("orchestrator dropped turn result: {}", kChannelClosed)));
  }
  TurnReport report{turn_id, std::move(*result), session};
  forward_runtime_event(*stream, ui_event::TurnFinished{report});
  return report;
}

}  // namespace

// ---- Errors ----------------------------------------------------------------------------------

std::string display_runtime_error(const RuntimeError& e) {
  switch (e.kind) {
    case RuntimeError::Kind::Busy:
      return fmt::format("runtime is busy with turn {}", e.text);
    case RuntimeError::Kind::Closed:
      return "runtime is closed";
    case RuntimeError::Kind::Command:
      return fmt::format("runtime command failed: {}", e.text);
    case RuntimeError::Kind::Join:
      return fmt::format("runtime task failed: {}", e.text);
    case RuntimeError::Kind::ShutdownTimeout:
      return "runtime shutdown timed out";
    case RuntimeError::Kind::Configuration:
      return fmt::format("runtime configuration failed: {}", e.text);
  }
  return e.text;
}

std::string debug_runtime_error(const RuntimeError& e) {
  switch (e.kind) {
    case RuntimeError::Kind::Busy:
      return fmt::format("Busy {{ active_turn_id: TurnId({:?}) }}", e.text);
    case RuntimeError::Kind::Closed:
      return "Closed";
    case RuntimeError::Kind::Command:
      return fmt::format("Command({:?})", e.text);
    case RuntimeError::Kind::Join:
      return fmt::format("Join({:?})", e.text);
    case RuntimeError::Kind::ShutdownTimeout:
      return "ShutdownTimeout";
    case RuntimeError::Kind::Configuration:
      return fmt::format("Configuration({:?})", e.text);
  }
  return e.text;
}

// ---- The active-turn slot --------------------------------------------------------------------

ActiveTurnGuard::~ActiveTurnGuard() { release_active_turn(*this); }

std::expected<ActiveTurnGuard, RuntimeError> claim_active_turn(
    const std::shared_ptr<ActiveTurnSlot>& slot, TurnId turn_id) {
  std::lock_guard lock(slot->mu);
  if (slot->closed) return std::unexpected(RuntimeError::closed());
  if (slot->turn) return std::unexpected(RuntimeError::busy(*slot->turn));
  if (slot->interrupt) slot->interrupt->store(false);
  slot->turn = turn_id;
  return ActiveTurnGuard(std::move(turn_id), slot);
}

void release_active_turn(ActiveTurnGuard& guard) {
  std::shared_ptr<ActiveTurnSlot> slot = std::move(guard.slot_);
  guard.slot_.reset();
  if (!slot) return;
  bool released = false;
  {
    std::lock_guard lock(slot->mu);
    if (slot->turn && *slot->turn == guard.turn_id_) {
      slot->turn.reset();
      released = true;
    }
  }
  if (released) slot->idle.notify_all();
}

bool wait_until_idle(ActiveTurnSlot& slot, std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Armed before the check, so a release between the check and the wait still wakes us.
    const uint64_t seen = slot.idle.generation();
    {
      std::lock_guard lock(slot.mu);
      if (!slot.turn) return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    slot.idle.wait_changed(seen, deadline - now);
  }
}

// ---- Turns -----------------------------------------------------------------------------------

TurnHandle::TurnHandle(TurnId turn_id, async::Receiver<RuntimeEvent> events,
                       std::shared_ptr<ActiveTurnSlot> slot,
                       std::shared_ptr<LiveProgressBudget> budget, Task<TurnOutput> task,
                       CancelToken ended)
    : turn_id_(std::move(turn_id)),
      events_(std::move(events)),
      slot_(std::move(slot)),
      budget_(std::move(budget)),
      task_(std::move(task)),
      ended_(std::move(ended)) {}

TurnHandle::~TurnHandle() {
  // interrupt_if_active_turn: abandoning a running turn stops it at its next check.
  if (finished_ || !slot_) return;
  std::lock_guard lock(slot_->mu);
  if (slot_->turn && *slot_->turn == turn_id_ && slot_->interrupt) slot_->interrupt->store(true);
}

std::optional<RuntimeEvent> TurnHandle::next_event() {
  if (!events_) return std::nullopt;
  auto event = events_->recv();
  if (event && budget_) release_live_progress(*budget_, event->event);
  return event;
}

TurnOutput TurnHandle::finish(const std::function<void(RuntimeEvent)>& on_event) {
  if (!task_) return std::unexpected(RuntimeError::join("missing turn task"));
  Task<TurnOutput> task = std::move(*task_);
  task_.reset();
  auto hand_over = [&](RuntimeEvent event) {
    if (budget_) release_live_progress(*budget_, event.event);
    if (on_event) on_event(std::move(event));
  };
  // Events are handed over as they come until the stream closes or the task's body
  // returned (which wakes the wait at once); nothing polls.
  bool stream_open = events_.has_value();
  while (stream_open) {
    auto event = events_->recv(ended_);
    if (event) {
      hand_over(std::move(*event));
    } else if (event.error() == async::RecvError::closed) {
      stream_open = false;
    } else {
      break;
    }
  }
  const TaskEnd<TurnOutput> end = task.wait();
  // What the turn sent before its task ended (its report among it) is handed over first.
  while (stream_open) {
    auto event = events_->try_recv();
    if (!event) break;
    hand_over(std::move(*event));
  }
  if (end.kind != TaskEnd<TurnOutput>::Kind::Finished) {
    return std::unexpected(RuntimeError::join(end.failure));
  }
  finished_ = true;
  return std::move(*end.value);
}

// ---- The handle ------------------------------------------------------------------------------

RuntimeHandle::RuntimeHandle(SessionLocator session, SessionContextRef context,
                             std::shared_ptr<ForwardingUi> forwarding,
                             async::Sender<RuntimeCommand> commands, Task<Status> orchestrator)
    : session_(std::move(session)),
      context_(std::move(context)),
      forwarding_(std::move(forwarding)),
      slot_(std::make_shared<ActiveTurnSlot>(context_->interrupt)),
      commands_(std::move(commands)),
      orchestrator_(std::move(orchestrator)) {}

TurnId RuntimeHandle::next_turn_id() {
  const uint64_t n = turn_counter_.fetch_add(1, std::memory_order_relaxed) + 1;
  return fmt::format("{}:{}", session_.session_id, n);
}

std::expected<TurnHandle, RuntimeError> RuntimeHandle::submit_turn(std::string prompt) {
  TurnId turn_id = next_turn_id();
  auto guard = claim_active_turn(slot_, turn_id);
  if (!guard) return std::unexpected(std::move(guard.error()));

  auto [sender, receiver] = async::make_channel<RuntimeEvent>();
  auto budget = std::make_shared<LiveProgressBudget>(kLiveProgressLimit);
  auto stream = std::make_shared<TurnStream>();
  stream->turn_id = turn_id;
  stream->sender.emplace(std::move(sender));
  stream->observer = forwarding_->observer();
  stream->budget = budget;
  forwarding_->register_turn(stream);

  auto [reply, answer] = async::make_oneshot<TurnResult>();
  if (!commands_.send(command::RunTurn{std::move(prompt), turn_id, stream, std::move(reply)})) {
    forwarding_->unregister_turn_if_current(turn_id);
    release_active_turn(*guard);
    return std::unexpected(RuntimeError::command(std::string(kChannelClosed)));
  }

  const CancelToken ended = CancelToken::root();
  auto task = Task<TurnOutput>::spawn([guard = std::move(*guard), session = session_, turn_id,
                                       stream = std::move(stream), forwarding = forwarding_,
                                       answer = std::move(answer),
                                       ended](const CancelToken&) mutable {
    // Tells a waiting `finish` that the body returned, however it returned.
    struct Ended {
      const CancelToken& token;
      ~Ended() { token.cancel(); }
    } signal{ended};
    return await_turn_result(guard, session, turn_id, stream, forwarding, answer);
  });
  return TurnHandle(std::move(turn_id), std::move(receiver), slot_, std::move(budget),
                    std::move(task), ended);
}

std::expected<ModelSwitchReply, RuntimeError> RuntimeHandle::switch_model(std::string name) {
  auto guard = claim_active_turn(slot_, next_turn_id());
  if (!guard) return std::unexpected(std::move(guard.error()));
  return send_and_wait<ModelSwitchReply>(
      commands_, std::move(*guard), [&](async::OneshotSender<Result<ModelSwitchReply>> reply) {
        return RuntimeCommand(command::SwitchModel{std::move(name), std::move(reply)});
      });
}

std::expected<CompactReply, RuntimeError> RuntimeHandle::compact() {
  auto guard = claim_active_turn(slot_, next_turn_id());
  if (!guard) return std::unexpected(std::move(guard.error()));
  return send_and_wait<CompactReply>(commands_, std::move(*guard),
                                     [](async::OneshotSender<Result<CompactReply>> reply) {
                                       return RuntimeCommand(command::Compact{std::move(reply)});
                                     });
}

std::expected<void, RuntimeError> RuntimeHandle::shutdown() {
  std::vector<std::string> messages;
  bool timed_out = false;

  // Close: nothing new is admitted; a running turn is asked to stop.
  bool turn_active = false;
  {
    std::lock_guard lock(slot_->mu);
    slot_->closed = true;
    turn_active = slot_->turn.has_value();
    if (turn_active && slot_->interrupt) slot_->interrupt->store(true);
  }
  if (turn_active && !wait_until_idle(*slot_, kShutdownDeadline)) timed_out = true;

  // The orchestrator's signal to end; it also cancels every token below the root.
  context_->cancel.cancel();

  std::optional<Task<Status>> orchestrator;
  {
    std::lock_guard lock(orchestrator_mu_);
    orchestrator.swap(orchestrator_);
  }
  if (orchestrator) {
    auto abort = [&] {
      TaskEnd<Status> end = orchestrator->abort();
      if (end.kind == TaskEnd<Status>::Kind::Failed) {
        messages.push_back(fmt::format("orchestrator abort failed: {}", end.failure));
      }
    };
    if (timed_out) {
      abort();  // a turn that ignored the interrupt: no second wait
    } else if (auto end = orchestrator->wait_for(kShutdownDeadline)) {
      if (end->kind != TaskEnd<Status>::Kind::Finished) {
        messages.push_back(fmt::format("runtime task failed: {}", end->failure));
      } else if (!*end->value) {
        messages.push_back(
            fmt::format("orchestrator shutdown failed: {}", end->value->error().full()));
      }
    } else {
      timed_out = true;
      abort();
    }
  }

  if (const auto& observer = forwarding_->observer()) {
    if (auto failure = shutdown_event_observer(*observer)) {
      messages.push_back(fmt::format("event dispatcher shutdown failed: {}", *failure));
    }
  }

  const SessionContextRef ctx = context_;
  session::StorageFailure* storage = ctx->events.storage.get();
  // The event log's own losses are counted by its writer as they happen.
  {
    std::vector<std::string> flushed;
    flush_with_deadline(
        "event log flush", [ctx] { return session::flush_event_log(ctx->events); }, "", flushed);
    for (std::string& m : flushed) {
      if (storage->covers(Error(m))) {
        storage->note_unflushed_log();
      } else {
        messages.push_back(std::move(m));
      }
    }
  }
  flush_with_deadline(
      "usage flush",
      [ctx]() -> Status {
        return ctx->usage ? session::flush_usage_ledger(*ctx->usage) : Status{};
      },
      "blocking stage task failed: ", messages, storage);
  flush_with_deadline(
      "stats flush",
      [ctx]() -> Status { return ctx->stats ? ctx->stats->publish_stats() : Status{}; }, "",
      messages, storage);
  // Only a summary projection whose last write failed is rewritten.
  if (ctx->compaction && ctx->compaction->summary_stale()) {
    flush_with_deadline(
        "compaction projection flush", [ctx] { return ctx->compaction->flush_summary(); }, "",
        messages, storage);
  }

  if (!messages.empty()) {
    if (timed_out) messages.emplace_back("runtime shutdown timed out");
    return std::unexpected(RuntimeError::command(fmt::format("{}", fmt::join(messages, "; "))));
  }
  if (timed_out) return std::unexpected(RuntimeError::shutdown_timeout());
  return {};
}

}  // namespace vesk::runtime
