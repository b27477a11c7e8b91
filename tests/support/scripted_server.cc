/*
 * Replies are built as plain data and played back later: the modifiers append parts to a Reply,
 * and the request handler walks them in order once the reply is taken off the script. The handler
 * records the request, wakes waiting tests and picks a reply, then either sets a whole body at
 * once or gives httplib a step function that yields one piece per call. Script, records and stop
 * flag share one mutex and condition variable, which lets stop() wake a handler in a timed wait. A
 * Gate has its own lock, so a held reply polls the stop flag instead.
 */
#include "tests/support/scripted_server.h"

#include "core/base/text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

namespace vesk::testing {
namespace {

using nlohmann::json;

// The compact form stays on one line, as an event's data line needs: newlines inside strings come
// out escaped. Bytes that are not valid UTF-8 become the replacement character, where the default
// handler would throw.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// One streamed chunk of the chat-completions format around a choice object.
std::string chunk_with_choice(json choice) {
  choice["index"] = 0;
  json chunk = {{"id", "chatcmpl-scripted"},
                {"object", "chat.completion.chunk"},
                {"model", "scripted"},
                {"choices", json::array({std::move(choice)})}};
  return dump(chunk);
}


}  // namespace

// ---- Gate ----

void Gate::open() {
  {
    std::lock_guard lock(mu_);
    open_ = true;
  }
  // Waiters for open() and for mark_reached() share this condition variable, so all are woken and
  // each checks its own flag. Neither flag is ever cleared, so a wait that starts later returns at
  // once.
  cv_.notify_all();
}

bool Gate::is_open() const {
  std::lock_guard lock(mu_);
  return open_;
}

bool Gate::wait_for(Millis timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return open_; });
}

void Gate::mark_reached() {
  {
    std::lock_guard lock(mu_);
    reached_ = true;
  }
  cv_.notify_all();
}

bool Gate::wait_reached(Millis timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return reached_; });
}

// ---- Reply ----

Reply Reply::status(int code, std::string body, std::string content_type) {
  Reply r;
  r.code_ = code;
  r.content_type_ = std::move(content_type);
  // An empty body adds no part at all; the handler then sends an empty string as the content.
  if (!body.empty()) r.parts_.push_back({Millis{0}, std::move(body), nullptr});
  return r;
}

Reply Reply::json(int code, std::string body) {
  return status(code, std::move(body), "application/json");
}

TokenCount count_tokens(const RecordedRequest& request, double ratio, uint64_t extra) {
  // A body that is not JSON parses to a discarded value, which is not an object, so such a request
  // counts as `extra` tokens and no completion.
  const json body = request.body_json();
  uint64_t bytes = 0;
  for (const char* key : {"messages", "tools"}) {
    if (body.is_object() && body.contains(key)) bytes += dump(body[key]).size();
  }
  TokenCount count;
  // Adding 2 before the integer division rounds up: 100 bytes give 34. With a ratio of 1.25 that
  // is 42.5, which the added 0.5 rounds to 43; `extra` comes on top unscaled.
  const double estimate = static_cast<double>((bytes + 2) / 3);
  count.messages = static_cast<uint64_t>(estimate * ratio + 0.5) + extra;
  // A missing, negative or fractional limit leaves the completion count at 0.
  if (body.is_object() && body.contains("max_tokens") && body["max_tokens"].is_number_unsigned()) {
    count.completion = body["max_tokens"].get<uint64_t>();
  }
  return count;
}

Reply window_refusal(uint64_t window, const TokenCount& count, RefusalCount shown) {
  // The optional sentence brings its own leading space, so the message is spaced correctly both
  // with it and, for kNone, with an empty string in its place.
  std::string requested;
  if (shown == RefusalCount::kSplit) {
    requested = fmt::format(" However, you requested {} tokens ({} in the messages, {} in the "
                            "completion).",
                            count.total(), count.messages, count.completion);
  } else if (shown == RefusalCount::kTotal) {
    requested = fmt::format(" However, you requested {} tokens.", count.total());
  }
  const json error = {
      {"error",
       {{"message", fmt::format("This model's maximum context length is {} tokens.{} Please "
                                "reduce the length of the messages or completion.",
                                window, requested)},
        {"type", "invalid_request_error"},
        {"param", "messages"},
        {"code", "context_length_exceeded"}}}};
  return Reply::json(400, dump(error));
}

std::optional<Reply> refuse_over_window(const RecordedRequest& request, uint64_t window,
                                        double ratio, uint64_t extra, RefusalCount shown) {
  const TokenCount count = count_tokens(request, ratio, extra);
  // A request that fills the window exactly still fits: with a window of 100, 60 + 40 passes and
  // 61 + 40 is refused.
  if (count.total() <= window) return std::nullopt;
  return window_refusal(window, count, shown);
}

Reply Reply::sse() {
  Reply r;
  r.code_ = 200;
  r.content_type_ = "text/event-stream";
  r.chunked_ = true;
  return r;
}

Reply Reply::answer(std::string_view text) {
  Reply r = sse();
  r.text(text).finish("stop").usage(10, 5).done();
  return r;
}

Reply& Reply::header(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
  return *this;
}

Reply& Reply::delay(Millis d) {
  delay_ = d;
  return *this;
}

Reply& Reply::raw(std::string bytes) {
  parts_.push_back({Millis{0}, std::move(bytes), nullptr});
  return *this;
}

// The blank line after the payload is what ends a server-sent event. The payload must hold no
// newline of its own, which dump() ensures for the JSON events.
Reply& Reply::data(std::string_view payload) { return raw(fmt::format("data: {}\n\n", payload)); }

Reply& Reply::pause(Millis d) {
  // A pause is a part without bytes, so the chunks before it have already been written when the
  // wait begins.
  parts_.push_back({d, std::string(), nullptr});
  return *this;
}

Reply& Reply::wait_for(std::shared_ptr<Gate> gate) {
  parts_.push_back({Millis{0}, std::string(), std::move(gate)});
  return *this;
}

Reply& Reply::generate(std::function<std::optional<std::string>()> next) {
  parts_.push_back({Millis{0}, std::string(), nullptr, std::move(next)});
  return *this;
}

Reply& Reply::text(std::string_view content) {
  return data(chunk_with_choice({{"delta", {{"content", std::string(content)}}}}));
}

Reply& Reply::reasoning(std::string_view text) {
  return data(chunk_with_choice({{"delta", {{"reasoning_content", std::string(text)}}}}));
}

Reply& Reply::tool_call(int64_t index, std::string_view id, std::string_view name,
                        std::string_view arguments) {
  nlohmann::json call = {{"index", index}};
  // In the streaming format the first delta of a call carries its id and name, and later deltas
  // with the same index add only argument text. Leaving the empty fields out lets a test script
  // both kinds.
  if (!id.empty()) {
    call["id"] = std::string(id);
    call["type"] = "function";
  }
  nlohmann::json function = {{"arguments", std::string(arguments)}};
  if (!name.empty()) function["name"] = std::string(name);
  call["function"] = std::move(function);
  return data(chunk_with_choice({{"delta", {{"tool_calls", nlohmann::json::array({call})}}}}));
}

Reply& Reply::finish(std::string_view reason) {
  return data(chunk_with_choice(
      {{"delta", nlohmann::json::object()}, {"finish_reason", std::string(reason)}}));
}

Reply& Reply::usage(int64_t prompt, int64_t completion, std::optional<int64_t> cached) {
  nlohmann::json u = {{"prompt_tokens", prompt},
                      {"completion_tokens", completion},
                      {"total_tokens", prompt + completion}};
  if (cached) u["prompt_tokens_details"] = {{"cached_tokens", *cached}};
  // The usage chunk has an empty choices array, as in the streaming format, so it is built here
  // and not with chunk_with_choice.
  nlohmann::json chunk = {{"id", "chatcmpl-scripted"},
                          {"object", "chat.completion.chunk"},
                          {"choices", nlohmann::json::array()},
                          {"usage", std::move(u)}};
  return data(dump(chunk));
}

Reply& Reply::error_event(std::string_view message) {
  return data(dump({{"error", {{"message", std::string(message)}}}}));
}

Reply& Reply::done() { return raw("data: [DONE]\n\n"); }

Reply& Reply::cut() {
  // This only records how the body ends: parts appended afterwards are still sent first, and of
  // cut() and hang() the later call wins.
  ending_ = Ending::kCut;
  return *this;
}

Reply& Reply::hang() {
  ending_ = Ending::kHang;
  return *this;
}

// ---- RecordedRequest ----

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (text::ascii_iequals(k, name)) return v;
  }
  return std::nullopt;
}

nlohmann::json RecordedRequest::body_json() const {
  return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
}

// ---- ScriptedServer ----

struct ScriptedServer::Impl {
  // Kept out of the header so that the tests including it do not need httplib.h.
  httplib::Server server;
};

ScriptedServer::ScriptedServer() : impl_(std::make_unique<Impl>()) {
  auto& svr = impl_->server;
  // Many requests on one connection must stay on it, so that tests can see reuse.
  svr.set_keep_alive_max_count(1000);
  // An idle keep-alive connection holds its worker thread, and so stop(), for this long.
  svr.set_keep_alive_timeout(1);
  // Runs on httplib's worker threads, several at a time when clients connect in parallel, so the
  // members it shares with the test thread are touched only under mu_.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    rec.body = req.body;
    rec.remote_port = req.remote_port;
    rec.received_at = std::chrono::steady_clock::now();
    for (const auto& [k, v] : req.headers) {
      // httplib adds the peer and local addresses as pseudo headers.
      if (text::ascii_iequals(k, "REMOTE_ADDR") || text::ascii_iequals(k, "REMOTE_PORT") ||
          text::ascii_iequals(k, "LOCAL_ADDR") || text::ascii_iequals(k, "LOCAL_PORT")) {
        continue;
      }
      rec.headers.emplace_back(k, v);
    }
    size_t index = 0;
    {
      std::lock_guard lock(mu_);
      // Taken under the same lock as the push, so the index is the one request(i) uses and the one
      // named in the answer of an exhausted script.
      index = requests_.size();
      requests_.push_back(rec);
    }
    // Waiters are told before the reply is chosen or delayed, so wait_for_requests() can return
    // while this request is still being held.
    cv_.notify_all();

    Reply reply = next_reply(rec, index);
    // A stop during the delay ends the handler at once, which frees its worker thread for the
    // shutdown.
    if (reply.delay_.count() > 0 && !sleep_unless_stopping(reply.delay_)) {
      res.status = 500;
      return;
    }
    res.status = reply.code_;
    for (const auto& [k, v] : reply.headers_) res.set_header(k, v);

    // Only a body that is known whole and needs no waiting, generating or special ending goes out
    // in one piece. status(200, "ok") qualifies; the same reply with pause() or hang() added takes
    // the step function below.
    const bool plain =
        !reply.chunked_ && reply.ending_ == Reply::Ending::kComplete && reply.parts_.size() <= 1 &&
        (reply.parts_.empty() || (reply.parts_[0].pause.count() == 0 && !reply.parts_[0].gate &&
                                  !reply.parts_[0].generator));
    if (plain) {
      res.set_content(reply.parts_.empty() ? std::string() : reply.parts_[0].bytes,
                      reply.content_type_);
      return;
    }

    // httplib calls the provider after this handler has returned, so the reply and the position in
    // it must outlive the local variables. The position is shared because copies of the step
    // function have to advance the same counter.
    auto shared = std::make_shared<Reply>(std::move(reply));
    auto next = std::make_shared<size_t>(0);
    // Writes the next part; at the end finishes, cuts or holds the body as scripted.
    auto step = [this, shared, next](httplib::DataSink& sink) -> bool {
      if (*next < shared->parts_.size() && shared->parts_[*next].generator) {
        // A generated part stays the current one until its generator ends.
        std::optional<std::string> bytes = shared->parts_[*next].generator();
        if (!bytes) {
          ++*next;
          return true;
        }
        // A zero wait just reads the stop flag, so a generator that never ends cannot hold up
        // stop().
        if (!sleep_unless_stopping(Millis(0))) return false;
        // A zero-length chunk would mean the end of the body in chunked framing, so an empty
        // string writes nothing and the generator is asked again on the next call.
        return bytes->empty() || sink.write(bytes->data(), bytes->size());
      }
      if (*next < shared->parts_.size()) {
        // The position moves on before any waiting; a false return below makes httplib give up the
        // connection, so the part is not retried.
        const Reply::Part& part = shared->parts_[(*next)++];
        if (part.pause.count() > 0 && !sleep_unless_stopping(part.pause)) return false;
        if (part.gate) {
          // Marked before the wait, so that a test can block in wait_reached() and then open the
          // gate knowing the reply has got this far.
          part.gate->mark_reached();
          // The gate has its own lock, so look at the stop flag between short waits.
          while (!part.gate->wait_for(Millis(20))) {
            if (!sleep_unless_stopping(Millis(0))) return false;
          }
        }
        if (!part.bytes.empty() && !sink.write(part.bytes.data(), part.bytes.size())) {
          return false;
        }
        return true;
      }
      switch (shared->ending_) {
        case Reply::Ending::kComplete:
          sink.done();
          return true;
        case Reply::Ending::kCut:
          return false;
        case Reply::Ending::kHang:
          // The wait is in effect until stop(), which wakes it through cv_; returning false then
          // drops the connection with the body unfinished.
          sleep_unless_stopping(std::chrono::hours(24));
          return false;
      }
      return false;
    };
    if (shared->chunked_) {
      res.set_chunked_content_provider(
          shared->content_type_, [step](size_t, httplib::DataSink& sink) { return step(sink); });
    } else {
      // Content-Length framing; a cut or held body announces one byte more than it sends.
      size_t total = 0;
      for (const auto& p : shared->parts_) total += p.bytes.size();
      // With parts "abc" and "de" a cut reply announces 6 bytes and sends 5, so the client sees a
      // truncated body. Announcing 5 would make it look complete.
      if (shared->ending_ != Reply::Ending::kComplete) total += 1;
      res.set_content_provider(
          total, shared->content_type_,
          [step](size_t, size_t, httplib::DataSink& sink) { return step(sink); });
    }
  };
  svr.Post(".*", handler);
  svr.Get(".*", handler);
  svr.Put(".*", handler);
  svr.Delete(".*", handler);

  // Binding happens here and not on the server thread, so port() and the URLs are valid as soon as
  // the constructor returns.
  port_ = svr.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    ADD_FAILURE() << "scripted server: cannot bind 127.0.0.1";
    std::abort();
  }
  thread_ = std::thread([this] { impl_->server.listen_after_bind(); });
  // stop() only takes effect on a running server, so do not hand out one that
  // has not started yet.
  const auto deadline = std::chrono::steady_clock::now() + test_support::kWaitBound;
  while (!impl_->server.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(Millis(1));
  }
}

ScriptedServer::~ScriptedServer() { stop(); }

void ScriptedServer::stop() {
  {
    std::lock_guard lock(mu_);
    // A repeated call, such as the destructor's after an explicit stop(), finds the thread already
    // joined and has nothing to do.
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
  }
  // The flag is set and the waiters woken before the join: a handler holding a body open would
  // otherwise keep its worker busy, and the join waiting, for as long as its sleep lasts.
  cv_.notify_all();
  impl_->server.stop();
  if (thread_.joinable()) thread_.join();
}

bool ScriptedServer::sleep_unless_stopping(Millis d) const {
  std::unique_lock lock(mu_);
  // New requests notify this condition variable too; the predicate sends the wait back to sleep
  // for those, so only the stop flag cuts it short.
  return !cv_.wait_for(lock, d, [this] { return stopping_; });
}

Reply ScriptedServer::next_reply(const RecordedRequest& request, size_t index) {
  std::function<Reply(const RecordedRequest&)> fallback;
  {
    std::lock_guard lock(mu_);
    if (!script_.empty()) {
      Reply r = std::move(script_.front());
      script_.pop_front();
      return r;
    }
    // Copied out so that it runs without the lock: a fallback may then call requests() or reply()
    // on this server, which would deadlock otherwise. Parallel requests can run it at the same
    // time, so it has to guard its own state.
    fallback = fallback_;
  }
  if (fallback) return fallback(request);
  return Reply::status(500, fmt::format("scripted server: no reply left for request {}", index));
}

ScriptedServer& ScriptedServer::reply(Reply r) {
  // Replies may be added while the server is running; a request that has already found the script
  // empty does not wait for one.
  std::lock_guard lock(mu_);
  script_.push_back(std::move(r));
  return *this;
}

void ScriptedServer::set_fallback(std::function<Reply(const RecordedRequest&)> fallback) {
  std::lock_guard lock(mu_);
  fallback_ = std::move(fallback);
}

std::string ScriptedServer::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::string ScriptedServer::chat_url() const { return base_url() + "/chat/completions"; }

size_t ScriptedServer::request_count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

std::vector<RecordedRequest> ScriptedServer::requests() const {
  std::lock_guard lock(mu_);
  // Returns a copy, because the handler may grow the vector, and so move its elements, while the
  // test reads the result.
  return requests_;
}

RecordedRequest ScriptedServer::request(size_t i) const {
  std::lock_guard lock(mu_);
  if (i >= requests_.size()) {
    ADD_FAILURE() << "scripted server: no request " << i << " (have " << requests_.size() << ")";
    return RecordedRequest{};
  }
  return requests_[i];
}

bool ScriptedServer::wait_for_requests(size_t n, Millis timeout) const {
  std::unique_lock lock(mu_);
  // Counts all requests since the start, not those after this call, so it returns at once when n
  // have already arrived.
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

size_t ScriptedServer::pending_replies() const {
  std::lock_guard lock(mu_);
  return script_.size();
}

}  // namespace vesk::testing
