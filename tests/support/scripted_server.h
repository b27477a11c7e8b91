// A scripted OpenAI-compatible HTTP server for tests.
//
// The server listens on 127.0.0.1 at a port the system picks and answers every
// request (any method, any path) with the next `Reply` of its script, in order.
// Each reply can wait before its status line, send its body as separate chunks
// with pauses between them, break the connection off in the middle of the body,
// or hold the body open until the server stops. Every request is recorded with
// its headers, body, peer port and arrival time.
//
// A multi-request conversation is a list of replies:
//
//   ScriptedServer server;
//   server.reply(Reply::error(503, "busy"))
//         .reply(Reply::sse().text("Hel").text("lo").finish("stop").usage(12, 3).done());
//   ... point the client at server.chat_url() ...
//   EXPECT_EQ(server.request(1).header("authorization"), "Bearer k");
//
// Destroy HTTP clients before their server: an idle keep-alive connection that a
// client still holds delays stop() by up to one second.
//
// When the script is exhausted the server answers 500 with the body
// "scripted server: no reply left for request {n}" (n counts from 0), unless a
// fallback handler was set.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/wait_bound.h"

namespace vesk::testing {

using Millis = std::chrono::milliseconds;

// A latch a test opens to let a held reply go on (see Reply::wait_for).
class Gate {
 public:
  void open();
  bool is_open() const;
  // Waits up to `timeout` for open(); true when open.
  bool wait_for(Millis timeout) const;

  // Called by the server when a reply gets to the gate: every chunk before it is sent.
  void mark_reached();
  // Waits up to `timeout` until a reply is held at the gate (or went through it); true
  // when one is.
  bool wait_reached(Millis timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool open_ = false;
  bool reached_ = false;
};

// One scripted answer. Build it with the factories and chain the modifiers.
class Reply {
 public:
  // A response with a whole body sent at once (Content-Length framing).
  static Reply status(int code, std::string body = "", std::string content_type = "text/plain");
  // The same with "application/json".
  static Reply json(int code, std::string body);
  // An error status with a plain-text body, e.g. error(503, "overloaded").
  static Reply error(int code, std::string body = "") { return status(code, std::move(body)); }
  // A 200 "text/event-stream" response sent with chunked framing; add its events
  // with the stream modifiers below. Each modifier sends one chunk.
  static Reply sse();
  // A complete streamed answer: the text, finish reason "stop", usage
  // (prompt 10, completion 5) and "[DONE]".
  static Reply answer(std::string_view text);

  // Adds a response header (sent as given; repeat the call for repeated headers).
  Reply& header(std::string name, std::string value);
  // Waits this long before sending the status line and headers.
  Reply& delay(Millis d);

  // Stream modifiers (each appends one chunk of the body).
  Reply& raw(std::string bytes);          // the bytes as they are
  Reply& data(std::string_view payload);  // "data: {payload}\n\n"
  Reply& pause(Millis d);                 // waits before the next chunk
  // Holds the body here until the gate is opened (or the server stops).
  Reply& wait_for(std::shared_ptr<Gate> gate);
  // Sends what `next` makes, one chunk a call, until it returns nullopt or the client
  // stops reading: a long body without holding it in memory (chunked replies, such as
  // sse(), only).
  Reply& generate(std::function<std::optional<std::string>()> next);
  Reply& text(std::string_view content);    // choices[0].delta.content
  Reply& reasoning(std::string_view text);  // choices[0].delta.reasoning_content
  // One tool-call delta: id and name are omitted from the JSON when empty.
  Reply& tool_call(int64_t index, std::string_view id, std::string_view name,
                   std::string_view arguments);
  Reply& finish(std::string_view reason);  // choices[0].finish_reason
  // A usage object with prompt_tokens and completion_tokens, plus
  // prompt_tokens_details.cached_tokens when `cached` is given.
  Reply& usage(int64_t prompt, int64_t completion, std::optional<int64_t> cached = std::nullopt);
  Reply& error_event(std::string_view message);  // data: {"error":{"message":...}}
  Reply& done();                                 // "data: [DONE]\n\n"

  // Breaks the connection off after the chunks so far: the body never ends properly.
  Reply& cut();
  // Keeps the body open after the chunks so far until the server stops
  // (for cancellation and time-out tests).
  Reply& hang();

  struct Part {
    Millis pause{0};
    std::string bytes;
    std::shared_ptr<Gate> gate;  // waited for before the bytes
    std::function<std::optional<std::string>()> generator{};  // called for the bytes
  };
  int code() const { return code_; }
  const std::vector<Part>& parts() const { return parts_; }

 private:
  friend class ScriptedServer;
  enum class Ending { kComplete, kCut, kHang };

  int code_ = 200;
  std::string content_type_;
  std::vector<std::pair<std::string, std::string>> headers_;
  Millis delay_{0};
  bool chunked_ = false;
  std::vector<Part> parts_;
  Ending ending_ = Ending::kComplete;
};

// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string path;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // sorted by name
  int remote_port = 0;                                // peer port: same port, same connection
  std::chrono::steady_clock::time_point received_at;  // when the whole request was read

  // The first header of that name (case-insensitive), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  // The body parsed as JSON; a discarded value when it is not JSON.
  nlohmann::json body_json() const;
};

// A model server's count of a request's tokens, for tests of servers with a small
// window: this program's own estimate of the request (a third of the bytes of its
// "messages" and "tools" as compact JSON, rounded up) times `ratio`, for a tokenizer that
// counts more or fewer tokens than the estimate, and the output limit it asks for
// ("max_tokens"), which servers count in their window; `extra` tokens more for what a
// chat template adds.
struct TokenCount {
  uint64_t messages = 0;
  uint64_t completion = 0;
  uint64_t total() const { return messages + completion; }
};
TokenCount count_tokens(const RecordedRequest& request, double ratio, uint64_t extra = 0);

// How a server words the refusal of a request counted `count` as over its window of
// `window` tokens, as OpenAI-compatible servers do: status 400 with the message "This
// model's maximum context length is W tokens. However, you requested N tokens (M in the
// messages, C in the completion). Please reduce the length of the messages or
// completion.", type "invalid_request_error" and code "context_length_exceeded".
// With RefusalCount::kTotal the count is not split ("you requested N tokens."); with
// kNone the message says nothing of it ("... is W tokens. Please reduce ...").
enum class RefusalCount { kSplit, kTotal, kNone };
Reply window_refusal(uint64_t window, const TokenCount& count,
                     RefusalCount shown = RefusalCount::kSplit);

// The refusal of `request` by a server with a window of `window` tokens that counts as
// count_tokens does with `ratio`; nullopt when the request fits.
std::optional<Reply> refuse_over_window(const RecordedRequest& request, uint64_t window,
                                        double ratio, uint64_t extra = 0,
                                        RefusalCount shown = RefusalCount::kSplit);

class ScriptedServer {
 public:
  // Starts listening on 127.0.0.1 at a free port; aborts the process on failure.
  ScriptedServer();
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // Appends a reply to the script.
  ScriptedServer& reply(Reply r);
  // Answers requests after the script is exhausted (instead of the 500 answer).
  void set_fallback(std::function<Reply(const RecordedRequest&)> fallback);

  int port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:{port}"
  std::string chat_url() const;  // base_url() + "/chat/completions"

  size_t request_count() const;
  std::vector<RecordedRequest> requests() const;
  // The i-th request (from 0); a test failure and an empty record when there is none.
  RecordedRequest request(size_t i) const;
  // Waits until at least n requests have arrived; false on time-out (by default a bound
  // far beyond the time a loaded machine takes to send them).
  bool wait_for_requests(size_t n, Millis timeout = test_support::kWaitBound) const;
  // Replies still in the script.
  size_t pending_replies() const;

  // Stops serving: releases held bodies and pending waits, closes the socket.
  // Called by the destructor.
  void stop();

 private:
  struct Impl;
  Reply next_reply(const RecordedRequest& request, size_t index);
  // Waits up to `d`; false when the server is stopping.
  bool sleep_unless_stopping(Millis d) const;

  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable cv_;
  std::deque<Reply> script_;
  std::function<Reply(const RecordedRequest&)> fallback_;
  std::vector<RecordedRequest> requests_;
  bool stopping_ = false;
};

}  // namespace vesk::testing
