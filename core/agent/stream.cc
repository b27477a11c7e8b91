#include "core/agent/stream.h"

#include <array>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/agent/summary.h"
#include "core/async/oneshot.h"
#include "core/base/text.h"
#include "core/config/agent_config.h"
#include "core/session/event_log.h"
#include "core/ui/sink.h"

namespace vesk::agent {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::array<std::string_view, 10> kOverflowPhrases = {
    "context_length_exceeded", "maximum context length",    "maximum context size",
    "context window exceeded", "exceeds the context window", "context length exceeded",
    "too many tokens",         "prompt is too long",        "input is too long",
    "max sequence length"};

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
  return ctx.cancel.is_cancelled() || (ctx.interrupt && ctx.interrupt->load());
}

void log(const StreamWatchContext& ctx, session::SessionEvent event) {
  if (ctx.events != nullptr) session::log_event(*ctx.events, std::move(event));
}

// The watchdog state of one request.
struct Watch {
  Clock::time_point request_start;
  Clock::time_point last_event;
  Clock::time_point last_heartbeat;
  bool first_event_seen = false;
  bool output_seen = false;
};

std::optional<Error> check_stream_timeouts(const StreamWatchContext& ctx, const Watch& w) {
  const auto now = Clock::now();
  if (!w.first_event_seen) {
    const auto& limit = ctx.watch.first_event_timeout;
    if (limit && now - w.request_start >= *limit) {
      std::string message =
          fmt::format("LLM stream first event timeout after {} seconds", limit->count());
      log(ctx, session::TurnErrorEvent{.error = message,
                                       .category = "llm_first_event_timeout",
                                       .elapsed_ms = millis_since(w.request_start, now)});
      return Error(std::move(message));
    }
    return std::nullopt;
  }
  const auto& limit = ctx.watch.idle_timeout;
  if (limit && now - w.last_event >= *limit) {
    std::string message =
        fmt::format("LLM stream idle timeout after {} seconds without events", limit->count());
    log(ctx, session::TurnErrorEvent{.error = message,
                                     .category = "llm_idle_timeout",
                                     .idle_ms = millis_since(w.last_event, now)});
    return Error(std::move(message));
  }
  return std::nullopt;
}

void emit_wait_heartbeat(const StreamWatchContext& ctx, Watch& w) {
  const auto& every = ctx.watch.heartbeat;
  const auto now = Clock::now();
  if (!every || now - w.last_heartbeat < *every) return;
  w.last_heartbeat = now;
  const uint64_t elapsed = millis_since(w.request_start, now) / 1000;
  const uint64_t idle = millis_since(w.last_event, now) / 1000;
  log(ctx, session::LlmWaitEvent{.phase = w.first_event_seen ? "idle" : "first_event",
                                 .elapsed_secs = elapsed,
                                 .idle_secs = idle});
  if (ctx.ui != nullptr) {
    ctx.ui->on_notice(fmt::format("Waiting for model response... elapsed={}s idle={}s", elapsed, idle));
  }
}

// Opens the request on a thread of its own so the watchdog keeps ticking while the
// provider waits for the response to begin.
std::expected<std::unique_ptr<ResponseStream>, RequestError> open_watched(
    const StreamWatchContext& ctx, const OpenRequest& open, Watch& w) {
  auto [sender, receiver] = async::make_oneshot<Result<std::unique_ptr<ResponseStream>>>();
  const CancelToken request_cancel = ctx.cancel.child();
  std::thread opener([open, request_cancel, tx = std::move(sender)]() mutable {
    Result<std::unique_ptr<ResponseStream>> opened = [&]() -> Result<std::unique_ptr<ResponseStream>> {
      try {
        return open(request_cancel);
      } catch (const std::exception& e) {
        return fail(fmt::format("request task failed: {}", e.what()));
      }
    }();
    tx.send(std::move(opened));
  });
  // Stops the opener (its request is cancelled, which ends the open at once) and waits
  // for it, so nothing it captured outlives this call.
  const auto abandon = [&] {
    request_cancel.cancel();
    opener.join();
  };
  for (;;) {
    auto got = receiver.recv_for(kStreamTick);
    if (got) {
      opener.join();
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
      opener.join();
      return std::unexpected(RequestError{RequestErrorKind::Other, Error("request task ended without a result")});
    }
    if (interrupted(ctx)) {
      abandon();
      log(ctx, session::StopEvent{.reason = "interrupted"});
      return std::unexpected(interrupted_error());
    }
    if (auto timeout = check_stream_timeouts(ctx, w)) {
      abandon();
      return std::unexpected(RequestError{RequestErrorKind::Other, std::move(*timeout)});
    }
    emit_wait_heartbeat(ctx, w);
  }
}

}  // namespace

RequestError interrupted_error() {
  return RequestError{RequestErrorKind::Interrupted,
                      Error(ErrorKind::Cancelled, std::string(kTurnInterruptedText))};
}

bool is_context_overflow_error(std::string_view text) {
  const std::string lower = text::ascii_lower(text);
  for (std::string_view phrase : kOverflowPhrases) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

StreamWatchSettings StreamWatchSettings::from(const config::AgentConfig& config) {
  return StreamWatchSettings{positive_seconds(config.llm_first_event_timeout),
                             positive_seconds(config.llm_idle_timeout),
                             positive_seconds(config.llm_wait_heartbeat)};
}

std::expected<ModelResponse, RequestError> send_and_consume(const StreamWatchContext& ctx,
                                                            const OpenRequest& open) {
  Watch w;
  w.request_start = Clock::now();
  w.last_event = w.request_start;
  w.last_heartbeat = w.request_start;

  auto opened = open_watched(ctx, open, w);
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::unique_ptr<ResponseStream> stream = std::move(*opened);

  ModelResponse response;
  bool finished = false;  // a finish event arrived
  w.last_event = Clock::now();
  for (;;) {
    auto item = stream->next_for(kStreamTick);
    if (item) {
      // A stream cut by the interrupt ends like one the interrupt stopped below.
      if (!*item && !interrupted(ctx)) {
        return std::unexpected(RequestError{RequestErrorKind::Other, std::move(item->error())});
      }
      if (!*item) break;
      llm::StreamEvent& event = **item;
      const auto now = Clock::now();
      if (!event.is<llm::StreamEvent::Retry>()) w.first_event_seen = true;
      w.last_event = now;
      if (auto* t = event.get_if<llm::StreamEvent::TextDelta>()) {
        w.output_seen = true;
        log(ctx, session::TextEvent{.content = t->text});
        if (ctx.ui != nullptr) ctx.ui->on_text(t->text);
        response.text += t->text;
      } else if (auto* r = event.get_if<llm::StreamEvent::ReasoningDelta>()) {
        w.output_seen = true;
        log(ctx, session::ThinkingEvent{.content = r->text});
        if (ctx.ui != nullptr) ctx.ui->on_thinking(r->text);
        response.thinking += r->text;
      } else if (auto* call = event.get_if<llm::ToolCall>()) {
        w.output_seen = true;
        log(ctx, session::ToolCallEvent{
                     .name = call->name, .id = call->id, .input = call->input_object()});
        if (ctx.ui != nullptr) {
          ctx.ui->on_tool_call(call->id, call->name, tool_call_summary_text(call->name, call->args),
                               call->input_object());
        }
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
        const bool overflow = !w.output_seen && is_context_overflow_error(err->message);
        return std::unexpected(RequestError{
            overflow ? RequestErrorKind::ContextOverflow : RequestErrorKind::Other,
            Error(err->message)});
      } else if (event.is<llm::StreamEvent::Retry>()) {
        log(ctx, session::RetryEvent{});
        response = ModelResponse{};
        if (ctx.ui != nullptr) ctx.ui->on_retry();
      }
    } else if (item.error() == async::RecvError::closed) {
      if (interrupted(ctx)) break;
      return std::unexpected(
          RequestError{RequestErrorKind::Other, Error("stream ended without stop event")});
    } else {
      emit_wait_heartbeat(ctx, w);
    }
    if (interrupted(ctx)) break;
    if (auto timeout = check_stream_timeouts(ctx, w)) {
      return std::unexpected(RequestError{RequestErrorKind::Other, std::move(*timeout)});
    }
  }
  if (!finished) {
    // Only the interrupt leaves the loop without a finish: the stream closing, or
    // failing, as the cancellation reaches it is the interrupt too.
    log(ctx, session::StopEvent{.reason = "interrupted"});
    response.stop_reason = "interrupted";
  }
  return response;
}

}  // namespace vesk::agent
