// Sending one model request for a turn and gathering its streamed answer under a
// 25 ms watchdog tick: cancellation and the interrupt flag, the first-event and idle
// time-outs, the waiting heartbeat, and the events and sink calls each stream event
// causes. A provider's "context too long" refusal is told apart so the turn can compact
// once and repeat the request.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/recv.h"
#include "core/base/error.h"
#include "core/cancel.h"
#include "core/llm/stream_event.h"
#include "core/session/usage.h"

namespace vesk::config {
struct AgentConfig;
}
namespace vesk::session {
struct EventLogContext;
}
namespace vesk::ui {
class UiSink;
}

namespace vesk::agent {

// The watchdog tick: an interrupt or a time-out takes effect within it.
inline constexpr std::chrono::milliseconds kStreamTick{25};

inline constexpr std::string_view kTurnInterruptedText =
    "turn interrupted during request establishment";

// True when the text, with A-Z lowered, holds one of the providers' phrases for a
// request over the context window ("maximum context length", "prompt is too long", ...).
bool is_context_overflow_error(std::string_view text);

// What a request ended with, when it did not give a response.
enum class RequestErrorKind : uint8_t {
  Other,
  Interrupted,      // shown as "turn interrupted during request establishment"
  ContextOverflow,  // the provider refused the request as too large; its message
};
struct RequestError {
  RequestErrorKind kind = RequestErrorKind::Other;
  Error error;
};

// Interrupted, with kTurnInterruptedText as a Cancelled error.
RequestError interrupted_error();

// The answer of one request.
struct ModelResponse {
  std::string text;
  std::string thinking;
  std::vector<llm::ToolCall> tool_calls;
  std::string stop_reason;  // "interrupted" when the turn was interrupted mid-stream
  std::optional<llm::StreamEvent::Usage> usage;
};

// An opened answer stream as the watchdog reads it.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  // The next item, giving up after `timeout`; closed at the end of the stream.
  virtual async::RecvResult<llm::StreamItem> next_for(std::chrono::nanoseconds timeout) = 0;
};

// Starts the request and blocks until its answer begins (or fails). Called on a thread
// of its own; `cancel` is the request's own token, cancelled when the turn stops
// waiting (interrupt, time-out), which must end the call promptly.
using OpenRequest =
    std::function<Result<std::unique_ptr<ResponseStream>>(const CancelToken& cancel)>;

// The watchdog's three durations; absent when the setting is 0 or less.
struct StreamWatchSettings {
  std::optional<std::chrono::seconds> first_event_timeout;
  std::optional<std::chrono::seconds> idle_timeout;
  std::optional<std::chrono::seconds> heartbeat;

  static StreamWatchSettings from(const config::AgentConfig& config);
};

// What the consumption reports to and reads from the running agent.
struct StreamWatchContext {
  const session::EventLogContext* events = nullptr;
  ui::UiSink* ui = nullptr;
  CancelToken cancel;        // the session's token
  InterruptFlag interrupt;   // may be null
  StreamWatchSettings watch;
  uint64_t context_tokens = 0;  // the request's input-token estimate (usage events)
  uint64_t max_context = 0;     // the configured context budget (usage events)
};

// Sends the request through `open` and consumes its stream until a finish, an error,
// the end, an interrupt (a response whose stop reason is "interrupted") or a time-out.
// Errors: Interrupted (cancelled or interrupted while the request was opening),
// ContextOverflow (an opening failure or an in-stream error before any output whose
// text names an overflow), Other (time-outs, stream failures, in-stream errors,
// "stream ended without stop event").
std::expected<ModelResponse, RequestError> send_and_consume(const StreamWatchContext& ctx,
                                                            const OpenRequest& open);

}  // namespace vesk::agent
