#include "core/agent/turn.h"

#include <algorithm>
#include <chrono>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/agent/admission.h"
#include "core/agent/input_budget.h"
#include "core/agent/tool_batch.h"
#include "core/agent/window_retry.h"
#include "core/base/redact.h"
#include "core/base/time.h"
#include "core/cancel.h"
#include "core/llm/client.h"
#include "core/llm/estimate.h"
#include "core/llm/image_projection.h"
#include "core/llm/projection.h"
#include "core/repair/scavenge.h"
#include "core/sandbox/sandbox_check.h"
#include "core/session/messages.h"
#include "core/session/pairing.h"
#include "core/session/event_log.h"
#include "core/session/state_file.h"
#include "core/session/stats.h"
#include "core/session/todo.h"
#include "core/tools/semantic_capabilities.h"
#include "core/tools/surface.h"

namespace vesk::agent {
namespace {

using Kind = TurnOutcome::Kind;

bool interrupted(const AgentContext& ctx) {
  return cancelled_or_interrupted(ctx.session->cancel, ctx.session->interrupt);
}

Result<TurnResult> end_interrupted(AgentContext& ctx, std::vector<std::string>& notices) {
  ctx.session->ui->on_turn_stop("interrupted");
  return TurnResult{{Kind::Interrupted, {}}, std::move(notices)};
}

// Inside the sandbox: the number of calls so far whose check of what they left for git
// on the host could not be had (0 elsewhere).
uint64_t unchecked_calls(const AgentContext& ctx) {
  return ctx.session->launcher_check ? ctx.session->launcher_check->failures() : 0;
}

constexpr std::string_view kUncheckedStop =
    "stopped: what a call left for git on the host was not checked; look at what the run "
    "left before you run git there";

Result<TurnResult> end_with(AgentContext& ctx, std::string_view reason, TurnOutcome outcome,
                            std::vector<std::string>& notices) {
  ctx.session->ui->on_turn_stop(reason);
  return TurnResult{std::move(outcome), std::move(notices)};
}

// The tool the surface binds to a capability, if any.
std::optional<std::string> bound_tool(const AgentContext& ctx, tools::SemanticCapability c) {
  if (!ctx.session->capability_bindings) return std::nullopt;
  const tools::CapabilityBinding* b = ctx.session->capability_bindings->find(c);
  if (b == nullptr) return std::nullopt;
  return b->primary.tool;
}

bool has_in_progress_todo(const AgentContext& ctx) {
  if (!ctx.session->todos) return false;
  const session::TodoSnapshot snapshot = session::snapshot_todo_state(*ctx.session->todos);
  return std::any_of(snapshot.items.begin(), snapshot.items.end(),
                     [](const auto& item) { return item.status == session::TodoStatus::InProgress; });
}

Json assistant_message_of(const ModelResponse& r) {
  std::vector<Json> uses;
  uses.reserve(r.tool_calls.size());
  for (const llm::ToolCall& c : r.tool_calls) {
    uses.push_back(session::tool_use_block(c.id, c.input_object(), c.name));
  }
  return session::assistant_message(r.thinking, r.text, std::move(uses));
}

// An answer the interrupt came with (after it was read, or while it streamed), or that
// failed after it showed a part, as far as the terminal and the event log showed it:
// stored as every answer is, so that the next request of the session knows what the
// user read, its calls (none of which runs) each answered "not executed: interrupted".
// An answer that showed nothing is not stored.
Status store_interrupted_answer(AgentContext& ctx, const ModelResponse& r) {
  if (r.text.empty() && r.thinking.empty() && r.tool_calls.empty()) return {};
  session::ConversationStore& conversation = ctx.session->conversation;
  if (auto ok = conversation.append_conversation_line(assistant_message_of(r), false); !ok) {
    return ok;
  }
  if (r.tool_calls.empty()) return {};
  std::vector<session::ToolResult> results;
  results.reserve(r.tool_calls.size());
  for (const llm::ToolCall& c : r.tool_calls) {
    session::ToolResult& result = results.emplace_back();
    result.tool_use_id = c.id;
    result.content = interrupted_tool_result(c).content;
  }
  return conversation.append_conversation_line(session::build_tool_results_message(results), false);
}

void record_usage(AgentContext& ctx, const Result<session::TokenUsage>& usage) {
  if (!usage) {
    ctx.session->events.console->write_stderr(fmt::format(
        "[vesk] Warning: ignoring invalid provider usage: {}\n", usage.error().message()));
    return;
  }
  ctx.session->stats->record_agent_request(*usage);
}

// An error of the in-turn compaction step, or of the request, that ends the turn:
// interrupted, or failed with its error.
Result<TurnResult> end_with_error(AgentContext& ctx, RequestError error,
                                  std::vector<std::string>& notices);

Result<TurnResult> end_with_error(AgentContext& ctx, RequestError error,
                                  std::vector<std::string>& notices) {
  if (error.kind == RequestErrorKind::Interrupted) return end_interrupted(ctx, notices);
  return fail(std::move(error.error));
}

// Fails when the request prefix alone (system prompt and tool definitions) is over the
// input budget of the settings, or when an instruction file alone is over that of a
// server window the session learned: no compaction can make such a request fit, and the
// error names the instruction file that is the likely cause.
Status check_prefix_within(const AgentContext& ctx, const RequestPrefix& prefix) {
  const std::optional<uint64_t> budget = compaction_input_budget(*ctx.session, ctx.config);
  if (!budget) return {};
  auto estimate = llm::estimate_request_tokens(std::span<const session::MessageRef>(),
                                               prefix.system_prompt, prefix.tools);
  if (!estimate) return fail(std::move(estimate.error()));
  if (*estimate <= *budget) return {};
  const std::optional<uint64_t> configured = request_input_budget(ctx.config);
  const bool server_window = !configured || *estimate <= *configured;
  // Within a server's window only an instruction file that alone fills it is named here;
  // otherwise the refusal says which setting to lower.
  if (server_window && !instruction_file_over(ctx.session->prompt_inputs.get(), *budget)) return {};
  return fail(prefix_over_budget_error(ctx.session->prompt_inputs.get(), *estimate, *budget,
                                       server_window));
}

}  // namespace

void reset_turn_state(AgentContext& ctx, std::string_view prompt) {
  ctx.turn = TurnState{};
  ctx.turn.prompt = std::string(prompt);
  ctx.decision.reset_turn();
  if (ctx.executor) ctx.executor->reset_ring();
  if (ctx.session->turn_images) ctx.session->turn_images->clear();
}

std::string_view TurnOutcome::status_word() const {
  switch (kind) {
    case Kind::Completed:
      return "ok";
    case Kind::Interrupted:
      return "interrupted";
    case Kind::MaxTurnsExceeded:
      return "max_turns_exceeded";
    case Kind::Stopped:
      break;
  }
  return "failed";
}

Result<PendingRequest> prepare_request(const session::MessageList& messages,
                                       const RequestPrefix& prefix) {
  PendingRequest request{llm::demote_earlier_images(messages), 0};
  request.wire = std::make_shared<const llm::WireMessages>(request.messages, prefix.system_prompt);
  auto estimate = llm::estimate_request_tokens(*request.wire, prefix.tools);
  if (!estimate) return fail(std::move(estimate.error()));
  request.estimate = *estimate;
  return request;
}

namespace {

// `request` made of `messages` with `prefix`, built for the window the run knows now, the
// messages fitted to that window when the request is over it (fit_learned_window); fails
// when the prefix alone is over the budget (check_prefix_within).
Status fit_and_prepare(AgentContext& ctx, session::MessageList& messages,
                       const RequestPrefix& prefix, WindowRetry& window, PendingRequest& request) {
  window.building();
  if (auto ok = check_prefix_within(ctx, prefix); !ok) return fail(std::move(ok.error()));
  Result<PendingRequest> prepared = prepare_request(messages, prefix);
  if (!prepared) return fail(std::move(prepared.error()));
  Result<bool> fitted = fit_learned_window(*ctx.session, ctx.config, messages, prepared->estimate,
                                          window.refusal_taught_nothing());
  if (!fitted) return fail(std::move(fitted.error()));
  if (*fitted) {
    prepared = prepare_request(messages, prefix);
    if (!prepared) return fail(std::move(prepared.error()));
  }
  request = std::move(*prepared);
  return {};
}

// Whether `request` is within `budget`, once the calls of its last tool batch that keep
// it over are left out of it (fit_last_batch): the stored conversation keeps them, and
// an artifact that the request names holds them.
Result<bool> keep_within(AgentContext& ctx, const RequestPrefix& prefix, uint64_t budget,
                         PendingRequest& request) {
  if (request.estimate <= budget) return true;
  const RequestMeasure measure = [&prefix](const session::MessageList& m) -> Result<uint64_t> {
    Result<PendingRequest> measured = prepare_request(m, prefix);
    if (!measured) return fail(std::move(measured.error()));
    return measured->estimate;
  };
  Result<std::optional<FittedBatch>> fitted =
      fit_last_batch(*ctx.session, request.messages, budget, measure);
  if (!fitted) return fail(std::move(fitted.error()));
  if (!*fitted) return false;
  Result<PendingRequest> cut = prepare_request((*fitted)->messages, prefix);
  if (!cut) return fail(std::move(cut.error()));
  if (cut->estimate > budget) return false;
  request = std::move(*cut);
  return true;
}

// Whether the system prompt and the tools alone are over `budget`: no compaction or cut
// brings a request within it.
bool fixed_part_over(runtime::SessionContext& session, std::optional<uint64_t> budget) {
  const std::optional<uint64_t> fixed = fixed_request_tokens(session);
  return budget && fixed && *fixed > *budget;
}

// A failure of the turn while it sends its request, as the request's error.
std::unexpected<RequestError> request_failed(Error error) {
  return std::unexpected(RequestError{RequestErrorKind::Other, std::move(error)});
}

// Brings `request` within the session's input budget: the one sequence before every
// request is sent and after the server refused one as too long. Over the budget, the
// conversation is compacted with `trigger` (once a turn) and the request built again;
// then the calls of its last tool batch that keep it over are left out (keep_within);
// where that is not enough (the tail a compaction must keep holds results larger than
// what the system prompt and the tools leave), those results are cut to their shares of
// that room (fit_message_room). Still over a window learned from the server, after a
// `refusal` or within the settings' budget, the request is sent all the same, since that
// window is a guess or a hint (a stated one of a token is raised to a floor that may
// still be too small) and the server judges; over the settings' budget the turn ends
// with the plain measure. Where the system prompt and the tools alone are over the
// budget before any refusal, nothing is compacted and the request is sent as it is.
// Returns whether it compacted.
std::expected<bool, RequestError> fit_within_budget(AgentContext& ctx, TurnServices& services,
                                                    session::MessageList& messages,
                                                    RequestPrefix& prefix, WindowRetry& window,
                                                    PendingRequest& request,
                                                    std::string_view trigger, Error* refusal) {
  runtime::SessionContext& session = *ctx.session;
  // With no budget set (`max_context` 0) a request is measured only after a refusal, by
  // the window it taught.
  const std::optional<uint64_t> budget = refusal != nullptr
                                             ? compaction_input_budget(session, ctx.config)
                                             : session_input_budget(session, ctx.config);
  if (!budget) return false;
  // Over a window learned from the server and within the settings' budget: that window
  // is a hint (a guess after a refusal that stated none, or one an earlier run kept).
  const std::optional<uint64_t> configured = request_input_budget(ctx.config);
  const auto within_settings = [&] { return configured && request.estimate <= *configured; };
  // Before any refusal, the system prompt and the tools alone over the budget: the
  // request goes as it is, its history whole, for the server to judge.
  if (refusal == nullptr && *budget < request.estimate && within_settings() &&
      fixed_part_over(session, budget)) {
    return false;
  }
  bool compacted = false;
  if (*budget < request.estimate) {
    if (interrupted(ctx)) return std::unexpected(interrupted_error());
    auto done = services.compact_in_turn(ctx, trigger, messages, prefix, request);
    if (!done) return std::unexpected(std::move(done.error()));
    compacted = *done;
    if (compacted) {
      if (auto ok = fit_and_prepare(ctx, messages, prefix, window, request); !ok) {
        return request_failed(std::move(ok.error()));
      }
    }
  }
  // Where the last tool batch is what keeps the request over, the request shows the
  // calls of it that fit.
  Result<bool> fits = keep_within(ctx, prefix, *budget, request);
  if (!fits) return request_failed(std::move(fits.error()));
  if (!*fits) {
    if (interrupted(ctx)) return std::unexpected(interrupted_error());
    Result<bool> room = fit_message_room(session, ctx.config, messages);
    if (!room) return request_failed(std::move(room.error()));
    if (*room) {
      if (auto ok = fit_and_prepare(ctx, messages, prefix, window, request); !ok) {
        return request_failed(std::move(ok.error()));
      }
      fits = keep_within(ctx, prefix, *budget, request);
      if (!fits) return request_failed(std::move(fits.error()));
    }
  }
  // Still over the window learned: the request goes as it is and the server judges; a
  // refusal teaches more, down to the floor.
  if (*fits || refusal != nullptr || within_settings()) return compacted;
  return request_failed(Error(fmt::format(
      "context remains over the request input budget after compaction: estimated {} tokens, "
      "limit {}",
      request.estimate, *budget)));
}

// Sends `request` and reads its answer; a request refused as too long while it was built
// for a larger window than the server's is built again within the window the run knows
// now (WindowRetry), brought within its budget as every request is (fit_within_budget,
// compacting with "overflow"), and sent again with an output limit within it; one that
// comes out no smaller than the refused one is built within a window a step smaller
// (WindowRetry::step_down). The error is the one that ends the turn: a refusal of a
// request built for the floor.
std::expected<ModelResponse, RequestError> send_within_window(AgentContext& ctx,
                                                              TurnServices& services,
                                                              session::MessageList& messages,
                                                              RequestPrefix& prefix,
                                                              WindowRetry& window,
                                                              PendingRequest& request) {
  runtime::SessionContext& session = *ctx.session;
  for (;;) {
    StreamWatchContext watch;
    watch.events = &session.events;
    watch.ui = session.ui.get();
    watch.cancel = session.cancel;
    watch.interrupt = session.interrupt;
    watch.watch = StreamWatchSettings::from(ctx.config);
    watch.context_tokens = request.estimate;
    watch.max_context = ctx.config.max_context;
    watch.secrets = &ctx.config.secrets;
    if (!ctx.turn.answer_mask) ctx.turn.answer_mask.emplace(ctx.config.secrets);
    watch.answer_mask = &*ctx.turn.answer_mask;
    if (session.provider) watch.threads = session.provider->request_threads();
    std::expected<ModelResponse, RequestError> response =
        send_and_consume(watch, services.request_opener(ctx, request, prefix));
    if (response) window.accepted(request.estimate);
    if (response) return response;
    if (response.error().kind != RequestErrorKind::ContextOverflow) {
      response.error().error =
          refusal_in_other_words(ctx.config, std::move(response.error().error),
                                 RefusedRequest{request.estimate, window.output()});
      return response;
    }
    // The server's window is smaller than the request: the session (and its run) keeps
    // within it from now on. When the refusal shows nothing smaller than the window the
    // request was built for, or the request cannot be built smaller, the settings must
    // change. An interrupt that came with the refusal ends the turn here: nothing is
    // built, compacted or sent again after it (each step below looks again).
    Error& refusal = response.error().error;
    const bool again = window.again(refusal.message(), request.estimate);
    services.reached(ctx, TurnServices::Read::refusal);
    if (interrupted(ctx)) return std::unexpected(interrupted_error());
    if (auto ok = check_prefix_within(ctx, prefix); !ok) {
      return request_failed(std::move(ok.error()));
    }
    // A request built again no smaller than the refused one is built again within a
    // window a step smaller, down to the floor.
    std::expected<bool, RequestError> compacted = false;
    for (bool build = again; build; build = window.step_down()) {
      if (auto ok = fit_and_prepare(ctx, messages, prefix, window, request); !ok) {
        return request_failed(std::move(ok.error()));
      }
      compacted =
          fit_within_budget(ctx, services, messages, prefix, window, request, "overflow", &refusal);
      if (!compacted) return std::unexpected(std::move(compacted.error()));
      if (!window.unchanged(request.estimate)) break;
      if (interrupted(ctx)) return std::unexpected(interrupted_error());
    }
    if (!again || window.unchanged(request.estimate)) {
      return request_failed(
          server_window_error(session, ctx.config, std::move(refusal), window.refused()));
    }
    if (interrupted(ctx)) return std::unexpected(interrupted_error());
    session.ui->on_notice(*compacted
                              ? "Context overflow detected; compacted and retrying."
                              : "Context overflow detected; retrying within the server's window.");
  }
}

// The shortest time between two publishes of the statistics within a turn.
constexpr std::chrono::milliseconds kStatsPublishInterval{200};

Result<TurnResult> run_turn(AgentContext& ctx, std::string_view prompt, ReliabilityBelief* belief,
                            TurnServices& services) {
  runtime::SessionContext& session = *ctx.session;
  std::vector<std::string> notices;

  // Start of the turn.
  if (auto ok = session::check_persistence_fault(*session.persistence_fault); !ok)
    return fail(std::move(ok.error()));
  reset_turn_state(ctx, prompt);
  if (auto ok = services.replay_plan_journal(ctx); !ok) return fail(std::move(ok.error()));
  auto messages = services.load_active_conversation(ctx);
  if (!messages) return fail(std::move(messages.error()));
  if (auto synced = services.append_turn_message(ctx, *messages); !synced)
    return fail(std::move(synced.error()));
  // A prompt that alone is over the request input budget could never be sent: it goes
  // in as its head and tail, the whole text kept as an artifact that the model can read.
  // When the whole text cannot be kept, the turn ends before anything of it is stored.
  Result<std::string> stored_prompt = fit_user_prompt(session, ctx.config, prompt);
  if (!stored_prompt) return fail(std::move(stored_prompt.error()));
  if (auto ok = session.conversation.append_conversation_line(
          session::user_prompt_message(std::move(*stored_prompt)), false);
      !ok) {
    // A failed append is cut back: nothing of the prompt is in the session.
    return fail(Error(ok.error().kind(),
                      fmt::format("prompt not stored: {}; send it again once that is fixed",
                                  ok.error().message())));
  }
  session.stats->record_turn_start();
  session::log_event(session.events, session::UserInputEvent{.content = std::string(prompt)});

  uint32_t iteration = 0;
  // Between round trips the file is replaced without syncing, at most every
  // kStatsPublishInterval: round trips a model takes seconds over each publish theirs,
  // while a burst of quick ones (a local server) does not pay a file replacement each;
  // one held back is published once the interval has passed, even while a long tool
  // runs. The turn's end makes the latest counts durable (run_turn_loop).
  session::StatsPublishThrottle stats_publish(*session.stats, kStatsPublishInterval);
  const int32_t max_turns = ctx.config.max_turns;

  auto prefix = services.build_request_prefix(ctx);
  if (!prefix) return end_with_error(ctx, std::move(prefix.error()), notices);
  messages = services.load_active_conversation(ctx);
  if (!messages) return fail(std::move(messages.error()));

  for (;;) {
    if (static_cast<int64_t>(iteration) >= max_turns) {
      return TurnResult{{Kind::MaxTurnsExceeded, {}}, std::move(notices)};
    }
    ++iteration;
    WindowRetry window(session, ctx.config);

    // The request is demoted and estimated once; the compaction step measures the same
    // request, and only a compaction that changed the messages makes it again.
    PendingRequest request;
    if (auto ok = fit_and_prepare(ctx, *messages, *prefix, window, request); !ok)
      return fail(std::move(ok.error()));
    auto auto_compacted = services.compact_in_turn(ctx, "auto", *messages, *prefix, request);
    if (!auto_compacted) return end_with_error(ctx, std::move(auto_compacted.error()), notices);
    if (*auto_compacted) {
      if (auto ok = fit_and_prepare(ctx, *messages, *prefix, window, request); !ok)
        return fail(std::move(ok.error()));
    }
    if (auto fitted = fit_within_budget(ctx, services, *messages, *prefix, window, request,
                                        "preflight", nullptr);
        !fitted) {
      return end_with_error(ctx, std::move(fitted.error()), notices);
    }

    std::expected<ModelResponse, RequestError> response =
        send_within_window(ctx, services, *messages, *prefix, window, request);
    if (!response) {
      if (response.error().shown) {
        if (auto ok = store_interrupted_answer(ctx, *response.error().shown); !ok) {
          return fail(std::move(ok.error()));
        }
      }
      return end_with_error(ctx, std::move(response.error()), notices);
    }

    // The usage is checked once: an accepted one is the compaction's provider baseline
    // now and goes into the statistics after the assistant message.
    std::optional<Result<session::TokenUsage>> usage;
    if (response->usage) {
      usage = llm::validate_provider_usage(*response->usage);
      if (*usage) services.record_provider_usage_baseline(ctx, **usage);
    }
    // The answer is as the stream showed it (masked across the turn's requests): a part
    // that ends in the start of a key, or begins with the rest of one, keeps no more of it
    // in the stored message, which every later request sends, or in the turn's answer
    // than the terminal and the event log did (the conversation store masks whole keys
    // only).
    ctx.turn.answer_text += response->text;
    ctx.turn.thinking_text += response->thinking;
    services.reached(ctx, TurnServices::Read::answer);
    if (interrupted(ctx)) {
      if (auto ok = store_interrupted_answer(ctx, *response); !ok) return fail(std::move(ok.error()));
      return end_interrupted(ctx, notices);
    }

    auto scavenged = repair::scavenge_tool_calls(session.scavenge_passes, response->thinking,
                                                 response->text, std::move(response->tool_calls));
    for (std::string& note : scavenged.event_notes) {
      session::log_event(session.events, session::ScavengeEvent{std::move(note)});
    }
    response->tool_calls = std::move(scavenged.calls);
    std::string stop_reason = response->stop_reason;
    // A reply that carries tool calls is a tool use whatever its finish reason: the calls
    // run and the model sees their results. One that announces tools but carries none
    // has nothing to run, so it finishes the turn like "stop".
    bool finishes = stop_reason == "stop" || stop_reason == "done" || stop_reason == "end_turn";
    if (!response->tool_calls.empty()) {
      stop_reason = "tool_use";
      finishes = false;
    } else if (stop_reason == "tool_use" || stop_reason == "tool_calls") {
      finishes = true;
    }

    // An answer with calls is stored with the record that they run, and they do: nothing
    // between its line and the batch ends the turn, so that a later start-up never takes
    // calls that ran for calls that did not.
    const bool had_tools = !response->tool_calls.empty();
    Json answer = assistant_message_of(*response);
    if (had_tools) answer = session::with_tool_calls_run_record(std::move(answer));
    if (auto ok = session.conversation.append_conversation_line(answer, false); !ok) {
      const size_t calls = response->tool_calls.size();
      return fail(calls_not_run(ok.error(), calls, calls));
    }
    if (usage) record_usage(ctx, *usage);
    // Before the tools, which may run for long; a failure ends the turn after them.
    Status published = stats_publish.publish();

    const uint64_t unchecked_before = unchecked_calls(ctx);
    if (had_tools) {
      if (auto ok = services.run_tool_batch(ctx, std::move(response->tool_calls), notices, belief);
          !ok) {
        return fail(std::move(ok.error()));
      }
    }
    if (!published) return fail(std::move(published.error()));
    if (interrupted(ctx)) return end_interrupted(ctx, notices);
    // A call whose check of what it left for git on the host could not be had: the turn
    // does not go on as if it had been checked.
    if (unchecked_calls(ctx) != unchecked_before) {
      return end_with(ctx, stop_reason, {Kind::Stopped, std::string(kUncheckedStop)}, notices);
    }
    const bool at_limit = static_cast<int64_t>(iteration) >= max_turns;
    // What the tools recorded (a finished sub-agent's requests).
    if (auto ok = stats_publish.publish(); !ok) return fail(std::move(ok.error()));
    services.publish_stats_snapshot(ctx, services.belief_value(belief));

    if (finishes) {
      const auto advance = bound_tool(ctx, tools::SemanticCapability::TodoProgressTransition);
      if (ctx.turn.todo_final_reminder_sent || !advance || !has_in_progress_todo(ctx)) {
        return end_with(ctx, stop_reason, {Kind::Completed, {}}, notices);
      }
      const std::string reminder = fmt::format(
          "<todo-final-reminder>Todo items remain in_progress. Before finishing, call {} to "
          "complete verified work or pause work that is no longer active. If the work is blocked "
          "and should remain active, state that explicitly.</todo-final-reminder>",
          *advance);
      if (auto ok = session.conversation.append_user_message(reminder); !ok)
        return fail(std::move(ok.error()));
      ctx.turn.todo_final_reminder_sent = true;
      if (at_limit) return end_with(ctx, stop_reason, {Kind::Completed, {}}, notices);
    } else if (stop_reason == "tool_use" || stop_reason == "tool_calls") {
      auto decided = services.decide_after_batch(ctx, belief);
      if (!decided) return fail(std::move(decided.error()));
      if (*decided) return TurnResult{std::move(**decided), std::move(notices)};
    } else if (stop_reason == "error" || stop_reason == "length" || stop_reason == "max_tokens") {
      return end_with(ctx, stop_reason, {Kind::Stopped, fmt::format("stop: {}", stop_reason)},
                      notices);
    } else {
      return end_with(ctx, stop_reason, {Kind::Completed, {}}, notices);
    }
    messages = services.load_active_conversation(ctx);
    if (!messages) return fail(std::move(messages.error()));
  }
}

}  // namespace

Result<TurnResult> run_turn_loop(AgentContext& ctx, std::string_view prompt,
                                 ReliabilityBelief* belief, TurnServices& services) {
  session::StatsStore& stats = *ctx.session->stats;
  // The statistics published during the turn become durable once, at its end, on every
  // way out: an exception leaving the turn still syncs them, and stands over a failed sync.
  Result<TurnResult> result = [&]() -> Result<TurnResult> {
    try {
      return run_turn(ctx, prompt, belief, services);
    } catch (...) {
      try {
        (void)stats.sync_stats();
      } catch (...) {
      }
      throw;
    }
  }();
  // Inside the sandbox, the launcher checks what the turn left for git on the host once
  // the answer has ended, before the prompt waits for the user (or the run ends): what a
  // process a command left running wrote meanwhile is set aside then at the latest.
  // A turn that failed ends its answer too.
  if (const auto& check = ctx.session->launcher_check) {
    if (auto checked = check->after_command(); !checked && result) {
      result->notices.push_back(fmt::format(
          "what the run left for git on the host was not checked at the end of the answer: {}; "
          "look at it before you run git there",
          checked.error().message()));
    }
  }
  // A failed sync fails a turn that has not failed already.
  Status synced = stats.sync_stats();
  if (result && !synced) return fail(std::move(synced.error()));
  return result;
}

}  // namespace vesk::agent
