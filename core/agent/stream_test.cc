#include "core/agent/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/async/channel.h"
#include "core/base/redact.h"
#include "core/session/event_log.h"
#include "core/sse/openai.h"
#include "core/ui/sink.h"
#include "tests/support/recording_console.h"

namespace vesk::agent {
namespace {

using llm::StreamEvent;
using llm::StreamItem;

TEST(ContextOverflow, PhrasesAfterAsciiLowering) {
  EXPECT_TRUE(is_context_overflow_error("This model's Maximum Context Length is 8192"));
  EXPECT_TRUE(is_context_overflow_error("HTTP 400: prompt is too long: 300000 tokens"));
  EXPECT_TRUE(is_context_overflow_error("error: context_length_exceeded"));
  EXPECT_TRUE(is_context_overflow_error("HTTP 413: <html>Request Entity Too Large</html>"));
  EXPECT_FALSE(is_context_overflow_error("HTTP 4130: odd"));
  EXPECT_FALSE(is_context_overflow_error("rate limited"));
  // Only A-Z are lowered: a non-ASCII capital stays as it is.
  EXPECT_FALSE(is_context_overflow_error("too many tokÉns"));
}

// A stream the test feeds item by item.
class FedStream : public ResponseStream {
 public:
  explicit FedStream(async::Receiver<StreamItem> rx) : rx_(std::move(rx)) {}
  async::RecvResult<StreamItem> next_for(std::chrono::nanoseconds timeout) override {
    return rx_.recv_for(timeout);
  }

 private:
  async::Receiver<StreamItem> rx_;
};

// What a failed answer showed, as "text|thinking id...", empty when it carries nothing.
std::string shown_part(const RequestError& error) {
  std::string shown;
  if (const std::optional<ModelResponse>& s = error.shown) {
    shown = s->text + "|" + s->thinking;
    for (const llm::ToolCall& t : s->tool_calls) shown += " " + t.id;
  }
  return shown;
}

// A fed stream that raises the interrupt as it is first read: the cancellation comes
// once the request is established, as a Ctrl+C during the answer does.
class InterruptingStream : public FedStream {
 public:
  InterruptingStream(async::Receiver<StreamItem> rx, std::atomic<bool>& interrupt)
      : FedStream(std::move(rx)), interrupt_(interrupt) {}
  async::RecvResult<StreamItem> next_for(std::chrono::nanoseconds timeout) override {
    interrupt_.store(true);
    return FedStream::next_for(timeout);
  }

 private:
  std::atomic<bool>& interrupt_;
};

// The real reader's stream as the watchdog reads it.
class ReaderStream : public ResponseStream {
 public:
  explicit ReaderStream(std::unique_ptr<sse::SseStream> stream) : stream_(std::move(stream)) {}
  async::RecvResult<StreamItem> next_for(std::chrono::nanoseconds timeout) override {
    return stream_->recv_for(timeout);
  }

 private:
  std::unique_ptr<sse::SseStream> stream_;
};

struct Recorder : ui::UiSink {
  void on_text(std::string_view d) override { calls.push_back("text " + std::string(d)); }
  void on_thinking(std::string_view d) override { calls.push_back("thinking " + std::string(d)); }
  void on_tool_call(std::string_view id, std::string_view, std::string_view summary,
                    const nlohmann::json&) override {
    calls.push_back("tool " + std::string(id) + " " + std::string(summary));
  }
  void on_retry() override { calls.push_back("retry"); }
  void on_notice(std::string_view m) override { calls.push_back("notice " + std::string(m)); }
  std::vector<std::string> calls;
};

class StreamTest : public ::testing::Test {
 protected:
  StreamTest() {
    events.stream_json = true;  // events reach the console as JSON lines
    events.console = console;
    ctx.events = &events;
    ctx.ui = &sink;
    ctx.interrupt = make_interrupt_flag();
    ctx.context_tokens = 1234;
    ctx.max_context = 64000;
  }

  // An opener handing out a stream fed with `items` (then closed).
  OpenRequest feed(std::vector<StreamItem> items) {
    return [items](const CancelToken&, const AnswerSignal&) -> Result<std::unique_ptr<ResponseStream>> {
      auto [tx, rx] = async::make_channel<StreamItem>();
      for (const auto& i : items) tx.send(i);
      return std::make_unique<FedStream>(std::move(rx));
    };
  }

  std::vector<std::string> event_types() const {
    std::vector<std::string> out;
    std::istringstream in(console->out());
    for (std::string line; std::getline(in, line);) {
      out.push_back(nlohmann::json::parse(line)["type"].get<std::string>());
    }
    return out;
  }

  std::shared_ptr<test_support::RecordingConsole> console =
      std::make_shared<test_support::RecordingConsole>();
  session::EventLogContext events;
  Recorder sink;
  StreamWatchContext ctx;
};

StreamItem ev(StreamEvent::Variant v) { return StreamEvent{std::move(v)}; }

llm::ToolCall call(std::string id, std::string name, nlohmann::json input) {
  llm::ToolCall c;
  c.id = std::move(id);
  c.name = std::move(name);
  for (auto& [k, v] : input.items()) c.args[k] = v.is_string() ? v.get<std::string>() : v.dump();
  c.input = std::make_shared<const nlohmann::json>(std::move(input));
  return c;
}

TEST_F(StreamTest, GathersTheAnswerWithItsEventsAndSinkCalls) {
  auto r = send_and_consume(
      ctx, feed({ev(StreamEvent::ReasoningDelta{"hmm"}), ev(StreamEvent::TextDelta{"Hel"}),
                 ev(StreamEvent::TextDelta{"lo"}),
                 ev(call("c1", "Bash", {{"command", "echo hi"}})),
                 ev(StreamEvent::Usage{10, 5, 3, 0}), ev(StreamEvent::Finish{"tool_calls"}),
                 ev(StreamEvent::TextDelta{"after finish is not read"})}));
  ASSERT_TRUE(r) << r.error().error.full();
  EXPECT_EQ(r->text, "Hello");
  EXPECT_EQ(r->thinking, "hmm");
  ASSERT_EQ(r->tool_calls.size(), 1u);
  EXPECT_EQ(r->tool_calls[0].id, "c1");
  EXPECT_EQ(r->stop_reason, "tool_calls");
  ASSERT_TRUE(r->usage);
  EXPECT_EQ(r->usage->cache_read_tokens, 3);
  // A call's line is the batch's, once the call starts.
  EXPECT_EQ(sink.calls, (std::vector<std::string>{"thinking hmm", "text Hel", "text lo"}));
  // Pieces of one part that come together are one event.
  EXPECT_EQ(event_types(), (std::vector<std::string>{"thinking", "text", "tool_call", "usage",
                                                     "stop"}));
  const auto usage_line = console->out().substr(console->out().find("{\"cache_creation"));
  const auto usage = nlohmann::json::parse(usage_line.substr(0, usage_line.find('\n')));
  EXPECT_EQ(usage["context_tokens"], 1234);
  EXPECT_EQ(usage["max_context"], 64000);
  EXPECT_EQ(usage["kind"], "agent");
}

// Answer pieces, however small, are gathered into one event per flush interval of the
// event log's clock, with a key split between pieces masked; a reasoning piece, or the
// interval passing, closes the event.
TEST_F(StreamTest, PiecesBecomeOneEventPerFlushInterval) {
  const std::string key = "sk-gather-0123456789";
  const base::SecretMask secrets({key});
  ctx.secrets = &secrets;
  auto clock = std::make_shared<std::chrono::steady_clock::time_point>();
  events.now = [clock] { return *clock; };
  const std::string first = "the key " + key + " is here";
  std::vector<StreamItem> items;
  for (char c : first) items.push_back(ev(StreamEvent::TextDelta{std::string(1, c)}));
  items.push_back(ev(StreamEvent::ReasoningDelta{"so"}));
  items.push_back(ev(StreamEvent::ReasoningDelta{" then"}));
  items.push_back(ev(StreamEvent::TextDelta{"X"}));
  // The interval passes after the first of these pieces: the next one closes the event.
  struct Ticking : Recorder {
    void on_text(std::string_view d) override {
      Recorder::on_text(d);
      if (d == "X") *clock += session::kStreamTextFlushInterval;
    }
    std::shared_ptr<std::chrono::steady_clock::time_point> clock;
  } ticking;
  ticking.clock = clock;
  ctx.ui = &ticking;
  items.push_back(ev(StreamEvent::TextDelta{"Y"}));
  items.push_back(ev(StreamEvent::TextDelta{"Z"}));
  items.push_back(ev(StreamEvent::Finish{"stop"}));
  ASSERT_TRUE(send_and_consume(ctx, feed(items)));
  std::vector<std::string> logged;
  std::istringstream in(console->out());
  for (std::string line; std::getline(in, line);) {
    const auto e = nlohmann::json::parse(line);
    if (e["type"] == "text" || e["type"] == "thinking") {
      logged.push_back(e["type"].get<std::string>() + ":" + e["content"].get<std::string>());
    }
  }
  EXPECT_EQ(logged, (std::vector<std::string>{"text:the key [redacted] is here", "thinking:so then",
                                              "text:XY", "text:Z"}));
}

// The answer is given as the event log got it; with the caller's mask kept across its
// requests, an answer that begins with the rest of the key the previous one ended in has
// it masked too, however long the start was.
TEST_F(StreamTest, TheAnswerIsMaskedAcrossTheRequestsThatShareAMask) {
  const std::string key = "sk-across-0123456789";
  const base::SecretMask secrets({key});
  ctx.secrets = &secrets;
  for (size_t start : {size_t{3}, size_t{12}}) {
    SCOPED_TRACE(start);
    base::AnswerStreamMask shared(secrets);
    ctx.answer_mask = &shared;
    auto one = send_and_consume(ctx, feed({ev(StreamEvent::ReasoningDelta{"r " + key.substr(0, start)}),
                                           ev(StreamEvent::TextDelta{"t " + key.substr(0, start)}),
                                           ev(call("c1", "Bash", {{"command", "true"}})),
                                           ev(StreamEvent::Finish{"tool_calls"})}));
    ASSERT_TRUE(one);
    auto two = send_and_consume(ctx, feed({ev(StreamEvent::ReasoningDelta{key.substr(start) + " r"}),
                                           ev(StreamEvent::TextDelta{key.substr(start) + " t"}),
                                           ev(StreamEvent::Finish{"stop"})}));
    ASSERT_TRUE(two);
    EXPECT_EQ(one->thinking + two->thinking, "r " + std::string(start < 8 ? key.substr(0, start) : "") + "[redacted] r");
    EXPECT_EQ(one->text + two->text, "t " + std::string(start < 8 ? key.substr(0, start) : "") + "[redacted] t");
  }
}

// However the answer ends, what was gathered and what the mask holds back is logged
// first: the event log's clock stands still here, so no interval passes and only the end
// can log the pieces.
TEST_F(StreamTest, AFailedOrTimedOutAnswerLogsItsLastPieces) {
  const base::SecretMask secrets({"sk-held-0123456789"});
  ctx.secrets = &secrets;
  events.now = [] { return std::chrono::steady_clock::time_point(); };
  const auto logged_text = [this] {
    std::string text;
    std::istringstream in(console->out());
    for (std::string line; std::getline(in, line);) {
      const auto e = nlohmann::json::parse(line);
      if (e["type"] == "text") text += e["content"].get<std::string>();
    }
    return text;
  };
  // The last piece ends with what may begin the key: the mask holds it back.
  auto failed = send_and_consume(
      ctx, feed({ev(StreamEvent::TextDelta{"partial "}), ev(StreamEvent::TextDelta{"answer sk-he"}),
                 StreamItem(std::unexpected(Error("connection reset")))}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(logged_text(), "partial answer sk-he");

  console = std::make_shared<test_support::RecordingConsole>();
  events.console = console;
  ctx.watch.idle_timeout = std::chrono::seconds(1);
  auto [tx, rx] = async::make_channel<StreamItem>();
  ASSERT_TRUE(tx.send(ev(StreamEvent::TextDelta{"then silence sk-he"})));
  auto rx_holder = std::make_shared<async::Receiver<StreamItem>>(std::move(rx));
  auto timed_out = send_and_consume(
      ctx, [rx_holder](const CancelToken&, const AnswerSignal&) -> Result<std::unique_ptr<ResponseStream>> {
        return std::make_unique<FedStream>(std::move(*rx_holder));
      });
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().error.message(),
            "LLM stream idle timeout after 1 seconds without events");
  EXPECT_EQ(logged_text(), "then silence sk-he");
  ASSERT_TRUE(timed_out.error().shown);
  EXPECT_EQ(timed_out.error().shown->text, "then silence sk-he");
}

// What the real reader hands on when the body it reads fails or ends too early: every
// failure after output carries what was shown, calls alone too; an answer the reader
// refused at its bound carries nothing.
TEST_F(StreamTest, ReaderFailuresCarryWhatWasShown) {
  const auto data = [](const nlohmann::json& chunk) { return "data: " + chunk.dump() + "\n\n"; };
  const auto text = [&](std::string_view piece) {
    return data({{"choices", {{{"index", 0}, {"delta", {{"content", piece}}}}}}});
  };
  const std::string calls_finished = data(
      {{"choices",
        {{{"index", 0},
          {"delta",
           {{"tool_calls",
             {{{"index", 0},
               {"id", "c1"},
               {"function", {{"name", "Read"}, {"arguments", R"({"path":"a"})"}}}}}}}},
          {"finish_reason", "tool_calls"}}}}});
  const std::string error_event = data({{"error", {{"message", "upstream broke"}}}});
  struct Case {
    std::vector<Result<std::string>> body;  // an error: a failed read of the body
    std::string message;
    std::string shown;  // text|thinking and the ids of the calls; "" for none carried
    size_t text_bound = 1024;
  };
  const Case cases[] = {
      // A clean close after text, with neither a finish reason nor "[DONE]".
      {{text("shown before the close")}, "stream ended before finish_reason",
       "shown before the close|"},
      // A connection reset after text: the body's read fails, then ends.
      {{text("shown before the reset"), fail("connection reset by peer")},
       "stream broke before finish_reason: connection reset by peer", "shown before the reset|"},
      {{}, "stream ended before finish_reason", ""},
      // Calls alone shown, then an error in the stream.
      {{calls_finished, error_event}, "upstream broke", "| c1"},
      // Past the text bound of 8 bytes: the answer is refused, and nothing of it carried.
      {{text("abcdef"), text("ghijk")}, "response text exceeds the 8 byte limit", "", 8},
  };
  for (const Case& c : cases) {
    const std::vector<Result<std::string>> body = c.body;
    const sse::ResponseBounds bounds{.text = c.text_bound};
    auto r = send_and_consume(
        ctx, [body, bounds](const CancelToken& cancel,
                    const AnswerSignal&) -> Result<std::unique_ptr<ResponseStream>> {
          auto [tx, rx] = async::make_channel<Result<std::string>>();
          for (const Result<std::string>& chunk : body) tx.send(chunk);
          return std::make_unique<ReaderStream>(std::make_unique<sse::SseStream>(
              std::make_unique<sse::ChannelBodySource>(std::move(rx)), cancel.child(),
              sse::kStreamChannelCapacity, nullptr, bounds));
        });
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind, RequestErrorKind::Other) << c.message;
    EXPECT_EQ(r.error().error.message(), c.message);
    EXPECT_EQ(shown_part(r.error()), c.shown) << c.message;
  }
}

TEST_F(StreamTest, RetryDropsWhatWasGathered) {
  auto r = send_and_consume(ctx, feed({ev(StreamEvent::TextDelta{"first try"}),
                                       ev(call("c1", "Read", {{"path", "a"}})),
                                       ev(StreamEvent::Retry{}), ev(StreamEvent::TextDelta{"again"}),
                                       ev(StreamEvent::Finish{"stop"})}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "again");
  EXPECT_TRUE(r->tool_calls.empty());
  // The call dropped was never shown.
  EXPECT_EQ(sink.calls, (std::vector<std::string>{"text first try", "retry", "text again"}));
}

TEST_F(StreamTest, ErrorsAndOverflow) {
  struct Case {
    std::vector<StreamItem> items;
    RequestErrorKind kind;
    std::string message;
    // The text and reasoning the error carries as shown ("" for none carried).
    std::string shown = {};
  };
  const Case cases[] = {
      {{ev(StreamEvent::Error{"Prompt is too long"})}, RequestErrorKind::ContextOverflow,
       "Prompt is too long"},
      // After output an overflow text is an ordinary error: the partial answer is not
      // retried, and what it showed goes with the error.
      {{ev(StreamEvent::TextDelta{"x"}), ev(StreamEvent::Error{"prompt is too long"})},
       RequestErrorKind::Other, "prompt is too long", "x|"},
      {{ev(StreamEvent::ReasoningDelta{"r"}), ev(call("c1", "Read", {{"path", "a"}})),
        ev(StreamEvent::Error{"upstream broke"})},
       RequestErrorKind::Other, "upstream broke", "|r c1"},
      // A failure before anything was shown carries nothing.
      {{StreamItem(std::unexpected(Error("connection reset")))}, RequestErrorKind::Other,
       "connection reset"},
  };
  for (const Case& c : cases) {
    auto r = send_and_consume(ctx, feed(c.items));
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind, c.kind) << c.message;
    EXPECT_EQ(r.error().error.message(), c.message);
    EXPECT_EQ(shown_part(r.error()), c.shown) << c.message;
  }
  auto opening = send_and_consume(ctx, [](const CancelToken&, const AnswerSignal&) -> Result<std::unique_ptr<ResponseStream>> {
    return fail("HTTP 400: This model's maximum context length is 8192 tokens");
  });
  ASSERT_FALSE(opening);
  EXPECT_EQ(opening.error().kind, RequestErrorKind::ContextOverflow);
}

TEST_F(StreamTest, InterruptMidStreamKeepsThePartialAnswer) {
  auto [tx, rx] = async::make_channel<StreamItem>();
  auto rx_holder = std::make_shared<async::Receiver<StreamItem>>(std::move(rx));
  tx.send(ev(StreamEvent::TextDelta{"partial"}));
  // Ctrl+C once the first text is shown, while the stream stays open.
  struct InterruptOnText : Recorder {
    void on_text(std::string_view d) override {
      Recorder::on_text(d);
      flag->store(true);
    }
    InterruptFlag flag;
  } shown;
  shown.flag = ctx.interrupt;
  ctx.ui = &shown;
  auto r = send_and_consume(ctx, [rx_holder](const CancelToken&, const AnswerSignal&) -> Result<std::unique_ptr<ResponseStream>> {
    return std::make_unique<FedStream>(std::move(*rx_holder));
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stop_reason, "interrupted");
  EXPECT_EQ(r->text, "partial");
  EXPECT_EQ(event_types().back(), "stop");
}

// The cancellation that stops a turn also ends the response stream, so the stream may
// close or fail before the loop sees the flag: that is still an interrupted answer.
TEST_F(StreamTest, StreamEndingUnderTheInterruptIsInterrupted) {
  const std::vector<std::vector<StreamItem>> cases = {
      {},
      {StreamItem(std::unexpected(Error(ErrorKind::Cancelled, "body read cancelled")))},
  };
  for (const auto& items : cases) {
    // Raised by the stream itself, never before the opener has answered: the loop would
    // then stop the request while it is established, however slow the machine.
    ctx.interrupt->store(false);
    auto r = send_and_consume(
        ctx, [&](const CancelToken&, const AnswerSignal&) -> Result<std::unique_ptr<ResponseStream>> {
          auto [tx, rx] = async::make_channel<StreamItem>();
          for (const auto& i : items) tx.send(i);
          return std::make_unique<InterruptingStream>(std::move(rx), *ctx.interrupt);
        });
    ASSERT_TRUE(r) << r.error().error.full();
    EXPECT_EQ(r->stop_reason, "interrupted");
    EXPECT_EQ(event_types().back(), "stop");
  }
}

TEST_F(StreamTest, InterruptWhileOpeningEndsTheRequest) {
  std::atomic<bool> opener_saw_cancel{false};
  auto r = send_and_consume(ctx, [&](const CancelToken& cancel, const AnswerSignal&) -> Result<std::unique_ptr<ResponseStream>> {
    ctx.interrupt->store(true);  // Ctrl+C once the request is out
    cancel.wait();               // a provider that waits for the response headers
    opener_saw_cancel = true;
    return fail("request cancelled");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RequestErrorKind::Interrupted);
  EXPECT_EQ(r.error().error.message(), "turn interrupted during request establishment");
  EXPECT_TRUE(opener_saw_cancel);
  EXPECT_EQ(event_types(), (std::vector<std::string>{"stop"}));
}

TEST_F(StreamTest, SilentModelHitsTheFirstEventTimeout) {
  ctx.watch.first_event_timeout = std::chrono::seconds(1);
  auto [tx, rx] = async::make_channel<StreamItem>();
  auto rx_holder = std::make_shared<async::Receiver<StreamItem>>(std::move(rx));
  auto r = send_and_consume(ctx, [rx_holder](const CancelToken&, const AnswerSignal&) -> Result<std::unique_ptr<ResponseStream>> {
    return std::make_unique<FedStream>(std::move(*rx_holder));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error.message(), "LLM stream first event timeout after 1 seconds");
  const auto line = nlohmann::json::parse(console->out());
  EXPECT_EQ(line["type"], "turn_error");
  EXPECT_EQ(line["category"], "llm_first_event_timeout");
  EXPECT_GE(line["elapsed_ms"].get<uint64_t>(), 1000u);
  (void)tx;
}

// A model that answers and then falls silent hits the idle time-out, not the first-event
// one.
TEST_F(StreamTest, AModelThatFallsSilentHitsTheIdleTimeout) {
  ctx.watch.first_event_timeout = std::chrono::seconds(600);
  ctx.watch.idle_timeout = std::chrono::seconds(1);
  auto [tx, rx] = async::make_channel<StreamItem>();
  ASSERT_TRUE(tx.send(ev(StreamEvent::TextDelta{"x"})));
  auto rx_holder = std::make_shared<async::Receiver<StreamItem>>(std::move(rx));
  auto r = send_and_consume(ctx, [rx_holder](const CancelToken&, const AnswerSignal&) -> Result<std::unique_ptr<ResponseStream>> {
    return std::make_unique<FedStream>(std::move(*rx_holder));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error.message(), "LLM stream idle timeout after 1 seconds without events");
  const std::string out = console->out();
  const auto line = nlohmann::json::parse(out.substr(out.rfind('\n', out.size() - 2) + 1));
  EXPECT_EQ(line["type"], "turn_error");
  EXPECT_EQ(line["category"], "llm_idle_timeout");
  (void)tx;
}

// A stream fed by a thread: `items` one every `every`, then the end; the feeding stops
// early once the reader is gone.
class Feeder {
 public:
  Feeder(std::vector<StreamItem> items, std::chrono::milliseconds every) {
    auto [tx, rx] = async::make_channel<StreamItem>();
    rx_ = std::make_shared<async::Receiver<StreamItem>>(std::move(rx));
    thread_ = std::thread([tx = std::move(tx), items = std::move(items), every]() mutable {
      for (auto& item : items) {
        std::this_thread::sleep_for(every);
        if (!tx.send(std::move(item))) return;
      }
    });
  }
  ~Feeder() { thread_.join(); }
  OpenRequest opener() {
    return [rx = rx_](const CancelToken&, const AnswerSignal&) -> Result<std::unique_ptr<ResponseStream>> {
      return std::make_unique<FedStream>(std::move(*rx));
    };
  }

 private:
  std::shared_ptr<async::Receiver<StreamItem>> rx_;
  std::thread thread_;
};

// The watchdogs measure what matters: retries are no answer (the first-event time-out
// still runs), while a steady answer is never idle however long it lasts.
TEST_F(StreamTest, WatchdogsCountOnlyWhatTheyShould) {
  ctx.watch.first_event_timeout = std::chrono::seconds(1);
  ctx.watch.idle_timeout = std::chrono::seconds(1);
  {
    std::vector<StreamItem> retries(40, ev(StreamEvent::Retry{}));
    Feeder feeder(std::move(retries), std::chrono::milliseconds(100));
    auto r = send_and_consume(ctx, feeder.opener());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error.message(), "LLM stream first event timeout after 1 seconds");
  }
  // Longer than both time-outs, with gaps far shorter than them, which a loaded machine
  // does not stretch that far.
  ctx.watch.first_event_timeout = std::chrono::seconds(3);
  ctx.watch.idle_timeout = std::chrono::seconds(3);
  std::vector<StreamItem> steady(20, ev(StreamEvent::TextDelta{"x"}));
  steady.push_back(ev(StreamEvent::Finish{"stop"}));
  Feeder feeder(std::move(steady), std::chrono::milliseconds(200));
  auto r = send_and_consume(ctx, feeder.opener());
  ASSERT_TRUE(r) << r.error().error.message();
  EXPECT_EQ(r->text, std::string(20, 'x'));
}

// The waiting heartbeat: none without the setting; with it, one notice and `llm_wait`
// event once the model has been silent that long.
TEST_F(StreamTest, HeartbeatWhileTheModelIsSilent) {
  // With the heartbeat the model answers as its first notice is shown, so that no second
  // one is due however late a loaded machine shows it; without, after 1.5 s of silence.
  struct AnswerOnNotice : Recorder {
    void on_notice(std::string_view m) override {
      Recorder::on_notice(m);
      shown_at = std::chrono::steady_clock::now();
      if (answer) answer->send(ev(StreamEvent::Finish{"stop"}));
    }
    std::optional<async::Sender<StreamItem>> answer;
    std::chrono::steady_clock::time_point shown_at;
  };
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on);
    AnswerOnNotice shown;
    ctx.ui = &shown;
    ctx.watch.heartbeat.reset();
    std::optional<Feeder> feeder;
    OpenRequest opener;
    if (on) {
      ctx.watch.heartbeat = std::chrono::seconds(1);
      auto [tx, rx] = async::make_channel<StreamItem>();
      shown.answer = std::move(tx);
      auto rx_holder = std::make_shared<async::Receiver<StreamItem>>(std::move(rx));
      opener = [rx_holder](const CancelToken&, const AnswerSignal&) -> Result<std::unique_ptr<ResponseStream>> {
        return std::make_unique<FedStream>(std::move(*rx_holder));
      };
    } else {
      feeder.emplace(std::vector<StreamItem>{ev(StreamEvent::Finish{"stop"})},
                     std::chrono::milliseconds(1500));
      opener = feeder->opener();
    }
    const auto start = std::chrono::steady_clock::now();
    auto r = send_and_consume(ctx, opener);
    ASSERT_TRUE(r) << r.error().error.message();
    std::vector<std::string> notices;
    for (const std::string& c : shown.calls) {
      if (c.starts_with("notice ")) notices.push_back(c);
    }
    const auto types = event_types();  // of both rounds
    const auto waits = std::count(types.begin(), types.end(), "llm_wait");
    if (!on) {
      EXPECT_TRUE(notices.empty());
      EXPECT_EQ(waits, 0);
      continue;
    }
    ASSERT_EQ(notices.size(), 1u);
    // Whole seconds since the request began: the heartbeat's one, or the whole seconds
    // that had passed when the notice came should a loaded machine show it late. The idle
    // time counts from the opening, a moment after the start.
    const std::string prefix = "notice Waiting for model response... elapsed=";
    ASSERT_TRUE(notices[0].starts_with(prefix)) << notices[0];
    const long passed =
        std::chrono::duration_cast<std::chrono::seconds>(shown.shown_at - start).count();
    const long elapsed = std::strtol(notices[0].c_str() + prefix.size(), nullptr, 10);
    EXPECT_TRUE(elapsed >= 1 && elapsed <= passed) << notices[0] << ", " << passed << " s passed";
    EXPECT_NE(notices[0].find("s idle="), std::string::npos) << notices[0];
    EXPECT_EQ(waits, 1);
  }
}

TEST_F(StreamTest, OpeningThatNeverAnswersTimesOutToo) {
  ctx.watch.first_event_timeout = std::chrono::seconds(1);
  ctx.watch.heartbeat = std::chrono::seconds(1);
  auto r = send_and_consume(ctx, [](const CancelToken& cancel, const AnswerSignal&) -> Result<std::unique_ptr<ResponseStream>> {
    cancel.wait();
    return fail("request cancelled");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error.message(), "LLM stream first event timeout after 1 seconds");
  EXPECT_EQ(r.error().kind, RequestErrorKind::Other);
}

}  // namespace
}  // namespace vesk::agent
