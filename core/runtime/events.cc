/*
 * Turns sink calls into owned events, routes them, and turns them back into sink calls on the
 * consumer's side. Producers charge a text delta to the turn's budget before sending it, and the
 * consumer gives the same amount back through `release_live_progress`, so both sides must compute
 * the cost with the same function. The active stream is the only state under the mutex; it is
 * copied out and used after the lock is released. Numbering and the budget rely on atomics
 * instead.
 */
#include "core/runtime/events.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/base/saturate.h"
#include "core/runtime/observer.h"

namespace vesk::runtime {
namespace {

// Adds `cost` to `pending` unless the sum would pass `limit`; false when it would.
bool charge(LiveProgressBudget& budget, uint64_t cost) {
  // A sum equal to the limit is still accepted. With the default limit of 1048576 and the minimum
  // cost of 128, 8192 tiny deltas fit, and the next would make 1048704 and is refused.
  uint64_t current = budget.pending.load(std::memory_order_acquire);
  for (;;) {
    // A plain addition could wrap round to a small number and pass the test below.
    const uint64_t sum = base::sat_add(current, cost);
    if (sum > budget.limit) return false;
    // A failed exchange stores the value it found in `current`, so the next round tests the limit
    // against fresh data. The weak form may also fail for no reason, which the loop absorbs.
    if (budget.pending.compare_exchange_weak(current, sum, std::memory_order_acq_rel)) return true;
  }
}

// Takes `cost` off `pending`, never going below 0.
void refund(LiveProgressBudget& budget, uint64_t cost) {
  uint64_t current = budget.pending.load(std::memory_order_acquire);
  // The new value is worked out again on each retry from the reloaded `current`. Taking 128 off a
  // pending 100 stores 0, where an unsigned subtraction would wrap to a huge charge and block
  // further deltas.
  while (!budget.pending.compare_exchange_weak(current, current > cost ? current - cost : 0,
                                               std::memory_order_acq_rel)) {
  }
}

UiEvent budget_notice(const LiveProgressBudget& budget) {
  return ui_event::Notice{fmt::format(
      "live progress output exceeded the pending {} KiB budget; deltas were dropped for this "
      "stream (the final result is unaffected)",
      budget.limit / 1024)};
}

// Inherits the call operator of each lambda, so `std::visit` picks one by payload type. A payload
// kind that no lambda accepts does not compile, so a new kind has to be handled in
// `replay_ui_event`.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

UiEvent clone_ui_event(const UiEvent& event) { return event; }

// The result must depend on the event alone, because it is computed once when charging and again
// when releasing. A 5-byte delta costs 128, an empty one also 128, and a 300-byte one 300.
uint64_t live_progress_cost(const UiEvent& event) {
  const std::string* text = nullptr;
  if (const auto* t = std::get_if<ui_event::Thinking>(&event.payload)) text = &t->text;
  if (const auto* t = std::get_if<ui_event::Text>(&event.payload)) text = &t->text;
  if (text == nullptr) return 0;
  return std::max<uint64_t>(text->size(), kLiveProgressMinCost);
}

// The budget notice costs 0, so taking it off the stream gives nothing back, which matches the
// dropped delta it replaced: that was never charged.
void release_live_progress(LiveProgressBudget& budget, const UiEvent& event) {
  const uint64_t cost = live_progress_cost(event);
  if (cost > 0) refund(budget, cost);
}

void forward_runtime_event(TurnStream& stream, const UiEvent& event) {
  // Numbered first: every event offered to the stream consumes a number, also one the
  // budget keeps off it.
  const uint64_t seq = stream.seq.fetch_add(1, std::memory_order_relaxed);
  // A stream without a sender still uses up numbers and still feeds the observer.
  if (stream.sender) {
    // Without a budget the cost is 0, and the short-circuit in the next condition then keeps the
    // null budget from being dereferenced.
    const uint64_t cost = stream.budget ? live_progress_cost(event) : 0;
    std::optional<UiEvent> outgoing;
    bool charged = false;
    // The charge has to come before the send. If the consumer could take the event off first, its
    // refund would stop at 0 and the later charge would stay in `pending` for good.
    if (cost > 0 && !charge(*stream.budget, cost)) {
      stream.budget->dropped.fetch_add(1, std::memory_order_relaxed);
      // The exchange lets exactly one producer see false, even when several drop deltas at the
      // same moment. The notice travels under the number of the delta it replaces.
      if (!stream.budget->notice_sent.exchange(true, std::memory_order_acq_rel)) {
        outgoing.emplace(budget_notice(*stream.budget));
      }
    } else {
      // The stream gets a copy because the observer below still needs the original.
      outgoing.emplace(clone_ui_event(event));
      charged = cost > 0;
    }
    if (outgoing) {
      const bool sent =
          stream.sender->send(RuntimeEvent{stream.turn_id, std::move(*outgoing), seq});
      // A closed queue (the front end dropped its end) must not keep the charge.
      if (!sent && charged) refund(*stream.budget, cost);
    }
  }
  // The observer sees every event of the turn as it was offered, never the notice.
  if (stream.observer) {
    try_send_observer_event(*stream.observer,
                            RuntimeEvent{stream.turn_id, clone_ui_event(event), seq});
  }
}

ForwardingUi::ForwardingUi(std::shared_ptr<EventObserverHandle> observer)
    : observer_(std::move(observer)) {}

// The local reference keeps the stream alive for the whole call, even if the turn is unregistered
// meanwhile. Such an event still goes to the stream it started with.
void ForwardingUi::forward_ui_event(const UiEvent& event) {
  TurnStreamRef stream = active_stream();
  if (stream) {
    forward_runtime_event(*stream, event);
    return;
  }
  if (observer_) {
    // Events between turns are numbered from the sink's own counter, apart from the per-turn ones,
    // so a number identifies an event only together with its turn id.
    const uint64_t seq = seq_.fetch_add(1, std::memory_order_relaxed);
    try_send_observer_event(*observer_, RuntimeEvent{std::nullopt, clone_ui_event(event), seq});
  }
}

void ForwardingUi::register_turn(TurnStreamRef stream) {
  TurnStreamRef previous;
  {
    std::lock_guard lock(mu_);
    previous = std::exchange(active_, std::move(stream));
  }
  // `previous` is released outside the lock: it may be the stream's last sender.
}

// The id test keeps a turn that finishes late from clearing the stream of the turn that followed
// it. Moving the pointer out leaves `active_` null, and `previous` is released at the end of the
// function, after the lock.
void ForwardingUi::unregister_turn_if_current(std::string_view turn_id) {
  TurnStreamRef previous;
  {
    std::lock_guard lock(mu_);
    if (active_ && active_->turn_id == turn_id) previous = std::move(active_);
  }
}

// Returns a counted reference, not a borrowed one, so the caller can go on using the stream
// without the lock.
TurnStreamRef ForwardingUi::active_stream() const {
  std::lock_guard lock(mu_);
  return active_;
}

// The view is copied into a string because the event may wait in a queue long after this call has
// returned. The other overrides copy their arguments for the same reason.
void ForwardingUi::on_thinking(std::string_view delta) {
  forward_ui_event(ui_event::Thinking{std::string(delta)});
}
void ForwardingUi::on_text(std::string_view delta) {
  forward_ui_event(ui_event::Text{std::string(delta)});
}
void ForwardingUi::on_tool_call(std::string_view id, std::string_view name,
                                std::string_view summary, const nlohmann::json& input) {
  forward_ui_event(ui_event::ToolCall{std::string(id), std::string(name), std::string(summary),
                                      session::JsonValue(input)});
}
void ForwardingUi::on_tool_result(const ui::ToolResultView& r) {
  // The initializers follow the declaration order of `ToolResult`, so a field added or moved there
  // must be matched here. The presentation starts empty and is filled below only when the view
  // points to one.
  ui_event::ToolResult owned{std::string(r.tool_use_id),
                             std::string(r.name),
                             std::string(r.preview),
                             std::string(r.content),
                             std::string(r.status),
                             std::string(r.reason),
                             std::string(r.result_kind),
                             r.exit_code,
                             std::nullopt,
                             {r.artifacts.begin(), r.artifacts.end()}};
  if (r.presentation != nullptr) owned.presentation.emplace(*r.presentation);
  forward_ui_event(std::move(owned));
}
void ForwardingUi::on_turn_stop(std::string_view reason) {
  forward_ui_event(ui_event::TurnStop{std::string(reason)});
}
void ForwardingUi::on_tool_signal(std::string_view kind, std::string_view message,
                                  double severity) {
  forward_ui_event(ui_event::ToolSignal{std::string(kind), std::string(message), severity});
}
void ForwardingUi::on_error(std::string_view message) {
  forward_ui_event(ui_event::Error{std::string(message)});
}
void ForwardingUi::on_retry() { forward_ui_event(ui_event::Retry{}); }
void ForwardingUi::on_notice(std::string_view message) {
  forward_ui_event(ui_event::Notice{std::string(message)});
}
void ForwardingUi::on_stats(std::string_view title, const ui::StatsView& stats) {
  forward_ui_event(ui_event::Stats{std::string(title), stats});
}
void ForwardingUi::on_sub_agent_status(std::string_view job_id, std::string_view status,
                                       uint64_t input_tokens, uint64_t output_tokens) {
  forward_ui_event(ui_event::SubAgentStatus{std::string(job_id), std::string(status), input_tokens,
                                            output_tokens});
}
void ForwardingUi::on_sub_agent_result(std::string_view job_id, std::string_view status,
                                       std::string_view thinking, std::string_view text,
                                       uint64_t input_tokens, uint64_t output_tokens) {
  forward_ui_event(ui_event::SubAgentResult{std::string(job_id), std::string(status),
                                            std::string(thinking), std::string(text), input_tokens,
                                            output_tokens});
}
void ForwardingUi::on_prompt() { forward_ui_event(ui_event::Prompt{}); }
void ForwardingUi::on_clear_line() { forward_ui_event(ui_event::ClearLine{}); }

// The sink receives views into `event`, so they are valid only during the call, and a sink that
// keeps any of the text must copy it.
void replay_ui_event(ui::UiSink& sink, const UiEvent& event) {
  std::visit(Overloaded{
                 [](const ui_event::StreamOpened&) {},
                 [&](const ui_event::Thinking& e) { sink.on_thinking(e.text); },
                 [&](const ui_event::Text& e) { sink.on_text(e.text); },
                 [&](const ui_event::ToolCall& e) {
                   sink.on_tool_call(e.id, e.name, e.summary, e.input.get());
                 },
                 [&](const ui_event::ToolResult& e) {
                   ui::ToolResultView view;
                   view.tool_use_id = e.tool_use_id;
                   view.name = e.name;
                   view.preview = e.preview;
                   view.content = e.content;
                   view.status = e.status;
                   view.reason = e.reason;
                   view.result_kind = e.result_kind;
                   view.exit_code = e.exit_code;
                   // Reverses the conversion made in `on_tool_result`: an absent presentation
                   // becomes a null pointer again, and a present one is lent from the event
                   // without a copy.
                   view.presentation = e.presentation ? &e.presentation->get() : nullptr;
                   view.artifacts = e.artifacts;
                   sink.on_tool_result(view);
                 },
                 [&](const ui_event::ToolSignal& e) {
                   sink.on_tool_signal(e.kind, e.message, e.severity);
                 },
                 [&](const ui_event::TurnStop& e) { sink.on_turn_stop(e.reason); },
                 [&](const ui_event::Retry&) { sink.on_retry(); },
                 [&](const ui_event::Error& e) { sink.on_error(e.message); },
                 [&](const ui_event::Notice& e) { sink.on_notice(e.message); },
                 [&](const ui_event::Stats& e) { sink.on_stats(e.title, e.stats); },
                 [&](const ui_event::SubAgentStatus& e) {
                   sink.on_sub_agent_status(e.job_id, e.status, e.input_tokens, e.output_tokens);
                 },
                 [&](const ui_event::SubAgentResult& e) {
                   sink.on_sub_agent_result(e.job_id, e.status, e.thinking, e.text, e.input_tokens,
                                            e.output_tokens);
                 },
                 [&](const ui_event::Prompt&) { sink.on_prompt(); },
                 [&](const ui_event::ClearLine&) { sink.on_clear_line(); },
                 [](const ui_event::TurnFinished&) {},
             },
             event.payload);
}

}  // namespace vesk::runtime
