#include "core/sse/openai.h"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>

#include "core/base/redact.h"
#include "core/base/simdjson_read.h"
#include "core/base/text.h"
#include "core/llm/send.h"

namespace vesk::sse {

using llm::StreamEvent;
namespace dom = simdjson::dom;

// Data lines are decoded with simdjson's DOM reader: the lines are small and many,
// and building nlohmann values for each one costs several times more.
struct SseDecoder::LineParser {
  dom::parser parser;
};

SseDecoder::SseDecoder() = default;
SseDecoder::SseDecoder(SseDecoder&&) noexcept = default;
SseDecoder& SseDecoder::operator=(SseDecoder&&) noexcept = default;
SseDecoder::~SseDecoder() = default;

namespace {

constexpr int kToleratedErrors = 5;

std::optional<dom::element> find_key(dom::object object, std::string_view key) {
  dom::element value;
  if (object.at_key(key).get(value) != simdjson::SUCCESS) return std::nullopt;
  return value;
}

std::optional<dom::object> as_object(const std::optional<dom::element>& e) {
  dom::object o;
  if (!e || e->get_object().get(o) != simdjson::SUCCESS) return std::nullopt;
  return o;
}

std::optional<std::string_view> string_at(dom::object object, std::string_view key) {
  std::string_view s;
  auto e = find_key(object, key);
  if (!e || e->get_string().get(s) != simdjson::SUCCESS) return std::nullopt;
  return s;
}

// An integer that fits a signed 64-bit count; nothing for any other value.
std::optional<int64_t> as_count(dom::element v) {
  switch (v.type()) {
    case dom::element_type::INT64:
      return base::read_checked<int64_t>(v);
    case dom::element_type::UINT64: {
      const uint64_t u = base::read_checked<uint64_t>(v);
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      return static_cast<int64_t>(u);
    }
    default:
      return std::nullopt;
  }
}

void take_count(int64_t& slot, const std::optional<dom::element>& v) {
  if (!v) return;
  if (auto n = as_count(*v)) slot = *n;
}

int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) {
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

void decode_usage(SseDecoder& d, dom::object u) {
  static constexpr std::string_view kUsageKeys[] = {
      "prompt_tokens",         "completion_tokens",           "cached_tokens",
      "prompt_tokens_details", "cache_creation_input_tokens", "prompt_cache_hit_tokens"};
  for (auto key : kUsageKeys) {
    if (find_key(u, key)) {
      d.usage_seen = true;
      break;
    }
  }
  take_count(d.output_tokens, find_key(u, "completion_tokens"));

  const std::optional<dom::object> details = as_object(find_key(u, "prompt_tokens_details"));

  // The first key present decides, even when its value is unusable.
  if (auto v = find_key(u, "cached_tokens")) {
    take_count(d.cache_read_tokens, v);
  } else if (auto v2 = details ? find_key(*details, "cached_tokens") : std::nullopt) {
    take_count(d.cache_read_tokens, v2);
  } else {
    take_count(d.cache_read_tokens, find_key(u, "prompt_cache_hit_tokens"));
  }

  if (auto v = find_key(u, "cache_creation_input_tokens")) {
    take_count(d.cache_creation_tokens, v);
  } else if (details) {
    take_count(d.cache_creation_tokens, find_key(*details, "cache_creation"));
  }

  if (auto v = find_key(u, "prompt_tokens")) {
    if (auto n = as_count(*v)) d.prompt_tokens = *n;
  }
}

// `s` without any occurrence of `what`, in one pass.
std::string without(std::string_view s, std::string_view what) {
  std::string out;
  out.reserve(s.size());
  for (;;) {
    const size_t found = s.find(what);
    out.append(s.substr(0, found));
    if (found == std::string_view::npos) return out;
    s.remove_prefix(found + what.size());
  }
}

// Where a tool-call delta without "index" goes. Some servers send every call whole
// that way, so an id other than the current call's starts a new call; a delta
// without an id continues the current one.
int64_t unindexed_call_index(SseDecoder& d, std::optional<std::string_view> id) {
  if (d.unindexed_call) {
    const auto current = d.tool_calls.find(*d.unindexed_call);
    if (current == d.tool_calls.end()) return *d.unindexed_call;
    const bool same_call =
        !id || id->empty() || current->second.id.empty() || current->second.id == *id;
    if (same_call) return *d.unindexed_call;
  }
  d.unindexed_call = d.tool_calls.empty() ? 0 : d.tool_calls.rbegin()->first + 1;
  return *d.unindexed_call;
}

// Extends a call's arguments within the decoder's bound, which the response's calls
// share. A call over it drops every call of the response, so that nothing of it is kept
// or passed on.
Status append_arguments(SseDecoder& d, llm::ToolCallAccumulator& call, std::string_view piece) {
  Status appended =
      llm::append_tool_arguments(call, piece, d.bounds.tool_calls, d.tool_call_bytes);
  if (!appended) d.tool_calls.clear();
  return appended;
}

// Sets a call's name or id within the same bound.
Status set_call_text(SseDecoder& d, std::string& field, std::string_view value) {
  Status set = llm::set_tool_call_text(field, value, d.bounds.tool_calls, d.tool_call_bytes);
  if (!set) d.tool_calls.clear();
  return set;
}

// The accumulator of call `index`; a new one counts its overhead against the bound.
Result<llm::ToolCallAccumulator*> call_at(SseDecoder& d, int64_t index) {
  auto found = d.tool_calls.find(index);
  if (found != d.tool_calls.end()) return &found->second;
  const size_t limit = d.bounds.tool_calls;
  if (llm::kToolCallOverheadBytes > limit || d.tool_call_bytes > limit - llm::kToolCallOverheadBytes) {
    d.tool_calls.clear();
    return fail(fmt::format("tool calls exceed the {} byte limit", limit));
  }
  d.tool_call_bytes += llm::kToolCallOverheadBytes;
  return &d.tool_calls[index];
}

// Counts a piece of answer text or reasoning of `piece` bytes against the response's
// bound.
Status count_text(SseDecoder& d, size_t piece) {
  const size_t limit = d.bounds.text;
  if (piece > limit || d.text_bytes > limit - piece) {
    return fail(fmt::format("response text exceeds the {} byte limit", limit));
  }
  d.text_bytes += piece;
  return {};
}

// The longest error code that is read: the known ones are a few bytes long.
constexpr size_t kMaxErrorCodeBytes = 256;

// An in-stream error message as it is kept: `secrets` masked, then at most
// llm::kErrorBodyShown bytes, cut at a character boundary, with its whole size said, as
// for an error response's body. Only the bytes that the cut may keep are masked: up to
// a key's length past the limit, less an end that may begin a key.
// The message, and the part of it the cut keeps, end where they are shown, as does each
// string of a JSON text the message holds (a proxy's copy of a server's error): a key's
// start at such an end (a server quoting the key cut off, or the cut parting it) is
// masked too.
std::string error_message_text(std::string_view message, const base::SecretMask& secrets) {
  if (message.size() <= llm::kErrorBodyShown) return secrets.mask_ended_json(message);
  std::string_view head = message.substr(0, llm::kErrorBodyShown + secrets.longest());
  if (head.size() < message.size()) head = head.substr(0, secrets.settled_prefix(head));
  return fmt::format(
      "{}... ({} bytes in all)",
      secrets.mask_ended_json(text::prefix_bytes(secrets.mask(head), llm::kErrorBodyShown)),
      message.size());
}

// Passes the gathered tool calls to `sink`. Their names and ids are texts the model ends,
// recorded, shown and sent again as they come: each is masked as an answer is, a key's
// start at its end too (their arguments are masked where the calls are read).
Status flush_calls(SseDecoder& d, const llm::EventSink& sink) {
  if (!d.secrets.empty()) {
    for (auto& [index, acc] : d.tool_calls) {
      acc.name = d.secrets.mask_ended(acc.name);
      acc.id = d.secrets.mask_ended(acc.id);
    }
  }
  return llm::flush_tool_calls(d.tool_calls, sink);
}

Status decode_delta(SseDecoder& d, dom::object delta, const llm::EventSink& sink) {
  if (auto content = string_at(delta, "content")) {
    if (!d.text_started) {
      const size_t start = content->find_first_not_of("\r\n");
      if (start != std::string_view::npos) {
        d.text_started = true;
        if (auto s = count_text(d, content->size() - start); !s) return s;
        if (auto s = sink(StreamEvent{StreamEvent::TextDelta{std::string(content->substr(start))}});
            !s) {
          return s;
        }
      }
    } else if (!content->empty()) {
      if (auto s = count_text(d, content->size()); !s) return s;
      if (auto s = sink(StreamEvent{StreamEvent::TextDelta{std::string(*content)}}); !s) return s;
    }
  }

  // Servers name the reasoning field either way; some send both, some send the
  // unused one as null, so the first one holding text is taken.
  auto reasoning = string_at(delta, "reasoning_content");
  if (!reasoning) reasoning = string_at(delta, "reasoning");
  if (reasoning && !reasoning->empty()) {
    if (auto s = count_text(d, reasoning->size()); !s) return s;
    std::string piece = without(without(*reasoning, "<think>"), "</think>");
    if (!text::trim(piece).empty()) {
      if (auto s = sink(StreamEvent{StreamEvent::ReasoningDelta{std::move(piece)}}); !s) return s;
    }
  }

  dom::array calls;
  if (auto c = find_key(delta, "tool_calls"); c && c->get_array().get(calls) == simdjson::SUCCESS) {
    for (dom::element e : calls) {
      dom::object call;
      const bool is_object = e.get_object().get(call) == simdjson::SUCCESS;
      std::optional<int64_t> index;
      if (is_object) {
        if (auto i = find_key(call, "index")) index = as_count(*i).value_or(0);
      }
      if (!index) index = unindexed_call_index(d, is_object ? string_at(call, "id") : std::nullopt);
      auto at = call_at(d, *index);
      if (!at) return fail(std::move(at.error()));
      llm::ToolCallAccumulator& acc = **at;
      if (!is_object) continue;
      if (auto id = string_at(call, "id")) {
        if (auto s = set_call_text(d, acc.id, *id); !s) return s;
      }
      if (auto f = as_object(find_key(call, "function"))) {
        if (auto name = string_at(*f, "name")) {
          if (auto s = set_call_text(d, acc.name, *name); !s) return s;
        }
        if (auto args = string_at(*f, "arguments")) {
          if (auto s = append_arguments(d, acc, *args); !s) return s;
        }
      }
    }
  }

  if (auto legacy = find_key(delta, "function_call")) {
    auto at = call_at(d, 0);
    if (!at) return fail(std::move(at.error()));
    llm::ToolCallAccumulator& acc = **at;
    if (acc.id.empty()) {
      if (auto s = set_call_text(d, acc.id, "legacy_function_call"); !s) return s;
    }
    if (auto f = as_object(legacy)) {
      if (auto name = string_at(*f, "name")) {
        if (auto s = set_call_text(d, acc.name, *name); !s) return s;
      }
      if (auto args = string_at(*f, "arguments")) {
        if (auto s = append_arguments(d, acc, *args); !s) return s;
      }
    }
  }
  return {};
}

}  // namespace

Status finish_sse_done(SseDecoder& d, const llm::EventSink& sink) {
  if (auto s = flush_calls(d, sink); !s) return s;
  if (d.usage_seen) {
    d.pending_usage = StreamEvent::Usage{d.input_tokens, d.output_tokens, d.cache_read_tokens,
                                         d.cache_creation_tokens};
  } else if (auto s = sink(StreamEvent{StreamEvent::UsageMissing{}}); !s) {
    return s;
  }
  d.pending_finish = d.finish_reason;
  return {};
}

Result<bool> parse_sse_line(SseDecoder& d, std::string_view line, const llm::EventSink& sink) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.size() < 5 || !line.starts_with("data:")) return false;
  line.remove_prefix(5);
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  if (line == "[DONE]") {
    d.done_seen = true;
    if (auto s = finish_sse_done(d, sink); !s) return fail(std::move(s.error()));
    return true;
  }

  if (!d.line_parser) d.line_parser = std::make_unique<SseDecoder::LineParser>();
  dom::element root;
  if (auto err = d.line_parser->parser.parse(line.data(), line.size()).get(root)) {
    return fail(simdjson::error_message(err));
  }
  dom::object value;
  if (root.get_object().get(value) != simdjson::SUCCESS) return false;

  if (auto err = as_object(find_key(value, "error"))) {
    const auto message = string_at(*err, "message");
    // A server may say that the request is too long in the error's code alone
    // ("context_length_exceeded" beside a message that does not): the code goes with the
    // message then, so that the refusal is known for one, which compacting may mend.
    const auto code = string_at(*err, "code");
    const bool overflow_code = code && code->size() <= kMaxErrorCodeBytes &&
                               llm::is_context_overflow_error(*code) &&
                               !(message && llm::is_context_overflow_error(*message));
    if (message || overflow_code) {
      std::string text = message ? error_message_text(*message, d.secrets) : std::string();
      if (overflow_code) {
        const std::string shown = d.secrets.mask_ended(*code);
        text = text.empty() ? shown : text + " (" + shown + ")";
      }
      if (auto s = sink(StreamEvent{StreamEvent::Error{std::move(text)}}); !s) {
        return fail(std::move(s.error()));
      }
      return false;
    }
  }

  if (auto usage = as_object(find_key(value, "usage"))) decode_usage(d, *usage);
  if (d.prompt_tokens) {
    const int64_t rest = saturating_sub(saturating_sub(*d.prompt_tokens, d.cache_read_tokens),
                                        d.cache_creation_tokens);
    d.input_tokens = rest < 0 ? 0 : rest;
  }

  dom::array choices;
  auto c = find_key(value, "choices");
  if (!c || c->get_array().get(choices) != simdjson::SUCCESS || choices.size() == 0) return false;
  dom::object choice;
  if ((*choices.begin()).get_object().get(choice) != simdjson::SUCCESS) return false;
  const auto finish = string_at(choice, "finish_reason");
  if (finish && !finish->empty() && *finish != "null") {
    // A text the model ends, logged and shown: masked as an answer is.
    d.finish_reason = d.secrets.mask_ended(text::prefix_bytes(*finish, kMaxFinishReasonBytes));
  }
  if (auto delta = as_object(find_key(choice, "delta"))) {
    if (auto s = decode_delta(d, *delta, sink); !s) return fail(std::move(s.error()));
  }
  if (finish && (*finish == "tool_calls" || *finish == "function_call")) {
    d.unindexed_call.reset();
    if (auto s = flush_calls(d, sink); !s) {
      return fail(std::move(s.error()));
    }
  }
  return false;
}

bool error_ends_stream(const Error& error) {
  const std::string& m = error.message();
  return m.find("parse tool call") != std::string::npos ||
         m.starts_with("tool call arguments exceed the ") ||
         m.starts_with("tool calls exceed the ") || m.starts_with("response text exceeds the ") ||
         m.find("parse tool input") != std::string::npos ||
         m.find("tool input must be object") != std::string::npos;
}

// ---------------------------------------------------------------------------

ResponseBounds response_bounds(int64_t max_tokens) {
  return ResponseBounds{.tool_calls = llm::max_tool_arguments_bytes(max_tokens),
                        .text = llm::max_response_text_bytes(max_tokens)};
}

SseStreamReader::SseStreamReader(Deliver deliver, ResponseBounds bounds, base::SecretMask secrets)
    : deliver_(std::move(deliver)) {
  decoder_.bounds = bounds;
  decoder_.secrets = std::move(secrets);
  push_ = [this](StreamEvent e) -> Status {
    pending_events_.push_back(std::move(e));
    return {};
  };
}

bool SseStreamReader::deliver_pending() {
  for (auto& e : pending_events_) {
    if (stop_ == Stop::kClosed || stop_ == Stop::kCancelled) break;
    if (!deliver_(llm::StreamItem(std::move(e)))) stop_ = Stop::kClosed;
  }
  pending_events_.clear();
  return stop_ != Stop::kClosed && stop_ != Stop::kCancelled;
}

void SseStreamReader::fail_with(Error error, ErrorKind kind) {
  stop_ = Stop::kFailed;
  if (error.kind() != kind) error = Error(kind, error.full());
  if (!deliver_(llm::StreamItem(std::unexpected(std::move(error))))) stop_ = Stop::kClosed;
}

void SseStreamReader::process_line(std::string_view raw) {
  std::string owned;
  std::string_view line = raw;
  if (!text::is_valid_utf8(raw)) {
    owned = text::lossy_utf8(raw);
    line = owned;
  }
  line = text::trim(line);
  if (line.empty()) return;
  auto result = parse_sse_line(decoder_, line, push_);
  if (!deliver_pending()) return;
  if (!result) {
    if (error_ends_stream(result.error())) {
      fail_with(std::move(result.error()), llm::kRefusedAnswer);
    } else if (++errors_ > kToleratedErrors) {
      fail_with(std::move(result.error()), ErrorKind::Other);
    }
    return;
  }
  if (*result) stop_ = Stop::kDone;
}

bool SseStreamReader::feed(std::string_view chunk) {
  if (stop_ != Stop::kReading) return false;
  buffer_.append(chunk);
  size_t head = 0;
  while (stop_ == Stop::kReading) {
    const void* nl = std::memchr(buffer_.data() + scanned_, '\n', buffer_.size() - scanned_);
    if (!nl) break;
    const size_t end = static_cast<const char*>(nl) - buffer_.data() + 1;
    process_line(std::string_view(buffer_).substr(head, end - head));
    head = end;
    scanned_ = end;
  }
  // Only complete lines leave the buffer, so the bytes moved here belong to one
  // unfinished line; the copy stays proportional to the body.
  buffer_.erase(0, head);
  scanned_ = buffer_.size();
  if (stop_ == Stop::kReading && buffer_.size() > kMaxSseLineBytes) {
    buffer_ = std::string();
    scanned_ = 0;
    fail_with(Error(fmt::format("SSE line exceeds the {} byte limit", kMaxSseLineBytes)),
              llm::kRefusedAnswer);
  }
  return stop_ == Stop::kReading;
}

bool SseStreamReader::read_error(const Error& error) {
  if (stop_ != Stop::kReading) return false;
  last_read_error_ = error.message();
  if (++errors_ > kToleratedErrors) {
    fail_with(Error(fmt::format("stream: {}", error.message())), ErrorKind::IO);
  }
  return stop_ == Stop::kReading;
}

void SseStreamReader::end_of_body() {
  if (stop_ != Stop::kReading) return;
  if (!buffer_.empty()) {
    std::string last = std::move(buffer_);
    buffer_.clear();
    scanned_ = 0;
    process_line(last);
  }
  if (stop_ == Stop::kReading) stop_ = Stop::kEndOfBody;
}

void SseStreamReader::cancelled() {
  if (stop_ == Stop::kReading || stop_ == Stop::kEndOfBody) stop_ = Stop::kCancelled;
  pending_events_.clear();
}

void SseStreamReader::finish() {
  if (stop_ == Stop::kReading) stop_ = Stop::kEndOfBody;
  if (stop_ == Stop::kEndOfBody && !decoder_.pending_finish) {
    if (decoder_.finish_reason.empty()) {
      // The connection broke (a reset, a body cut off) or closed cleanly too early.
      fail_with(Error(ErrorKind::IO,
                      last_read_error_
                          ? fmt::format("stream broke before finish_reason: {}", *last_read_error_)
                          : std::string("stream ended before finish_reason")),
                ErrorKind::IO);
      return;
    }
    if (auto s = finish_sse_done(decoder_, push_); !s) {
      pending_events_.clear();
      fail_with(std::move(s.error()), llm::kRefusedAnswer);
      return;
    }
  }
  if (stop_ != Stop::kEndOfBody && stop_ != Stop::kDone) return;
  if (decoder_.pending_usage) {
    pending_events_.push_back(StreamEvent{*decoder_.pending_usage});
    decoder_.pending_usage.reset();
  }
  if (decoder_.pending_finish) {
    pending_events_.push_back(StreamEvent{StreamEvent::Finish{*decoder_.pending_finish}});
    decoder_.pending_finish.reset();
  }
  deliver_pending();
}

// ---------------------------------------------------------------------------

Result<std::optional<std::string>> ChannelBodySource::next_chunk(const CancelToken& cancel) {
  auto r = chunks_.recv(cancel);
  if (r) {
    if (!*r) return fail(std::move(r->error()));
    return std::optional<std::string>(std::move(**r));
  }
  if (r.error() == async::RecvError::closed) return std::optional<std::string>();
  return fail(ErrorKind::Cancelled, "body read cancelled");
}

bool send_stream_event(const async::Sender<llm::StreamItem>& tx, const CancelToken& cancel,
                       llm::StreamItem item) {
  if (cancel.is_cancelled()) return false;
  return tx.send(std::move(item), cancel);
}

namespace {

void read_sse_stream(BodySource& body, const async::Sender<llm::StreamItem>& tx,
                     const CancelToken& cancel, ResponseBounds bounds, base::SecretMask secrets) {
  SseStreamReader reader(
      [&](llm::StreamItem item) { return send_stream_event(tx, cancel, std::move(item)); }, bounds,
      std::move(secrets));
  auto interrupted = [&] {
    reader.cancelled();
    llm::StreamItem finish(StreamEvent{StreamEvent::Finish{"interrupted"}});
    (void)tx.try_send(std::move(finish));
  };
  for (;;) {
    if (cancel.is_cancelled()) return interrupted();
    auto chunk = body.next_chunk(cancel);
    // A cancel seen together with a chunk wins: the chunk is not decoded.
    if (cancel.is_cancelled()) return interrupted();
    if (!chunk) {
      if (!reader.read_error(chunk.error())) break;
      continue;
    }
    if (!*chunk) {
      reader.end_of_body();
      break;
    }
    if (!reader.feed(**chunk)) break;
  }
  reader.finish();
}

}  // namespace

void run_sse_stream_task(BodySource& body, const async::Sender<llm::StreamItem>& tx,
                         const CancelToken& cancel, ResponseBounds bounds,
                         base::SecretMask secrets) {
  // The reader thread's boundary: an exception escaping it would terminate the
  // whole agent, so it becomes the stream's failure instead.
  std::string what;
  try {
    read_sse_stream(body, tx, cancel, bounds, std::move(secrets));
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  (void)send_stream_event(tx, cancel,
                          llm::StreamItem(fail(fmt::format("stream reader failed: {}", what))));
}

SseStream::SseStream(std::unique_ptr<BodySource> body, CancelToken cancel, size_t capacity,
                     std::shared_ptr<async::ThreadCache> threads, ResponseBounds bounds,
                     base::SecretMask secrets)
    : SseStream(std::move(body), std::move(cancel), async::make_channel<llm::StreamItem>(capacity),
                threads ? std::move(threads) : std::make_shared<async::ThreadCache>(0), bounds,
                std::move(secrets)) {}

SseStream::SseStream(std::unique_ptr<BodySource> body, CancelToken cancel,
                     async::ChannelPair<llm::StreamItem> channel,
                     std::shared_ptr<async::ThreadCache> threads, ResponseBounds bounds,
                     base::SecretMask secrets)
    : cancel_(std::move(cancel)),
      items_(std::move(channel.receiver)),
      threads_(std::move(threads)),
      reader_done_(threads_->run([tx = std::move(channel.sender), body = std::move(body),
                                  token = cancel_, bounds, secrets = std::move(secrets)]() mutable {
        run_sse_stream_task(*body, tx, token, bounds, std::move(secrets));
      })) {}

SseStream::~SseStream() {
  cancel_.cancel();
  items_.close();
  (void)reader_done_.recv();
}

}  // namespace vesk::sse
