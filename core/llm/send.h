// The send policy of a chat request: the retries of a post (retryable statuses,
// "retry-after", the retry window), the notices and errors it reports, the redaction
// of the key from every text, and the checks before sending (body limit, verbose
// notice). The HTTP exchange itself is the transport's (core/llm/transport.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/cancel.h"
#include "core/llm/transport.h"
#include "core/session/stored_message.h"

namespace vesk::llm {

// A body holding an image is refused above this size (bytes).
inline constexpr size_t kRequestBodyLimit = 33'554'432;
// At most this many retries, so at most three sends per request.
inline constexpr uint32_t kMaxRetries = 2;
// A failure is retried only while this much time has passed since the first send began.
inline constexpr std::chrono::milliseconds kRetryWindow{20'000};
// At most this much of an error response's body is kept for its message.
inline constexpr size_t kErrorBodyShown = 65'536;
// The wait after a send that got no response at all.
inline constexpr std::chrono::milliseconds kSendFailureDelay{1'000};

// ---- Sending a chat request ----

// `text` with every occurrence of `secret` replaced by base::kRedactedMark, by the rule
// that masks the session files and the requests (base::SecretMask): a secret shorter
// than base::kMinMaskedSecretBytes changes nothing here either.
std::string redact_secret(std::string text, std::string_view secret);

// What the send loop tells the user (the request's UI sink), and its caller. The error it
// gives up with is returned, not reported: the caller reports it once.
struct SendReporter {
  std::function<void(const std::string&)> on_notice;
  // Called once a status arrives that the request ends with (one that is not retried),
  // before its body is read: the server has answered. May be empty.
  std::function<void()> on_answer;
};

struct SendOptions {
  std::chrono::milliseconds retry_window = kRetryWindow;
  // How long an error response's body may go with nothing more coming before it is
  // given up as stalled (the idle bound of a stream); none: only the exchange bound.
  std::optional<std::chrono::seconds> body_idle;
  // Waits `delay` before a retry; returns true when `cancel` fired first. Empty means
  // cancel.wait_for(delay). Tests put a recorder here to check delays without sleeping.
  std::function<bool(std::chrono::milliseconds delay, const CancelToken& cancel)> wait;
};

// The body of one chat request and where to post it.
struct ChatPost {
  std::string url;
  std::string api_key;  // sent as "Authorization: Bearer {key}", also when empty
  std::shared_ptr<const std::string> body;
};

// The error of a failed send loop. Its message is the message of `error`.
struct LlmRequestFailure {
  uint32_t attempt_count = 0;  // sends started, 1 to 3
  Error error;
  const std::string& message() const { return error.message(); }
};

struct SentRequest {
  HttpResponse response;  // a status below 400
  uint32_t attempt_count = 0;
};

// True for 408, 409, 425, 429, 500, 502, 503 and 504.
bool is_retryable_status(int status);

// The wait before the next retry after a retryable `status`, `retries_so_far` retries
// having been made. 429: the "retry-after" value when it is a plain unsigned decimal
// number of seconds (an optional "+", digits only), else 2 seconds; at most 10 seconds.
// Other statuses: 1 second before the first retry, 2 before the second.
std::chrono::milliseconds retry_delay_for_status(int status,
                                                 std::optional<std::string_view> retry_after,
                                                 uint32_t retries_so_far);

// Posts the chat body with retries: a retryable status or a send failure is retried
// (at most twice, while the retry window has not passed since the first send began),
// each retry announced after its wait with "Retrying ({n}/2)...". Gives up on any other
// status >= 400 with "HTTP {status}: {trimmed body}" (a body over kErrorBodyShown bytes
// is cut there and followed by "... ({size} bytes in all)"; one that breaks off, or
// stalls for `body_idle`, by "(the response body was cut short after {n} bytes: {why})")
// and on the last send failure with
// the client's message. A
// cancel during a send, a wait or the read of an error body fails with "request
// cancelled".
// No text it reports or returns contains the key (redact_secret).
std::expected<SentRequest, LlmRequestFailure> send_with_retries(HttpClient& client,
                                                                const ChatPost& post,
                                                                const CancelToken& cancel,
                                                                const SendReporter& reporter,
                                                                const SendOptions& options = {});

// True when the text, with A-Z lowered, holds one of the providers' phrases for a
// request over the context window ("context_length_exceeded", "maximum context length",
// "prompt is too long", ...), or is a refusal of the body as too large ("HTTP 413: ...").
// Such a refusal is not reported by the send loop: the turn engine may compact and
// repeat the request, and reports it only when it fails.
bool is_context_overflow_error(std::string_view text);

// The context window, in tokens, that such a refusal states ("maximum context length is
// 32768 tokens", "exceeds the available context size (8192 tokens)", ...): the number
// after one of the providers' phrases, read with "," or "_" between digit groups, when
// the text shows it whole: something follows it that is not where an error body was cut
// (a number cut at the shown part's end may have lost digits); nullopt when the text
// names none (or only 0).
std::optional<uint64_t> stated_context_window(std::string_view text);

// ---- Checks before sending ----

// True when a message is an object whose "content" array holds an object whose
// "type" is "image_url".
bool has_image_part(std::span<const nlohmann::json> messages);
bool has_image_part(std::span<const session::MessageRef> messages);

// Refuses a body over kRequestBodyLimit when the messages hold an image part:
// "request body exceeds the 33554432 byte limit ({size} bytes); reduce image count or
// size and retry". Bodies without an image part pass whatever their size.
Status check_request_body_limit(std::span<const nlohmann::json> messages, size_t body_size);
Status check_request_body_limit(std::span<const session::MessageRef> messages, size_t body_size);

// The notice of a verbose request: "Request body ({size / 1024}KB): {first 200
// characters}..." (the body read as UTF-8 with invalid bytes replaced).
std::string verbose_body_notice(std::string_view body);

}  // namespace vesk::llm
