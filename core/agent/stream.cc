#include "core/agent/stream.h"

#include <nlohmann/json.hpp>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/async/oneshot.h"
#include "core/base/redact.h"
#include "core/config/agent_config.h"
#include "core/llm/tool_calls.h"
#include "core/session/event_log.h"
#include "core/ui/sink.h"

namespace vesk::agent {
namespace {

using Clock = std::chrono::steady_clock;

std::optional<std::chrono::seconds> positive_seconds(int32_t v) {
  if (v <= 0) return std::nullopt;
  return std::chrono::seconds(v);
}

uint64_t millis_since(Clock::time_point from, Clock::time_point now) {
  if (now <= from) return 0;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - from).count());
}

bool interrupted(const StreamWatchContext& ctx) {
  return cancelled_or_interrupted(ctx.cancel, ctx.interrupt);
}

void log(const StreamWatchContext& ctx, session::SessionEvent event) {
  if (ctx.events != nullptr) session::log_event(*ctx.events, std::move(event));
}

// The secrets the context masks; none when it names none.
const base::SecretMask& secrets_of(const StreamWatchContext& ctx) {
  static const base::SecretMask kNone;
  return ctx.secrets != nullptr ? *ctx.secrets : kNone;
}

// The arguments of `call` as the call is recorded, shown, sent again and run: every
// string in them masked as an answer is, a key's start at its end too.
void mask_arguments(llm::ToolCall& call, const base::SecretMask& secrets) {
  if (std::optional<nlohmann::json> masked = secrets.mask_ended_strings(call.input_object())) {
    llm::replace_tool_input(call, std::move(*masked));
  }
}

// The most text one answer or reasoning event gathers, however fast the pieces come.
constexpr size_t kMaxDeltaEventBytes = size_t{64} << 10;

// The streamed answer and reasoning text as the event log gets it: the secrets masked,
// also one split between deltas, and the pieces of one part gathered into one event per
// session::kStreamTextFlushInterval (as standard output is flushed) or per
// kMaxDeltaEventBytes, so a server that streams a byte at a time costs the log no more
// events than one that streams whole sentences. What is gathered or held back is logged
// before any other event, so the log keeps the stream's order, and before the answer
// ends in any way (finished, interrupted, failed or timed out).
class DeltaLog {
 public:
  using Part = base::AnswerStreamMask::Part;

  // What is given out goes into `response` too.
  DeltaLog(const StreamWatchContext& ctx, ModelResponse& response)
      : ctx_(ctx),
        own_(secrets_of(ctx)),
        answer_(ctx.answer_mask != nullptr ? *ctx.answer_mask : own_),
        response_(response) {}

  void push(Part part, std::string_view piece) {
    for (base::AnswerStreamMask::Piece& p : answer_.push(part, piece)) gather(std::move(p));
    tick();
  }
  // Logs what is gathered once its interval has passed.
  void tick() {
    if (gathered_ && (gathered_->text.size() >= kMaxDeltaEventBytes ||
                      now() - gathered_since_ >= session::kStreamTextFlushInterval)) {
      emit();
    }
  }
  // Logs what is gathered and what the masks still hold: before any other event, and at
  // the end.
  void settle() {
    for (base::AnswerStreamMask::Piece& p : answer_.finish()) gather(std::move(p));
    emit();
  }

 private:
  void gather(base::AnswerStreamMask::Piece piece) {
    (piece.part == Part::Text ? response_.text : response_.thinking) += piece.text;
    if (gathered_ && gathered_->part != piece.part) emit();
    if (gathered_) {
      gathered_->text += piece.text;
      return;
    }
    gathered_ = std::move(piece);
    gathered_since_ = now();
  }
  // The event log's clock, as standard output's flushes use it.
  Clock::time_point now() const {
    return ctx_.events != nullptr && ctx_.events->now ? ctx_.events->now() : Clock::now();
  }
  void emit() {
    if (!gathered_) return;
    if (gathered_->part == Part::Text) {
      log(ctx_, session::TextEvent{.content = std::move(gathered_->text)});
    } else {
      log(ctx_, session::ThinkingEvent{.content = std::move(gathered_->text)});
    }
    gathered_.reset();
  }

  const StreamWatchContext& ctx_;
  base::AnswerStreamMask own_;
  base::AnswerStreamMask& answer_;
  ModelResponse& response_;
  std::optional<base::AnswerStreamMask::Piece> gathered_;
  Clock::time_point gathered_since_;
};

bool shown_anything(const ModelResponse& r) {
  return !r.text.empty() || !r.thinking.empty() || !r.tool_calls.empty();
}

class GuardedStream final : public ResponseStream {
 public:
  explicit GuardedStream(llm::UsageGuardedStream stream) : stream_(std::move(stream)) {}
  async::RecvResult<llm::StreamItem> next_for(std::chrono::nanoseconds timeout) override {
    return stream_.next_for(timeout);
  }

 private:
  llm::UsageGuardedStream stream_;
};

}  // namespace

std::unique_ptr<ResponseStream> guarded_response_stream(llm::UsageGuardedStream stream) {
  return std::make_unique<GuardedStream>(std::move(stream));
}

RequestError interrupted_error() {
  return RequestError{RequestErrorKind::Interrupted,
                      Error(ErrorKind::Cancelled, std::string(kTurnInterruptedText))};
}

StreamWatchSettings StreamWatchSettings::from(const config::AgentConfig& config) {
  return StreamWatchSettings{positive_seconds(config.llm_first_event_timeout),
                             positive_seconds(config.llm_idle_timeout),
                             positive_seconds(config.llm_wait_heartbeat)};
}

RequestWatchdog::RequestWatchdog(const StreamWatchContext& ctx)
    : ctx_(ctx),
      request_start_(Clock::now()),
      last_event_(request_start_),
      last_heartbeat_(request_start_) {}

void RequestWatchdog::saw_event(bool first) {
  last_event_ = Clock::now();
  if (first) first_event_seen_ = true;
}

std::optional<Error> RequestWatchdog::timed_out() const {
  const auto now = Clock::now();
  if (!first_event_seen_) {
    const auto& limit = ctx_.watch.first_event_timeout;
    if (limit && now - request_start_ >= *limit) {
      std::string message =
          fmt::format("LLM stream first event timeout after {} seconds", limit->count());
      log(ctx_, session::TurnErrorEvent{.error = message,
                                        .category = "llm_first_event_timeout",
                                        .elapsed_ms = millis_since(request_start_, now)});
      return Error(std::move(message));
    }
    return std::nullopt;
  }
  const auto& limit = ctx_.watch.idle_timeout;
  if (limit && now - last_event_ >= *limit) {
    std::string message =
        fmt::format("LLM stream idle timeout after {} seconds without events", limit->count());
    log(ctx_, session::TurnErrorEvent{.error = message,
                                      .category = "llm_idle_timeout",
                                      .idle_ms = millis_since(last_event_, now)});
    return Error(std::move(message));
  }
  return std::nullopt;
}

void RequestWatchdog::heartbeat() {
  const auto& every = ctx_.watch.heartbeat;
  const auto now = Clock::now();
  if (!every || now - last_heartbeat_ < *every) return;
  last_heartbeat_ = now;
  const uint64_t elapsed = millis_since(request_start_, now) / 1000;
  const uint64_t idle = millis_since(last_event_, now) / 1000;
  log(ctx_, session::LlmWaitEvent{.phase = first_event_seen_ ? "idle" : "first_event",
                                  .elapsed_secs = elapsed,
                                  .idle_secs = idle});
  if (ctx_.ui != nullptr) {
    ctx_.ui->on_notice(
        fmt::format("Waiting for model response... elapsed={}s idle={}s", elapsed, idle));
  }
}

// The request opens on another thread so the watchdog keeps ticking while the provider
// waits for the response to begin.
std::expected<std::unique_ptr<ResponseStream>, RequestError> open_watched(
    const StreamWatchContext& ctx, const OpenRequest& open, RequestWatchdog& watchdog) {
  auto [sender, receiver] = async::make_oneshot<Result<std::unique_ptr<ResponseStream>>>();
  const CancelToken request_cancel = ctx.cancel.child();
  const std::shared_ptr<async::ThreadCache> threads =
      ctx.threads ? ctx.threads : std::make_shared<async::ThreadCache>(0);
  // Set by the opener's thread once the server has answered: the wait for the first event
  // ends there, and the read of the answer (a refusal's body, under the idle bound) decides.
  const auto answered = std::make_shared<std::atomic<bool>>(false);
  async::OneshotReceiver<std::monostate> opener_done =
      threads->run([open, request_cancel, answered, tx = std::move(sender)]() mutable {
    Result<std::unique_ptr<ResponseStream>> opened = [&]() -> Result<std::unique_ptr<ResponseStream>> {
      try {
        return open(request_cancel, [answered] { answered->store(true); });
      } catch (const std::exception& e) {
        return fail(fmt::format("request task failed: {}", e.what()));
      }
    }();
    tx.send(std::move(opened));
  });
  // Waits until the opener has returned and dropped what it captured.
  const auto join = [&] { (void)opener_done.recv(); };
  // Stops the opener (its request is cancelled, which ends the open at once) and waits
  // for it, so nothing it captured outlives this call.
  const auto abandon = [&] {
    request_cancel.cancel();
    join();
  };
  for (;;) {
    auto got = receiver.recv_for(kStreamTick);
    if (got) {
      join();
      if (*got) return std::move(**got);
      Error error = std::move(got->error());
      if (request_cancel.is_cancelled() && interrupted(ctx)) {
        log(ctx, session::StopEvent{.reason = "interrupted"});
        return std::unexpected(interrupted_error());
      }
      const RequestErrorKind kind = is_context_overflow_error(error.message())
                                        ? RequestErrorKind::ContextOverflow
                                        : RequestErrorKind::Other;
      return std::unexpected(RequestError{kind, std::move(error)});
    }
    if (got.error() == async::RecvError::closed) {
      join();
      return std::unexpected(
          RequestError{RequestErrorKind::Other, Error("request task ended without a result")});
    }
    if (interrupted(ctx)) {
      abandon();
      log(ctx, session::StopEvent{.reason = "interrupted"});
      return std::unexpected(interrupted_error());
    }
    if (!answered->load()) {
      if (auto timeout = watchdog.timed_out()) {
        abandon();
        return std::unexpected(RequestError{RequestErrorKind::Other, std::move(*timeout)});
      }
    }
    watchdog.heartbeat();
  }
}

std::expected<ModelResponse, RequestError> send_and_consume(const StreamWatchContext& ctx,
                                                            const OpenRequest& open) {
  RequestWatchdog watchdog(ctx);
  auto opened = open_watched(ctx, open, watchdog);
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::unique_ptr<ResponseStream> stream = std::move(*opened);

  ModelResponse response;
  DeltaLog deltas(ctx, response);
  // An error that ends the stream after output, with what the output showed.
  const auto failed_after_output = [&](Error error) {
    RequestError failed{RequestErrorKind::Other, std::move(error)};
    if (shown_anything(response)) failed.shown = std::move(response);
    return std::unexpected(std::move(failed));
  };
  const base::SecretMask& secrets = secrets_of(ctx);
  bool finished = false;     // a finish event arrived
  bool output_seen = false;  // text, reasoning or a tool call arrived (a retry keeps it)
  watchdog.saw_event(false);  // the idle time counts from the opening
  for (;;) {
    auto item = stream->next_for(kStreamTick);
    if (item) {
      // A stream cut by the interrupt ends like one the interrupt stopped below.
      if (!*item && !interrupted(ctx)) {
        deltas.settle();
        Error error = std::move(item->error());
        // What the reader refused is no answer to send again: nothing of it is carried.
        if (error.kind() == llm::kRefusedAnswer) {
          return std::unexpected(RequestError{RequestErrorKind::Other, std::move(error)});
        }
        return failed_after_output(std::move(error));
      }
      if (!*item) break;
      llm::StreamEvent& event = **item;
      watchdog.saw_event(!event.is<llm::StreamEvent::Retry>());
      const bool is_text = event.is<llm::StreamEvent::TextDelta>();
      if (!is_text && !event.is<llm::StreamEvent::ReasoningDelta>()) deltas.settle();
      if (auto* t = event.get_if<llm::StreamEvent::TextDelta>()) {
        output_seen = true;
        deltas.push(DeltaLog::Part::Text, t->text);
        if (ctx.ui != nullptr) ctx.ui->on_text(t->text);
      } else if (auto* r = event.get_if<llm::StreamEvent::ReasoningDelta>()) {
        output_seen = true;
        deltas.push(DeltaLog::Part::Thinking, r->text);
        if (ctx.ui != nullptr) ctx.ui->on_thinking(r->text);
      } else if (auto* call = event.get_if<llm::ToolCall>()) {
        output_seen = true;
        mask_arguments(*call, secrets);
        log(ctx, session::ToolCallEvent{
                     .name = call->name, .id = call->id, .input = call->input_object()});
        // Its "[tool]" line is the batch's, shown once the call starts: an answer whose
        // calls never run shows none.
        response.tool_calls.push_back(std::move(*call));
      } else if (auto* usage = event.get_if<llm::StreamEvent::Usage>()) {
        log(ctx, session::UsageEvent{.input_tokens = usage->input_tokens,
                                     .output_tokens = usage->output_tokens,
                                     .cache_read_input_tokens = usage->cache_read_tokens,
                                     .cache_creation_input_tokens = usage->cache_creation_tokens,
                                     .context_tokens = ctx.context_tokens,
                                     .max_context = ctx.max_context,
                                     .kind = "agent"});
        response.usage = *usage;
      } else if (event.is<llm::StreamEvent::UsageMissing>()) {
        // The model client has already recorded the missing usage.
      } else if (auto* finish = event.get_if<llm::StreamEvent::Finish>()) {
        log(ctx, session::StopEvent{.reason = finish->reason});
        response.stop_reason = finish->reason;
        finished = true;
        break;
      } else if (auto* err = event.get_if<llm::StreamEvent::Error>()) {
        log(ctx, session::ErrorEvent{.message = err->message});
        if (!output_seen && is_context_overflow_error(err->message)) {
          return std::unexpected(
              RequestError{RequestErrorKind::ContextOverflow, Error(err->message)});
        }
        return failed_after_output(Error(err->message));
      } else if (event.is<llm::StreamEvent::Retry>()) {
        log(ctx, session::RetryEvent{});
        response = ModelResponse{};
        if (ctx.ui != nullptr) ctx.ui->on_retry();
      }
    } else if (item.error() == async::RecvError::closed) {
      deltas.settle();
      if (interrupted(ctx)) break;
      return failed_after_output(Error("stream ended without stop event"));
    } else {
      deltas.tick();
      watchdog.heartbeat();
    }
    if (interrupted(ctx)) break;
    if (auto timeout = watchdog.timed_out()) {
      deltas.settle();
      return failed_after_output(std::move(*timeout));
    }
  }
  deltas.settle();
  if (!finished) {
    // Only the interrupt leaves the loop without a finish: the stream closing, or
    // failing, as the cancellation reaches it is the interrupt too.
    log(ctx, session::StopEvent{.reason = "interrupted"});
    response.stop_reason = "interrupted";
  }
  return response;
}

}  // namespace vesk::agent
