// Decoding the chat-completions streaming format (server-sent events) into
// stream events, and the reader task that feeds a response's bounded channel.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/channel.h"
#include "core/async/oneshot.h"
#include "core/async/thread_cache.h"
#include "core/base/error.h"
#include "core/base/redact.h"
#include "core/cancel.h"
#include "core/llm/stream_event.h"
#include "core/llm/tool_calls.h"

namespace vesk::sse {

// The byte bounds of one response, from its output-token limit: what its tool calls may
// hold together (arguments, names, ids), and what its answer text and reasoning may.
struct ResponseBounds {
  size_t tool_calls = llm::kMinToolArgumentsBytes;
  size_t text = llm::kMinResponseTextBytes;
};
ResponseBounds response_bounds(int64_t max_tokens);

// The longest finish reason kept; the known ones are a few bytes long.
inline constexpr size_t kMaxFinishReasonBytes = 256;

// The decoder state of one response. Counts are as the provider sent them.
struct SseDecoder {
  std::optional<int64_t> prompt_tokens;  // absent until a usage object carries it
  int64_t input_tokens = 0;              // uncached: prompt less cache read and creation
  int64_t output_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_creation_tokens = 0;
  bool usage_seen = false;
  std::string finish_reason;  // the last non-empty one
  llm::ToolCallAccumulators tool_calls;
  std::optional<llm::StreamEvent::Usage> pending_usage;  // set when the response ends
  std::optional<std::string> pending_finish;             // set when the response ends
  bool text_started = false;
  bool done_seen = false;
  // The response's bounds, the bytes its tool calls hold so far (arguments, names, ids
  // and the overhead of each call) and the answer-text and reasoning bytes it carried.
  ResponseBounds bounds;
  size_t tool_call_bytes = 0;
  size_t text_bytes = 0;
  // The secrets masked in an error message before it is cut: a key the cut parts would
  // not be recognised after it.
  base::SecretMask secrets;
  // The call that tool-call deltas without an "index" currently extend.
  std::optional<int64_t> unindexed_call;

  // The JSON reader of the data lines, reused from line to line.
  struct LineParser;
  std::unique_ptr<LineParser> line_parser;

  SseDecoder();
  SseDecoder(SseDecoder&&) noexcept;
  SseDecoder& operator=(SseDecoder&&) noexcept;
  ~SseDecoder();
};

// Decodes one line (already trimmed) of the body, passing its events to `sink`.
// Returns true for the "[DONE]" line, false for any other line (including lines
// that are no "data:" field, which are ignored), or an error: the JSON reader's
// message for a data line that is not JSON, or the sink's / the flush's error.
Result<bool> parse_sse_line(SseDecoder& decoder, std::string_view line, const llm::EventSink& sink);

// The "[DONE]" step: flushes the tool calls, then notes the usage (or passes
// UsageMissing) and the finish reason as pending for the end of the stream.
Status finish_sse_done(SseDecoder& decoder, const llm::EventSink& sink);

// Whether a decoding error ends the stream at once: broken tool-call input, and tool
// calls, text or reasoning past the response's bounds, told apart by the start of their
// messages (those the decoder and llm::flush_tool_calls write). Other decoding errors (a
// line that is not JSON) are tolerated up to five times.
bool error_ends_stream(const Error& error);

// The longest line the reader keeps whole; a longer one fails the stream rather
// than growing the buffer without end.
inline constexpr size_t kMaxSseLineBytes = size_t{64} << 20;

// The synchronous heart of the reader task: splits body bytes into lines, decodes
// them and hands the resulting items on in order. Linear in the body size; a line
// split across chunks (even inside a UTF-8 character) is decoded once it is whole.
class SseStreamReader {
 public:
  // Hands one item on, waiting for room; returns false when it could not
  // (cancelled, or the receiver is gone), after which nothing more is handed on.
  using Deliver = std::function<bool(llm::StreamItem)>;

  // Tool calls that together grow past `bounds.tool_calls` bytes fail the stream with
  // "tool call arguments exceed the {limit} byte limit" (or "tool calls exceed the
  // {limit} byte limit" for their names, ids and number) and are dropped whole; answer
  // text and reasoning that together grow past `bounds.text` bytes fail it with
  // "response text exceeds the {limit} byte limit", the piece that crossed it unsent.
  // An in-stream error message is kept cut, `secrets` masked in it first.
  explicit SseStreamReader(Deliver deliver, ResponseBounds bounds = {},
                           base::SecretMask secrets = {});

  // Every failure it hands on carries a kind: llm::kRefusedAnswer for an answer refused
  // whole or at its bound (a call that does not parse, text, reasoning, calls or a line
  // past its bound), IO for a stream that broke or ended without its finish reason
  // (a reset, a body cut off, a clean close too early), Other for a stream past its
  // tolerance of lines that do not decode.
  //
  // Feeds the next body chunk. Returns false once reading has stopped ("[DONE]",
  // a failure, or a refused delivery); later calls then do nothing. A line that
  // grows past kMaxSseLineBytes without its line feed fails the stream with
  // "SSE line exceeds the 67108864 byte limit".
  bool feed(std::string_view chunk);
  // A read error of the body: tolerated five times, the sixth ends the stream with
  // the failure "stream: {message}". Returns false once reading has stopped.
  bool read_error(const Error& error);
  // The body ended: decodes a last line without a line feed. Call `finish` next.
  void end_of_body();
  // Reading was cancelled: nothing more is decoded or handed on by `finish`.
  void cancelled();
  // Ends the response: after a body that ended with a finish reason but without
  // "[DONE]" flushes the tool calls and usage; after one with neither, fails with
  // "stream ended before finish_reason"; then hands on the pending Usage and
  // Finish. Does nothing more after a failure, cancellation or refused delivery.
  void finish();

  // The decoder state (for tests and diagnostics).
  const SseDecoder& decoder() const { return decoder_; }

 private:
  enum class Stop { kReading, kEndOfBody, kDone, kFailed, kClosed, kCancelled };

  void process_line(std::string_view raw);
  bool deliver_pending();
  void fail_with(Error error, ErrorKind kind);

  Deliver deliver_;
  SseDecoder decoder_;
  llm::EventSink push_;  // appends to pending_events_
  std::vector<llm::StreamEvent> pending_events_;
  std::string buffer_;
  size_t scanned_ = 0;  // no line feed in buffer_[0, scanned_)
  int errors_ = 0;
  std::optional<std::string> last_read_error_;  // the body's last read failure
  Stop stop_ = Stop::kReading;
};

// The response body as the transport delivers it.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The next chunk of bytes (any size, cut anywhere); nullopt at the end of the
  // body; an error for a read failure, after which reading may go on. Must return
  // promptly (with any result) once `cancel` is cancelled.
  virtual Result<std::optional<std::string>> next_chunk(const CancelToken& cancel) = 0;
};

// A body fed by another thread through a channel of chunks (for instance a
// transport's write callback): an error item is a read error, the closing of the
// channel (all senders gone) the end of the body.
class ChannelBodySource final : public BodySource {
 public:
  explicit ChannelBodySource(async::Receiver<Result<std::string>> chunks)
      : chunks_(std::move(chunks)) {}
  Result<std::optional<std::string>> next_chunk(const CancelToken& cancel) override;

 private:
  async::Receiver<Result<std::string>> chunks_;
};

// Capacity of a response's event channel.
inline constexpr size_t kStreamChannelCapacity = 1024;

// Sends one item, watching `cancel` first and while waiting for room. False when
// cancelled or when the receiver is gone.
bool send_stream_event(const async::Sender<llm::StreamItem>& tx, const CancelToken& cancel,
                       llm::StreamItem item);

// The reader task body: reads `body` until "[DONE]", its end, a failure or
// cancellation, and sends every item in order on `tx` (waiting while the channel
// is full, so a slow consumer holds the body back). On cancellation while reading
// it puts Finish("interrupted") on the channel if there is room and ends. Returns
// when the response is over; never throws: an exception of the body or the
// decoder becomes the failure "stream reader failed: {what}".
void run_sse_stream_task(BodySource& body, const async::Sender<llm::StreamItem>& tx,
                         const CancelToken& cancel, ResponseBounds bounds = {},
                         base::SecretMask secrets = {});

// A response stream read by a reader thread of its own. Destroying it cancels `cancel`
// (stopping the reader), closes the channel and waits for the reader to end.
class SseStream {
 public:
  // Starts the reader over `body` on a thread of `threads` (a thread started for it
  // when null). `cancel` should be the request's own child token: it is cancelled when
  // the stream is released.
  SseStream(std::unique_ptr<BodySource> body, CancelToken cancel,
            size_t capacity = kStreamChannelCapacity,
            std::shared_ptr<async::ThreadCache> threads = nullptr, ResponseBounds bounds = {},
            base::SecretMask secrets = {});
  SseStream(SseStream&&) = delete;
  ~SseStream();

  // The next item: nullopt once the stream is over (the reader has ended and
  // everything sent has been received).
  std::optional<llm::StreamItem> recv() const { return items_.recv(); }
  // The same, ending early with `cancelled` or `timeout`.
  async::RecvResult<llm::StreamItem> recv(const CancelToken& cancel) const {
    return items_.recv(cancel);
  }
  async::RecvResult<llm::StreamItem> recv_for(std::chrono::nanoseconds timeout) const {
    return items_.recv_for(timeout);
  }
  const CancelToken& cancel_token() const { return cancel_; }

 private:
  SseStream(std::unique_ptr<BodySource> body, CancelToken cancel,
            async::ChannelPair<llm::StreamItem> channel,
            std::shared_ptr<async::ThreadCache> threads, ResponseBounds bounds,
            base::SecretMask secrets);

  CancelToken cancel_;
  async::Receiver<llm::StreamItem> items_;
  std::shared_ptr<async::ThreadCache> threads_;
  async::OneshotReceiver<std::monostate> reader_done_;  // the reader has ended
};

}  // namespace vesk::sse
