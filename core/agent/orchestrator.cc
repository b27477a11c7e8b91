/*
 * Runs an agent session as a loop that takes commands one at a time and answers each on its reply
 * channel: run a turn, switch the model, or compact the conversation. The command handlers share
 * one session context and one state object, so a model forced by a switch and the belief value
 * carry over into later turns. A turn goes from belief decay through the supplied turn loop to a
 * result, with events logged on the way and flushed before the reply is sent. Free functions at
 * the end sort turn errors into a category and severity and turn raw statistics into the view that
 * the UI receives.
 */
#include "core/agent/orchestrator.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <exception>

#include "core/base/text.h"
#include "core/llm/image_capability.h"
#include "core/llm/models.h"
#include "core/llm/provider.h"
#include "core/llm/send.h"
#include "core/session/compaction.h"
#include "core/session/event_log.h"
#include "core/session/events.h"
#include "core/session/storage_failure.h"
#include "core/session/usage_ledger.h"

namespace vesk::agent {
namespace {

using runtime::TurnStatus;

constexpr std::string_view kMaxTurnsExhausted = "max_turns exhausted before end_turn";
constexpr std::string_view kEmptyModelName = "Model name must not be empty.";

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Matching is case-sensitive and the needles here are lower case, so callers lower the text first.
// An empty list gives false.
bool contains_any(std::string_view haystack, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (contains(haystack, n)) return true;
  }
  return false;
}

// The status code of a model-service answer the HTTP client gave up on ("HTTP {status}:
// {body}"), if the text is one.
std::optional<int> http_status_of(std::string_view message) {
  // Eight characters is the shortest text that can hold a status: five for "HTTP " and three
  // digits.
  if (!message.starts_with("HTTP ") || message.size() < 8) return std::nullopt;
  int status = 0;
  for (size_t i = 5; i < 8; ++i) {
    if (message[i] < '0' || message[i] > '9') return std::nullopt;
    // Builds the number digit by digit: for "HTTP 404: gone" the value goes 4, 40, 404.
    status = status * 10 + (message[i] - '0');
  }
  // A text ending right after the digits is accepted, but anything other than a colon there is
  // refused, so "HTTP 4041" is not read as status 404.
  if (message.size() > 8 && message[8] != ':') return std::nullopt;
  return status;
}

// A failure of the HTTP client itself (no answer): sending, or reading the body.
bool is_http_client_failure(std::string_view message) {
  return message.starts_with("error sending request: ") ||
         message.starts_with("error reading response body: ");
}

// The connection could not be established (the host or proxy not resolved, the
// connection or its TLS handshake refused or never answered), or a wait of the client
// ran out. Other failures that name a CONNECT (a proxy tunnel cut off, say) are not.
bool is_connect_or_timeout(const Error& error) {
  // Every message in the chain is searched, because the words that name the cause may sit in a
  // different link from the one that names the failed request.
  for (const std::string& m : error.chain()) {
    const std::string lower = text::ascii_lower(m);
    if (contains_any(lower, {"failed to connect", "couldn't connect", "could not connect",
                             "connection refused", "connection timed out", "ssl_connect",
                             "ssl connect", "network is unreachable", "no route to host",
                             "resolve host", "resolve proxy", "timeout", "timed out"})) {
      return true;
    }
  }
  return false;
}

// Handles the commands one after another on the thread that calls run(), so no command starts
// before the previous handler has returned.
class Orchestrator {
 public:
  // s_ refers into the context held by st_, so st_ must be declared before s_ to be initialised
  // first, and state.context must not be null.
  explicit Orchestrator(OrchestratorState state) : st_(std::move(state)), s_(*st_.context) {}

  Status run() {
    for (;;) {
      // Waits for a command or for the session's cancel token. Any receive error ends the loop,
      // but cancellation alone is announced to the user.
      auto next = st_.commands.recv(s_.cancel);
      if (!next) {
        if (next.error() == async::RecvError::cancelled) ui().on_notice("Shutting down...");
        break;
      }
      // The overload of handle() is chosen by the command's type, so a new command type needs its
      // own overload before this compiles.
      std::visit([this](auto& cmd) { handle(cmd); }, *next);
    }
    // Leaving the loop still flushes the event log and publishes the stats. The outcome of that
    // publish is dropped, and run() returns success.
    flush_events();
    if (s_.stats) (void)s_.stats->publish_stats();
    return {};
  }

 private:
  // Falls back to a sink owned by this object when the session has no UI, so handlers can report
  // without a null check.
  ui::UiSink& ui() { return s_.ui ? *s_.ui : null_sink_; }

  // The forced model when a switch set one, else the configured one.
  llm::ResolvedModel current_model() const {
    // The alias table is rebuilt from the configuration on each call, and a forced name goes
    // through it just like the configured one.
    return llm::resolve_model_alias(llm::build_model_aliases(s_.config.model_aliases),
                                    st_.forced_model ? *st_.forced_model : s_.config.model);
  }

  void publish_stats() { publish_stats_snapshot(s_, current_model().display, st_.belief.value()); }

  void flush_events() {
    Status flushed = session::flush_event_log(s_.events);
    // A flush failure that the storage report already covers is not shown here, which avoids
    // telling the user twice.
    if (!flushed && !s_.events.storage->covers(flushed.error())) {
      ui().on_notice(session::event_log_flush_warning(flushed.error()));
    }
  }

  // Shows the turn's error, unless it is the disk refusing the session's data: that is the
  // run's storage report's, said once when the run ends.
  void show_turn_error(std::string_view message) {
    // The text is wrapped in an Error because the disk-full test takes one. Callers here have a
    // message string and no longer the original error.
    if (session::is_disk_full(Error(std::string(message)))) {
      s_.events.storage->note(std::string(message), true);
      return;
    }
    ui().on_error(message);
  }

  void handle(runtime::command::RunTurn& cmd) {
    forward_runtime_event(*cmd.stream, runtime::ui_event::StreamOpened{});
    // The start is logged before the persistence check, so a turn refused by a latched fault still
    // has both a start and a final event.
    session::log_event(s_.events, session::RuntimeTurnStartedEvent{cmd.turn_id});
    const auto started = std::chrono::steady_clock::now();
    // Without a usage ledger an id is made locally, so the result and the final event carry one
    // either way.
    const std::string billing_turn_id =
        s_.usage ? session::begin_billing_turn(*s_.usage) : session::make_operation_id("turn");

    runtime::TurnResult result;
    // A session without a fault latch counts as healthy, since a default Status is success.
    Status healthy =
        s_.persistence_fault ? session::check_persistence_fault(*s_.persistence_fault) : Status{};
    if (!healthy) {
      // A latched fault fails every later turn without calling the model.
      const std::string message = healthy.error().full();
      show_turn_error(message);
      publish_stats();
      result.status = TurnStatus::Failed;
      result.error = message;
      gather_usage(result, billing_turn_id);
    } else {
      run_turn(cmd.prompt, result);
      gather_usage(result, billing_turn_id);
      publish_stats();
    }

    const uint64_t elapsed_ms =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - started)
                                  .count());
    // Must come before the reply below, which moves the result away.
    session::log_event(s_.events,
                       session::TurnFinalEvent{result.billing_turn_id,
                                               std::string(turn_status_word(result.status)),
                                               result.tool_call_count, result.tool_error_count,
                                               elapsed_ms, result.error, result.usage});
    // The flush is attempted before the reply, so a caller that has its answer does not race with
    // the writing of this turn's events.
    flush_events();
    (void)cmd.reply.send(std::move(result));
    // The stream handle is let go after the reply has been sent, not before.
    cmd.stream.reset();
  }

  void run_turn(std::string_view prompt, runtime::TurnResult& result) {
    // Decay comes first, so the published stats and the start event both show the decayed belief
    // that the turn begins with.
    decay_belief(st_.belief, s_.config.belief_decay);
    publish_stats();
    const llm::ResolvedModel model = current_model();
    session::log_event(s_.events, session::TurnStartEvent{model.model, model.alias,
                                                          st_.belief.value(), st_.forced_model});
    std::unique_ptr<AgentContext> ctx = derive_child_context(st_.context, model);

    // A placeholder failure, replaced either by the loop's result or by the catch below.
    Result<TurnResult> loop = fail("turn loop did not run");
    try {
      loop = st_.run_loop(*ctx, prompt, &st_.belief, *st_.services);
    } catch (const std::exception& e) {
      // A fault inside the turn fails the turn, not the orchestrator.
      loop = failf("turn task failed: {}", e.what());
    }
    // Copied before the loop's result is checked, so a failed turn still returns the text,
    // thinking and tool counts gathered until then.
    result.text = ctx->turn.answer_text;
    result.thinking = ctx->turn.thinking_text;
    result.tool_call_count = ctx->turn.tool_call_count;
    result.tool_error_count = ctx->turn.problem_result_count;

    // Read after the loop because the loop was given a pointer to the belief and may have changed
    // it.
    const double belief = st_.belief.value();
    // An error result is a fault in running the loop. A turn that ran but was stopped arrives
    // further down as an outcome of kind Stopped, though both end with status Failed.
    if (!loop) {
      const Error& error = loop.error();
      const TurnErrorClass cls = classify_turn_error(error);
      session::log_event(s_.events, session::TurnErrorEvent{
                                        .error = error.message(),
                                        .category = std::string(error_category_name(cls.category)),
                                        .severity = std::string(error_severity_name(cls.severity)),
                                        .belief = belief,
                                        .model = model.model});
      if (session::is_disk_full(error)) {
        s_.events.storage->note(error.message(), true);
      } else {
        ui().on_error(fmt::format("Turn execution error: {}", error.message()));
      }
      result.status = TurnStatus::Failed;
      result.error = error.message();
      return;
    }

    for (const std::string& notice : loop->notices) ui().on_notice(notice);
    const TurnOutcome& outcome = loop->outcome;
    // This initial value is what a completed turn logs; the other cases overwrite it.
    std::string_view decision = "Stop";
    switch (outcome.kind) {
      case TurnOutcome::Kind::Completed:
        result.status = TurnStatus::Ok;
        break;
      case TurnOutcome::Kind::Interrupted:
        decision = "Interrupted";
        result.status = TurnStatus::Interrupted;
        result.error = "interrupted";
        break;
      case TurnOutcome::Kind::MaxTurnsExceeded:
        decision = "MaxTurnsExceeded";
        result.status = TurnStatus::MaxTurnsExceeded;
        result.error = std::string(kMaxTurnsExhausted);
        break;
      case TurnOutcome::Kind::Stopped:
        decision = "Failed";
        result.status = TurnStatus::Failed;
        result.error = outcome.message;
        break;
    }
    session::log_event(s_.events,
                       session::TurnTrackingEvent{.decision = std::string(decision),
                                                  .tool_call_count = result.tool_call_count,
                                                  .tool_error_count = result.tool_error_count,
                                                  .belief = belief,
                                                  .model = model.model});
    if (outcome.kind == TurnOutcome::Kind::MaxTurnsExceeded) ui().on_error(kMaxTurnsExhausted);
    // A stop whose message is "interrupted" keeps its Failed status and error text but is not
    // shown to the user as an error.
    if (outcome.kind == TurnOutcome::Kind::Stopped && outcome.message != "interrupted") {
      show_turn_error(outcome.message);
    }
  }

  // Reads the turn's usage records back and ends the billing turn.
  void gather_usage(runtime::TurnResult& result, const std::string& billing_turn_id) {
    // Set before the ledger check, so the id is present even when no usage can be read.
    result.billing_turn_id = billing_turn_id;
    if (!s_.usage) return;
    session::TurnUsage usage = session::read_turn_usage_records(
        *s_.usage, [this](std::string_view m) { ui().on_error(m); }, billing_turn_id);
    result.usage_records = std::move(usage.records);
    result.usage = usage.summary;
  }

  void handle(runtime::command::SwitchModel& cmd) {
    const std::string name(text::trim(cmd.name));
    if (name.empty()) {
      ui().on_error(kEmptyModelName);
      (void)cmd.reply.send(fail(ErrorKind::InvalidInput, std::string(kEmptyModelName)));
      return;
    }
    // Stays empty when the session has no provider, and the capability is then resolved without a
    // provider default.
    llm::DefaultImageCapability provider_default;
    if (s_.provider) {
      provider_default = [provider = s_.provider](std::string_view id) {
        return provider->provider_image_capability(id);
      };
    }
    const llm::SessionModelCapabilities next =
        llm::resolve_image_capability(name, s_.config, provider_default);
    // The switch is refused when the session's model supports image input and the new fingerprint
    // differs. A session whose model lacks image input, or has no recorded capabilities, may
    // switch freely. The check stands before any change of state, so a refused switch leaves the
    // forced model and the request baseline as they were.
    if (s_.model_capabilities && s_.model_capabilities->image_input.supported() &&
        next.capability_fingerprint != s_.model_capabilities->capability_fingerprint) {
      const std::string& frozen = s_.model_capabilities->capability_fingerprint;
      ui().on_error(fmt::format(
          "Model switch rejected: this session was initialized with image capability {}. The "
          "selected model has incompatible capabilities. Start a new session to use that model.",
          frozen));
      (void)cmd.reply.send(
          failf("model switch rejected: capability fingerprint {} does not match the session's "
                "frozen {}",
                next.capability_fingerprint, frozen));
      return;
    }
    // Choosing the configured model clears the override instead of storing the same name. With "a"
    // configured, switching to "b" forces "b", and switching to "a" forces nothing.
    if (name == text::trim(s_.config.model)) {
      st_.forced_model.reset();
    } else {
      st_.forced_model = name;
    }
    if (s_.request_baseline) {
      // Both stored requests are cleared under one lock, so another thread that takes it cannot
      // see one gone and the other still there.
      std::lock_guard lock(s_.request_baseline->mu);
      s_.request_baseline->latest_request.reset();
      s_.request_baseline->baseline_request.reset();
    }
    // Resolved after the override has changed, so the notice, the stats and the reply all name the
    // new model.
    const llm::ResolvedModel model = current_model();
    ui().on_notice(fmt::format("Switched to {} model.", model.display));
    const ui::StatsView view = stats_view(s_.stats ? s_.stats->stats_snapshot() : session::Stats{},
                                          s_.config.max_context, st_.belief.value());
    ui().on_stats(model.display, view);
    (void)cmd.reply.send(runtime::ModelSwitchReply{model, view});
  }

  void handle(runtime::command::Compact& cmd) {
    ui().on_notice("Compressing...");
    const llm::ResolvedModel model = current_model();
    Result<runtime::CompactReply> outcome = fail("compaction did not run");
    try {
      outcome = st_.compact(s_, model);
    } catch (const std::exception& e) {
      outcome = failf("compaction task failed: {}", e.what());
    }
    // Kept as a separate copy because a failure is sent with its full error text, while the UI
    // shows the shorter message.
    Result<runtime::CompactReply> reply = outcome;
    if (!outcome) {
      session::log_event(
          s_.events,
          session::CompactEvent{.trigger = "manual",
                                .result = fmt::format("failed: {}", outcome.error().full())});
      ui().on_error(fmt::format("Compact failed: {}", outcome.error().message()));
      reply = fail(outcome.error().full());
    } else {
      // A skipped compaction is still a success: it is explained by a notice, shows no summary,
      // and goes on to publish the stats.
      if (outcome->kind == runtime::CompactReply::Kind::Skipped) {
        ui().on_notice(fmt::format("Compact skipped: {}", outcome->text));
      } else {
        show_summary();
      }
      publish_stats();
    }
    // Sent after success, skip and failure alike, so the UI sees the operation end in each case.
    ui().on_turn_stop("end_turn");
    flush_events();
    (void)cmd.reply.send(std::move(reply));
  }

  // Shows the new summary of a compaction as answer text.
  void show_summary() {
    if (!s_.compaction) return;
    auto state = session::snapshot_compaction_state(*s_.compaction);
    if (!state) return;
    std::string_view summary = text::trim(state->summary);
    if (summary.empty()) return;
    // The summary view is pointed at this string next, so the string has to live until the last
    // on_text call.
    const std::string stripped = strip_ds_tags(summary);
    summary = text::trim(stripped);
    // Checked a second time because a summary made up of nothing but tags is empty once they are
    // stripped.
    if (summary.empty()) return;
    ui().on_text(summary);
    if (!summary.ends_with('\n')) ui().on_text("\n");
  }

  OrchestratorState st_;
  runtime::SessionContext& s_;
  ui::UiSink null_sink_;
};

}  // namespace

// Blocks the caller until the command loop ends; spawn_orchestrator runs the same thing as a task.
Status run_orchestrator(OrchestratorState state) { return Orchestrator(std::move(state)).run(); }

runtime::Task<Status> spawn_orchestrator(OrchestratorState state) {
  // The token is copied out before the state is moved into the lambda. The lambda ignores its own
  // token parameter because the command loop watches the one in the context.
  CancelToken root = state.context->cancel;
  return runtime::Task<Status>::spawn(
      [state = std::move(state)](const CancelToken&) mutable {
        return run_orchestrator(std::move(state));
      },
      std::move(root));
}

// ---- Turn errors ---------------------------------------------------------------------------

std::string_view error_category_name(ErrorCategory category) {
  switch (category) {
    case ErrorCategory::Network:
      return "Network";
    case ErrorCategory::Auth:
      return "Auth";
    case ErrorCategory::RateLimit:
      return "RateLimit";
    case ErrorCategory::Parse:
      return "Parse";
    case ErrorCategory::Tool:
      return "Tool";
    case ErrorCategory::Internal:
      return "Internal";
  }
  // Reached for a value outside the enumeration. The switch has no default, which lets a compiler
  // warn when a new category is not handled.
  return "Internal";
}

std::string_view error_severity_name(ErrorSeverity severity) {
  return severity == ErrorSeverity::Warning ? "Warning" : "Error";
}

// Tests run from the most reliable evidence to the least, and the first match wins: the HTTP
// status, then a client failure, then context overflow, then words in the message. Moving a test
// changes the class of messages that match more than one.
TurnErrorClass classify_turn_error(const Error& error) {
  using C = ErrorCategory;
  using S = ErrorSeverity;
  const std::string& root = error.chain().back();
  // A request refused as too long for the model's context is neither a credential nor a
  // quota problem ("too many tokens" is no rate limit): like the other refusals of what
  // the request holds (404, 422), it is Parse.
  const bool overflow =
      llm::is_context_overflow_error(root) || llm::is_context_overflow_error(error.message());
  // A status decides the class by itself, so words in the response body do not matter, except for
  // overflow on a 400. "HTTP 503: invalid json" is a Network warning, not Parse.
  if (std::optional<int> status = http_status_of(root)) {
    if (*status == 400 && overflow) return {C::Parse, S::Error};
    switch (*status) {
      case 400:
      case 401:
      case 402:
      case 403:
        return {C::Auth, S::Error};
      case 404:
      case 422:
        return {C::Parse, S::Error};
      case 408:
        return {C::Network, S::Warning};
      case 429:
        return {C::RateLimit, S::Warning};
      default:
        // Server errors count as passing network trouble. Other codes not listed, such as 409,
        // become Internal errors.
        if (*status >= 500 && *status <= 599) return {C::Network, S::Warning};
        return {C::Internal, S::Error};
    }
  }
  // Needs both a client failure at the end of the chain and a connection or timeout message
  // somewhere in it. Other client failures fall through to the text tests.
  if (is_http_client_failure(root) && is_connect_or_timeout(error)) return {C::Network, S::Warning};
  if (overflow) return {C::Parse, S::Error};

  const std::string m = text::unicode_lower(error.message());
  // Tested before the parse words, so "tool execution failed: bad json" is a Tool warning and not
  // a Parse error.
  if (contains_any(m, {"safety policy", "tool execution failed", "command blocked"})) {
    return {C::Tool, S::Warning};
  }
  if (contains_any(
          m, {"tool not found", "unknown tool", "no tool", "parse error", "json", "deserialize"})) {
    return {C::Parse, S::Error};
  }
  // The word "stream" is required too, so a bare "connection" or "timeout" in a message does not
  // make it a Network error here.
  if (contains(m, "stream") && contains_any(m, {"end of file", "connection", "timeout"})) {
    return {C::Network, S::Warning};
  }
  if (contains_any(m, {"unauthorized", "forbidden", "auth", "api key"})) return {C::Auth, S::Error};
  if (contains_any(m, {"rate limit", "too many"})) return {C::RateLimit, S::Warning};
  return {C::Internal, S::Error};
}

// ---- Statistics ----------------------------------------------------------------------------

ui::StatsView stats_view(const session::Stats& s, uint64_t max_context, double belief) {
  // The values are matched to the fields by position, so this order must follow the declaration of
  // StatsView. Swapping two counters of the same type would still compile.
  return ui::StatsView{
      s.current_turn_count,      s.agent_request_count,         s.total_input_tokens,
      s.total_output_tokens,     s.current_context_tokens,      max_context,
      s.total_cache_read_tokens, s.total_cache_creation_tokens, belief};
}

void publish_stats_snapshot(const runtime::SessionContext& session, std::string_view title,
                            double belief) {
  if (!session.ui) return;
  // A session without a stats store publishes default statistics, so the title, context limit and
  // belief still reach the UI.
  const session::Stats stats = session.stats ? session.stats->stats_snapshot() : session::Stats{};
  session.ui->on_stats(title, stats_view(stats, session.config.max_context, belief));
}

}  // namespace vesk::agent
