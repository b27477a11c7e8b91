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
#include "core/async/thread_cache.h"
#include "core/base/error.h"
#include "core/base/redact.h"
#include "core/cancel.h"
#include "core/llm/client.h"
#include "core/llm/send.h"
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
using llm::is_context_overflow_error;

// The answer of one request.
struct ModelResponse {
  // As the event log got them: the secrets masked, an end that may begin one included.
  std::string text;
  std::string thinking;
  std::vector<llm::ToolCall> tool_calls;
  std::string stop_reason;  // "interrupted" when the turn was interrupted mid-stream
  std::optional<llm::StreamEvent::Usage> usage;
};

// What a request ended with, when it did not give a response.
enum class RequestErrorKind : uint8_t {
  Other,
  Interrupted,      // shown as "turn interrupted during request establishment"
  ContextOverflow,  // the provider refused the request as too large; its message
};
struct RequestError {
  RequestErrorKind kind = RequestErrorKind::Other;
  Error error;
  // What the answer had shown (on the terminal, in the event log) before it failed, when
  // it showed anything: the turn stores it before it ends with the error.
  std::optional<ModelResponse> shown{};
};

// Interrupted, with kTurnInterruptedText as a Cancelled error.
RequestError interrupted_error();

// An opened answer stream as the watchdog reads it.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  // The next item, giving up after `timeout`; closed at the end of the stream.
  virtual async::RecvResult<llm::StreamItem> next_for(std::chrono::nanoseconds timeout) = 0;
};

// The usage-guarded stream of the model client as the watchdog reads it.
std::unique_ptr<ResponseStream> guarded_response_stream(llm::UsageGuardedStream stream);

// Called by an opening request, on its own thread, once the server has answered with a
// status the request ends with.
using AnswerSignal = std::function<void()>;

// Starts the request and blocks until its answer begins (or fails). Called on a thread
// other than the watchdog's; `cancel` is the request's own token, cancelled when the turn stops
// waiting (interrupt, time-out), which must end the call promptly. `answered` is called
// once the server has answered: what is left of the opening (a refusal's body) it bounds
// itself, by the idle bound.
using OpenRequest = std::function<Result<std::unique_ptr<ResponseStream>>(
    const CancelToken& cancel, const AnswerSignal& answered)>;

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
  // Where the request opens (the provider's kept threads); null starts a thread for it.
  std::shared_ptr<async::ThreadCache> threads;
  // Masked in the streamed text that is logged and answered; null: nothing is masked.
  const base::SecretMask* secrets = nullptr;
  // The mask the streamed text passes, kept by the caller across its requests so that
  // what one request's answer ended in is the context of the next one's; null: a mask of
  // this request's own, with `secrets`.
  base::AnswerStreamMask* answer_mask = nullptr;
};

// The watchdog of one request: the first-event and idle time-outs, each logged as a
// `turn_error` event when it fires, and the waiting heartbeat. Starts when made.
class RequestWatchdog {
 public:
  explicit RequestWatchdog(const StreamWatchContext& ctx);
  // An item of the stream arrived; `first` unless it was a Retry (which shows that the
  // provider is alive but is not an answer).
  void saw_event(bool first);
  // The time-out that ran out, logged; nullopt while none did.
  std::optional<Error> timed_out() const;
  // Reports the wait when a heartbeat is due.
  void heartbeat();

 private:
  using Clock = std::chrono::steady_clock;
  const StreamWatchContext& ctx_;
  Clock::time_point request_start_;
  Clock::time_point last_event_;
  Clock::time_point last_heartbeat_;
  bool first_event_seen_ = false;
};

// Starts the request on a thread of the context's `threads` and waits for it to open under the
// watchdog's tick: Interrupted (logged as a "stop" event "interrupted") when the
// context's token is cancelled or its interrupt flag raised, the first-event time-out
// until the server has answered (then the opening's own bounds decide), ContextOverflow
// for an opening failure that names one, Other for any other failure.
// An abandoned request's own token is cancelled and its opening waited for before this
// returns.
std::expected<std::unique_ptr<ResponseStream>, RequestError> open_watched(
    const StreamWatchContext& ctx, const OpenRequest& open, RequestWatchdog& watchdog);

// Sends the request through `open` and consumes its stream until a finish, an error,
// the end, an interrupt (a response whose stop reason is "interrupted") or a time-out.
// Errors: Interrupted (cancelled or interrupted while the request was opening),
// ContextOverflow (an opening failure or an in-stream error before any output whose
// text names an overflow), Other (time-outs, stream failures, in-stream errors,
// "stream ended without stop event"). Every failure after output carries what was
// shown (RequestError::shown): an in-stream error, a time-out, a stream that broke or
// ended without its stop; only an answer its reader refused (failed with
// llm::kRefusedAnswer: past its bound, a call that does not parse) carries nothing:
// what the reader refused is no answer to send again.
std::expected<ModelResponse, RequestError> send_and_consume(const StreamWatchContext& ctx,
                                                            const OpenRequest& open);

}  // namespace vesk::agent
