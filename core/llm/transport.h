// The shared HTTP(S) client of the model requests and the streamed response body.
// What is sent and how failures are retried is the send policy's (core/llm/send.h).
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
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/cancel.h"

namespace vesk::llm {

inline constexpr std::string_view kUserAgent = "vesk/0.6.3";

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

  // The next piece of the body as it arrives; nullopt once the body has ended, and on
  // every later call. "request cancelled" (kind Cancelled) when `cancel` fires before
  // anything arrives. A failure of the transfer while the body is read (time-out, lost
  // connection, a body cut off before its end) is returned once, as "error reading
  // response body: {}"; the body counts as ended after it. A piece is never empty but
  // when `idle` is given and passes with nothing come: the body has stalled, and may
  // still be read on.
  Result<std::optional<std::string>> next_chunk(
      const CancelToken& cancel, std::optional<std::chrono::milliseconds> idle = std::nullopt);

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
  // Failures read "error sending request: {}" with the library's description, or
  // "request cancelled" (kind Cancelled) when the token fired first.
  Result<HttpResponse> post(const HttpRequest& request, const CancelToken& cancel);

  struct Impl;

 private:
  explicit HttpClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace vesk::llm
