#include "core/sse/openai.h"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json_writer.h"
#include "core/base/redact.h"
#include "core/llm/send.h"
#include "tests/support/deadline.h"
#include "tests/support/files.h"
#include "tests/support/thread_state.h"

namespace vesk::sse {
namespace {

using llm::StreamEvent;
using llm::StreamItem;

// A transcript fixture: the body the server sends and the events it must decode
// to, one `describe()` line each. An expected line ending in "..." matches any
// line that begins with the text before the dots.
struct Transcript {
  std::string name;
  std::string body;
  std::vector<std::string> expected;
};

Transcript load_transcript(const std::filesystem::path& path) {
  const std::string all = test_support::read_file(path);
  Transcript t;
  t.name = path.stem().string();
  const std::string marker = "=== events\n";
  const size_t split = all.find(marker);
  EXPECT_NE(split, std::string::npos) << path;
  std::string head = all.substr(0, split);
  bool crlf = false;
  bool no_final_newline = false;
  // Leading "#" lines describe the case; "#!" lines are options.
  while (head.starts_with("#")) {
    const size_t eol = head.find('\n');
    const std::string line = head.substr(0, eol);
    if (line == "#! crlf") crlf = true;
    if (line == "#! no-final-newline") no_final_newline = true;
    head.erase(0, eol + 1);
  }
  if (no_final_newline && head.ends_with('\n')) head.pop_back();
  if (crlf) {
    std::string converted;
    for (char c : head) {
      if (c == '\n') converted += '\r';
      converted += c;
    }
    head = std::move(converted);
  }
  t.body = std::move(head);
  std::istringstream rest(all.substr(split + marker.size()));
  for (std::string line; std::getline(rest, line);) {
    if (!line.empty()) t.expected.push_back(line);
  }
  return t;
}

std::vector<Transcript> all_transcripts() {
  std::vector<Transcript> out;
  const std::filesystem::path dir = std::filesystem::path(VESK_SOURCE_DIR) / "core/sse/testdata";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".sse") out.push_back(load_transcript(entry.path()));
  }
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.name < b.name; });
  return out;
}

// Runs the reader over `chunks` the way the task does and returns what it handed on.
std::vector<std::string> decode(const std::vector<std::string_view>& chunks) {
  std::vector<std::string> out;
  SseStreamReader reader([&](StreamItem item) {
    out.push_back(llm::describe(item));
    return true;
  });
  for (auto chunk : chunks) {
    if (!reader.feed(chunk)) break;
  }
  reader.end_of_body();
  reader.finish();
  return out;
}

bool matches(const std::vector<std::string>& actual, const std::vector<std::string>& expected) {
  if (actual.size() != expected.size()) return false;
  for (size_t i = 0; i < actual.size(); ++i) {
    const std::string& e = expected[i];
    if (e.ends_with("...")) {
      if (!actual[i].starts_with(e.substr(0, e.size() - 3))) return false;
    } else if (actual[i] != e) {
      return false;
    }
  }
  return true;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (auto& l : lines) s += "  " + l + "\n";
  return s;
}

TEST(SseTranscripts, DecodeToExpectedEvents) {
  const auto transcripts = all_transcripts();
  ASSERT_FALSE(transcripts.empty());
  for (const Transcript& t : transcripts) {
    const auto actual = decode({t.body});
    EXPECT_TRUE(matches(actual, t.expected)) << t.name << "\nexpected:\n"
                                             << joined(t.expected) << "actual:\n"
                                             << joined(actual);
  }
}

// Wherever the transport happens to cut the body, the events are the same.
TEST(SseTranscripts, EverySplitPointGivesTheSameEvents) {
  for (const Transcript& t : all_transcripts()) {
    const std::string_view body = t.body;
    const auto whole = decode({body});
    for (size_t i = 1; i < body.size(); ++i) {
      const auto split = decode({body.substr(0, i), body.substr(i)});
      ASSERT_EQ(split, whole) << t.name << " split at byte " << i;
    }
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < body.size(); ++i) bytes.push_back(body.substr(i, 1));
    ASSERT_EQ(decode(bytes), whole) << t.name << " one byte at a time";
  }
}

struct LineCase {
  const char* line;
  bool done;
};

TEST(ParseSseLine, DoneNeedsExactLowerCaseDataPrefix) {
  const LineCase cases[] = {
      {"data:[DONE]", true},     {"data: [DONE]", true},
      {"data:    [DONE]", true}, {"data: [DONE]\r\n", true},
      {"DATA: [DONE]", false},   {"data : [DONE]", false},
      {"Data: [DONE]", false},   {": comment", false},
      {"event: done", false},    {"data", false},
  };
  for (const auto& c : cases) {
    SseDecoder d;
    std::vector<StreamEvent> events;
    auto r = parse_sse_line(d, c.line, [&](StreamEvent e) -> Status {
      events.push_back(std::move(e));
      return {};
    });
    ASSERT_TRUE(r) << c.line;
    EXPECT_EQ(*r, c.done) << c.line;
    EXPECT_EQ(d.done_seen, c.done) << c.line;
    // A bare "[DONE]" without usage passes UsageMissing; other lines pass nothing.
    EXPECT_EQ(events.size(), c.done ? 1u : 0u) << c.line;
  }
}

TEST(ParseSseLine, SinkErrorIsTheLineError) {
  SseDecoder d;
  auto r = parse_sse_line(d, R"(data: {"choices":[{"delta":{"content":"x"}}]})",
                          [](StreamEvent) -> Status { return fail("receiver gone"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "receiver gone");
}

// The texts of a stream that end where the server or the model ended them: a call's id,
// a refusal's code and an in-stream error cut at its limit each end in the mark where
// they end in 8 or more bytes of the key's start (7 are kept).
TEST(ParseSseLine, IdsCodesAndCutErrorsEndingInTheKeysStartEndInTheMark) {
  const std::string key = "sk-stream-0123456789abcdefghijklmnopqrstu";
  const auto events_of = [&](const std::string& data) {
    SseDecoder d;
    d.secrets = base::SecretMask({key});
    std::vector<std::string> events;
    const auto sink = [&](StreamEvent e) -> Status {
      events.push_back(llm::describe(e));
      return {};
    };
    EXPECT_TRUE(parse_sse_line(d, "data: " + data, sink));
    EXPECT_TRUE(finish_sse_done(d, sink));
    return events;
  };
  const auto call = [](const std::string& id) {
    return nlohmann::json{{"choices", {{{"delta", {{"tool_calls", {{{"index", 0}, {"id", id},
                                                                    {"function", {{"name", "Bash"}, {"arguments", "{}"}}}}}}}},
                                        {"finish_reason", "tool_calls"}}}}}
        .dump();
  };
  const auto refusal = [](const std::string& code) {
    return nlohmann::json{{"error", {{"message", "refused"}, {"code", "context_length_exceeded " + code}}}}.dump();
  };
  for (const size_t n : {7u, 8u, 20u, 40u}) {
    SCOPED_TRACE(n);
    const std::string start = key.substr(0, n);
    const std::string shown = n >= base::kMinMaskedSecretBytes ? "[redacted]" : start;
    EXPECT_EQ(events_of(call("call_" + start)).front(), "tool_call Bash id=call_" + shown + " input={}");
    EXPECT_EQ(events_of(refusal(start)).front(),
              "error " + json::quote("refused (context_length_exceeded " + shown + ")"));
    const std::string message = std::string(llm::kErrorBodyShown - n, 'e') + start + std::string(100, 'f');
    EXPECT_EQ(events_of(nlohmann::json{{"error", {{"message", message}}}}.dump()).front(),
              "error " + json::quote(std::string(llm::kErrorBodyShown - n, 'e') + shown + "... (" +
                                     std::to_string(message.size()) + " bytes in all)"));
  }
  // A message past the limit that holds a JSON text (a proxy's copy of a server's error):
  // each string of it that ends in the key's start ends in the mark, an escaped byte of the
  // key read as the byte it stands for, as in a message within the limit.
  for (const std::string& start : {key.substr(0, 20), "\\u0073" + key.substr(1, 19)}) {
    SCOPED_TRACE(start);
    const std::string copied = R"({"error":{"message":"Incorrect API key provided: )" + start +
                               R"(","type":"invalid_request_error"}})";
    const std::string message = copied + std::string(llm::kErrorBodyShown, 'f');
    const std::string event =
        events_of(nlohmann::json{{"error", {{"message", message}}}}.dump()).front();
    ASSERT_TRUE(event.starts_with("error ")) << event.substr(0, 200);
    const std::string text = nlohmann::json::parse(event.substr(6)).get<std::string>();
    EXPECT_EQ(text.substr(0, text.find("}}") + 2),
              R"({"error":{"message":"Incorrect API key provided: [redacted]","type":"invalid_request_error"}})");
    EXPECT_TRUE(text.ends_with("... (" + std::to_string(message.size()) + " bytes in all)"));
  }
}

TEST(ParseSseLine, ErrorsThatEndTheStreamAreRecognised) {
  EXPECT_TRUE(error_ends_stream(Error("parse tool input: bad")));
  EXPECT_TRUE(error_ends_stream(Error("response text exceeds the 4194304 byte limit")));
  EXPECT_TRUE(error_ends_stream(Error("x: tool input must be object")));
  EXPECT_TRUE(error_ends_stream(Error("failed to parse tool call")));
  EXPECT_FALSE(error_ends_stream(Error("syntax error")));
  // Only the outermost message counts.
  EXPECT_FALSE(error_ends_stream(Error("parse tool input").context("wrapped")));
}

TEST(SseStreamReader, InvalidUtf8IsReplacedNotFatal) {
  const std::string body =
      "data: {\"choices\":[{\"delta\":{\"content\":\"a\xff"
      "b\"},\"finish_reason\":\"stop\"}]}\n"
      "data: [DONE]\n";
  const auto events = decode({body});
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0],
            "text \"a\xEF\xBF\xBD"
            "b\"");
}

TEST(SseStreamReader, ReadErrorsAreToleratedFiveTimes) {
  for (int errors : {5, 6}) {
    std::vector<std::string> out;
    SseStreamReader reader([&](StreamItem item) {
      out.push_back(llm::describe(item));
      return true;
    });
    reader.feed(
        "data: {\"choices\":[{\"delta\":{\"content\":\"a\"},\"finish_reason\":\"stop\"}]}\n");
    bool reading = true;
    for (int i = 0; i < errors; ++i) reading = reader.read_error(Error("connection reset"));
    EXPECT_EQ(reading, errors == 5);
    reader.feed("data: [DONE]\n");
    reader.end_of_body();
    reader.finish();
    if (errors == 5) {
      EXPECT_EQ(out, (std::vector<std::string>{"text \"a\"", "usage_missing", "finish \"stop\""}));
    } else {
      EXPECT_EQ(out,
                (std::vector<std::string>{"text \"a\"", "failure \"stream: connection reset\""}));
    }
  }
}

// Each failure the reader hands on carries its kind: a stream that broke or ended
// without its finish reason is IO, an answer refused at its bound or for a call that does
// not parse is llm::kRefusedAnswer (both found by the messages error_ends_stream knows).
TEST(SseStreamReader, FailuresCarryTheirKind) {
  const std::string text = "data: {\"choices\":[{\"delta\":{\"content\":\"abcdef\"}}]}\n";
  const std::string call =
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c1\","
      "\"function\":{\"name\":\"Read\",\"arguments\":\"{\\\"path\\\":\\\"a long path\\\"}\"}}]},"
      "\"finish_reason\":\"tool_calls\"}]}\n";
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    int read_errors;
    size_t text_bound;
    ErrorKind kind;
    size_t calls_bound = 1024;
  };
  const Case cases[] = {
      {"a clean close after text", {text}, 0, 1024, ErrorKind::IO},
      {"a reset after text", {text}, 1, 1024, ErrorKind::IO},
      {"text past its bound", {text, text}, 0, 8, llm::kRefusedAnswer},
      {"a call past its bound", {call}, 0, 1024, llm::kRefusedAnswer, 8},
  };
  for (const Case& c : cases) {
    std::optional<Error> failure;
    SseStreamReader reader(
        [&](StreamItem item) {
          if (!item) failure = item.error();
          return true;
        },
        ResponseBounds{.tool_calls = c.calls_bound, .text = c.text_bound});
    for (const std::string& line : c.lines) reader.feed(line);
    for (int i = 0; i < c.read_errors; ++i) reader.read_error(Error("connection reset"));
    reader.end_of_body();
    reader.finish();
    ASSERT_TRUE(failure) << c.name;
    EXPECT_EQ(failure->kind(), c.kind) << c.name << ": " << failure->message();
  }
}

TEST(SseStreamReader, RefusedDeliveryStopsEverything) {
  int delivered = 0;
  SseStreamReader reader([&](StreamItem) { return ++delivered < 2; });
  EXPECT_FALSE(reader.feed(
      "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"b\"},\"finish_reason\":\"stop\"}]}\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"c\"}}]}\n"));
  reader.end_of_body();
  reader.finish();
  EXPECT_EQ(delivered, 2);
}

// A body handed out chunk by chunk, counting how far the reader has read. The
// count is shared: the body itself dies with the reader thread.
class ScriptedBody final : public BodySource {
 public:
  explicit ScriptedBody(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
  Result<std::optional<std::string>> next_chunk(const CancelToken&) override {
    *reader_ = test_support::current_thread_id();
    const size_t i = taken_->fetch_add(1);
    if (i >= chunks_.size()) return std::optional<std::string>();
    return std::optional<std::string>(chunks_[i]);
  }
  std::shared_ptr<std::atomic<size_t>> taken() const { return taken_; }
  // The thread that reads the body (known from its first read).
  std::shared_ptr<std::atomic<pid_t>> reader() const { return reader_; }

 private:
  std::vector<std::string> chunks_;
  std::shared_ptr<std::atomic<size_t>> taken_ = std::make_shared<std::atomic<size_t>>(0);
  std::shared_ptr<std::atomic<pid_t>> reader_ = std::make_shared<std::atomic<pid_t>>(0);
};

std::string text_line(int i) {
  return "data: {\"choices\":[{\"delta\":{\"content\":\"t" + std::to_string(i) + "\"}}]}\n";
}

constexpr auto kPatience = std::chrono::seconds(20);

std::vector<std::string> drain(const SseStream& stream) {
  std::vector<std::string> out;
  for (;;) {
    auto item = stream.recv_for(kPatience);
    if (!item) {
      EXPECT_EQ(item.error(), async::RecvError::closed);
      return out;
    }
    out.push_back(llm::describe(*item));
  }
}

TEST(SseStreamTask, ThreadedReaderGivesTheTranscriptEvents) {
  for (const Transcript& t : all_transcripts()) {
    auto [tx, rx] = async::make_channel<Result<std::string>>(4);
    SseStream stream(std::make_unique<ChannelBodySource>(std::move(rx)), CancelToken());
    std::thread feeder([&t, tx = std::move(tx)] {
      for (size_t i = 0; i < t.body.size(); i += 7) tx.send(t.body.substr(i, 7));
    });
    const auto events = drain(stream);
    feeder.join();
    EXPECT_TRUE(matches(events, t.expected)) << t.name << "\n" << joined(events);
  }
}

TEST(SseStreamTask, SlowConsumerHoldsTheBodyBack) {
  std::vector<std::string> chunks;
  for (int i = 0; i < 50; ++i) chunks.push_back(text_line(i));
  chunks.push_back(
      "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\ndata: [DONE]\n");
  auto body = std::make_unique<ScriptedBody>(chunks);
  const auto taken = body->taken();
  const auto reader = body->reader();
  SseStream stream(std::move(body), CancelToken(), 2);
  // The reader fills the channel, then waits in its send with the body unread: it goes
  // to sleep there, after its third read, rather than read on.
  ASSERT_TRUE(test_support::wait_until([&] { return taken->load() >= 3; }));
  test_support::wait_until_done_or_asleep(*reader, [&] { return taken->load() > 3; });
  EXPECT_LE(taken->load(), 3u);
  const auto events = drain(stream);
  ASSERT_EQ(events.size(), 52u);
  EXPECT_EQ(events[49], "text \"t49\"");
  EXPECT_EQ(events.back(), "finish \"stop\"");
}

TEST(SseStreamTask, CancelWakesAReaderWaitingForTheBody) {
  auto [tx, rx] = async::make_channel<Result<std::string>>();
  CancelToken request;
  SseStream stream(std::make_unique<ChannelBodySource>(std::move(rx)), request.child());
  ASSERT_TRUE(tx.send(text_line(1)));
  auto first = stream.recv_for(kPatience);
  ASSERT_TRUE(first);
  EXPECT_EQ(llm::describe(*first), "text \"t1\"");
  request.cancel();  // the body never ends by itself: only the cancel can end the wait
  EXPECT_EQ(drain(stream), (std::vector<std::string>{"finish \"interrupted\""}));
}

TEST(SseStreamTask, CancelWhileHandingOverEndsWithoutFurtherItems) {
  std::vector<std::string> chunks;
  for (int i = 0; i < 20; ++i) chunks.push_back(text_line(i));
  auto body = std::make_unique<ScriptedBody>(chunks);
  const auto taken = body->taken();
  SseStream stream(std::move(body), CancelToken(), 1);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (taken->load() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stream.cancel_token().cancel();
  const auto events = drain(stream);
  // What was queued before the cancel may still arrive; nothing is added after it.
  ASSERT_LE(events.size(), 1u);
  if (!events.empty()) {
    EXPECT_EQ(events[0], "text \"t0\"");
  }
  EXPECT_LE(taken->load(), 3u);
}

TEST(SseStreamTask, ReleasingTheStreamStopsABlockedReader) {
  auto [tx, rx] = async::make_channel<Result<std::string>>();
  CancelToken request;
  CancelToken child = request.child();
  {
    SseStream stream(std::make_unique<ChannelBodySource>(std::move(rx)), child, 1);
    for (int i = 0; i < 5; ++i) tx.send(text_line(i));
  }  // joins the reader: it must not stay blocked on the full channel or the body
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_FALSE(request.is_cancelled());
}

TEST(SseStreamTask, BodyReadErrorsReachTheConsumerAsFailure) {
  auto [tx, rx] = async::make_channel<Result<std::string>>();
  SseStream stream(std::make_unique<ChannelBodySource>(std::move(rx)), CancelToken());
  for (int i = 0; i < 6; ++i) tx.send(std::unexpected(Error("connection reset by peer")));
  EXPECT_EQ(drain(stream),
            (std::vector<std::string>{"failure \"stream: connection reset by peer\""}));
}

// A body that throws where a real one would fail (a library bug, an allocation).
class ThrowingBody final : public BodySource {
 public:
  Result<std::optional<std::string>> next_chunk(const CancelToken&) override {
    if (calls_++ == 0) return std::optional<std::string>(text_line(0));
    throw std::runtime_error("boom");
  }

 private:
  int calls_ = 0;
};

TEST(SseStreamTask, AnExceptionInTheReaderBecomesTheStreamsFailure) {
  SseStream stream(std::make_unique<ThrowingBody>(), CancelToken());
  EXPECT_EQ(drain(stream),
            (std::vector<std::string>{"text \"t0\"", "failure \"stream reader failed: boom\""}));
}

TEST(SseStreamReader, ALineWithoutEndFailsAtTheCap) {
  std::vector<std::string> out;
  SseStreamReader reader([&](StreamItem item) {
    out.push_back(llm::describe(item));
    return true;
  });
  ASSERT_TRUE(reader.feed(text_line(1)));
  const std::string chunk(1 << 20, 'x');
  ASSERT_TRUE(reader.feed("data: "));
  size_t fed = 6;
  while (fed + chunk.size() <= kMaxSseLineBytes) {
    ASSERT_TRUE(reader.feed(chunk));
    fed += chunk.size();
  }
  EXPECT_FALSE(reader.feed(chunk));
  reader.finish();
  EXPECT_EQ(out, (std::vector<std::string>{
                     "text \"t1\"", "failure \"SSE line exceeds the 67108864 byte limit\""}));
}

}  // namespace
}  // namespace vesk::sse
