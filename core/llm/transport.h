// Sending chat-completions requests: the shared HTTP(S) client, the streamed
// response body, and the send loop with its retries.
//
// One HttpClient is built per provider and shared by all of its requests; it keeps
// a small pool of idle connections so that consecutive requests reuse them. A post
// returns as soon as the status line and headers have arrived; the body is then
// pulled piece by piece through ResponseBody, by whichever thread reads the stream.
// Every wait (connecting, waiting for headers or body bytes, waiting before a
// retry) ends at once when the caller's CancelToken is cancelled.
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
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/cancel.h"

namespace vesk::llm {

inline constexpr std::string_view kUserAgent = "vesk/0.6.3";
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

// ---- The HTTP client ----

struct HttpClientOptions {
  std::string user_agent{kUserAgent};
  std::chrono::milliseconds connect_timeout{30'000};
  // From the start of a send to the end of its response body, streamed or not.
  std::chrono::milliseconds exchange_timeout{600'000};
};

// Proxies as the environment names them. Empty texts mean "none".
struct ProxySettings {
  std::string http;      // for http:// URLs: http_proxy, HTTP_PROXY, else all_proxy, ALL_PROXY
  std::string https;     // for https:// URLs: https_proxy, HTTPS_PROXY, else the all_proxy pair
  std::string no_proxy;  // no_proxy, NO_PROXY: hosts reached directly (comma-separated, "*" all)
};

// Reads the proxy variables through `getenv` (std::getenv when empty). The lower-case
// name wins over the upper-case one; a variable set to the empty text counts as unset.
ProxySettings proxy_settings_from_env(const std::function<const char*(const char*)>& getenv = {});

// One POST. `body` is shared so that every attempt sends the same bytes without a copy.
struct HttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<const std::string> body;
};

// The body of a response, read as it arrives. Movable; one thread at a time.
// Destroying it before the end abandons the transfer and closes its connection.
// Its next_chunk has the shape of the stream reader's body source, which a thin
// adapter passes it to.
class ResponseBody final {
 public:
  ResponseBody() noexcept;  // an already ended, empty body
  ResponseBody(ResponseBody&&) noexcept;
  ResponseBody& operator=(ResponseBody&&) noexcept;
  ~ResponseBody();

  // The next piece of the body (never empty) as it arrives; nullopt once the body
  // has ended, and on every later call. "request cancelled" when `cancel` fires
  // before anything arrives. A failure of the transfer while the body is read
  // (time-out, lost connection, a body cut off before its end) is returned once, as
  // "error reading response body: {}"; the body counts as ended after it.
  Result<std::optional<std::string>> next_chunk(const CancelToken& cancel);

  // Reads everything still to come; not cancellable (the exchange time-out bounds it).
  // Fails like next_chunk, keeping nothing of what was read.
  Result<std::string> read_to_end();

  struct Transfer;
  explicit ResponseBody(std::unique_ptr<Transfer> transfer) noexcept;

 private:
  std::unique_ptr<Transfer> transfer_;
};

// A response whose status line and headers have arrived.
struct HttpResponse {
  int status = 0;
  // In arrival order, names as sent, values without surrounding white space.
  std::vector<std::pair<std::string, std::string>> headers;
  ResponseBody body;

  // The first header of that name (ASCII case-insensitive), or nullopt.
  std::optional<std::string_view> header(std::string_view name) const;
};

// A post that produced no response.
struct SendFailure {
  Error error;             // "request cancelled", or the client's message
  bool cancelled = false;  // the token fired first
};

// The shared HTTP(S) client: TLS against the system's CA store, the proxies of the
// environment (read once, when the client is built), no redirects followed, and
// reuse of idle connections across requests. Thread-safe; share it by shared_ptr.
class HttpClient {
 public:
  // Fails when the HTTP library cannot be initialised.
  static Result<std::shared_ptr<HttpClient>> create(HttpClientOptions options = {});
  static Result<std::shared_ptr<HttpClient>> create(HttpClientOptions options,
                                                    ProxySettings proxies);
  ~HttpClient();

  // Posts `request` and waits for the response's status and headers, or for
  // `cancel`. A header value holding CR, LF or NUL is refused before anything is sent.
  // Failures read "error sending request: {}" with the library's description.
  std::expected<HttpResponse, SendFailure> post(const HttpRequest& request,
                                                const CancelToken& cancel);

  struct Impl;

 private:
  explicit HttpClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// ---- Sending a chat request ----

// `text` with every occurrence of `secret` replaced by "[redacted]". An empty secret
// changes nothing; any other is redacted whatever its length, since a short key is
// still the user's key.
std::string redact_secret(std::string text, std::string_view secret);

// What the send loop tells the user (the request's UI sink).
struct SendReporter {
  std::function<void(const std::string&)> on_notice;
  std::function<void(const std::string&)> on_error;
};

struct SendOptions {
  std::chrono::milliseconds retry_window = kRetryWindow;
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
// is cut there and followed by "... ({size} bytes in all)") and on the last send failure with
// the client's message, both reported through on_error before they are returned. A
// cancel during a send or a wait fails with "request cancelled" and reports nothing.
// No text it reports or returns contains the key (redact_secret).
std::expected<SentRequest, LlmRequestFailure> send_with_retries(HttpClient& client,
                                                                const ChatPost& post,
                                                                const CancelToken& cancel,
                                                                const SendReporter& reporter,
                                                                const SendOptions& options = {});

// ---- Checks before sending ----

// True when a message is an object whose "content" array holds an object whose
// "type" is "image_url".
bool has_image_part(std::span<const nlohmann::json> messages);

// Refuses a body over kRequestBodyLimit when the messages hold an image part:
// "request body exceeds the 33554432 byte limit ({size} bytes); reduce image count or
// size and retry". Bodies without an image part pass whatever their size.
Status check_request_body_limit(std::span<const nlohmann::json> messages, size_t body_size);

// The notice of a verbose request: "Request body ({size / 1024}KB): {first 200
// characters}..." (the body read as UTF-8 with invalid bytes replaced).
std::string verbose_body_notice(std::string_view body);

}  // namespace vesk::llm
