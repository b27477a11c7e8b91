// Decoding speed of the chat-completions event stream on a 10 MB transcript of
// realistic chunks (answer text, reasoning, streamed tool-call arguments, usage).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "core/sse/openai.h"

namespace {

using vesk::sse::SseStreamReader;

// Each event is one `data:` line closed by a blank line. In the raw strings `\n` and `\"` stay as
// JSON escapes, so only the separate "\n\n" literals put real line feeds in the stream; a real one
// inside the JSON would cut the event in two.
std::string make_transcript(size_t target_bytes) {
  const std::string head =
      R"(data: {"id":"chatcmpl-9x8y7z","object":"chat.completion.chunk","created":1765700000,)"
      R"("model":"gpt-4.1-mini","system_fingerprint":"fp_1234abcd","choices":[{"index":0,)";
  std::string out;
  // The loop overshoots the target by less than one event, so the extra 4096 bytes also hold the
  // closing events without another allocation.
  out.reserve(target_bytes + 4096);
  int i = 0;
  while (out.size() < target_bytes) {
    switch (i % 8) {
      case 0:
      case 1:
      case 2:
        out += head + R"("delta":{"content":" the quick brown fox, \"jumps\" é日本 )" +
               std::to_string(i) +
               R"("},"logprobs":null,"finish_reason":null}]})"
               "\n\n";
        break;
      case 3:
      case 4:
        out += head + R"("delta":{"reasoning_content":"considering step )" + std::to_string(i) +
               R"( of the plan\n"},"logprobs":null,"finish_reason":null}]})"
               "\n\n";
        break;
      case 5:
        out += ": keep-alive\n\n";
        break;
      default:
        // The index moves on every 64 steps: i = 6 and 7 go to call 0, i = 70 to call 1, i = 134
        // to call 2, i = 198 to call 0 again. Each call's arguments thus arrive in interleaved
        // runs.
        out += head + R"("delta":{"tool_calls":[{"index":)" + std::to_string((i / 64) % 3) +
               R"(,"function":{"arguments":"\"line )" + std::to_string(i) +
               R"(\\n\", "}}]},"logprobs":null,"finish_reason":null}]})"
               "\n\n";
        break;
    }
    ++i;
  }
  // Give the accumulated tool calls a name and an end, then finish.
  for (int idx = 0; idx < 3; ++idx) {
    // Id and name come after the argument pieces here, with empty arguments, so they add nothing
    // to the text already streamed for that index.
    out += head + R"("delta":{"tool_calls":[{"index":)" + std::to_string(idx) + R"(,"id":"call_)" +
           std::to_string(idx) +
           R"(","function":{"name":"Write","arguments":""}}]},"finish_reason":null}]})"
           "\n\n";
  }
  out += head + R"("delta":{},"finish_reason":"tool_calls"}]})"
                "\n\n";
  out += R"(data: {"choices":[],"usage":{"prompt_tokens":9000,"completion_tokens":4000,)"
         R"("prompt_tokens_details":{"cached_tokens":8000}}})"
         "\n\ndata: [DONE]\n\n";
  return out;
}

const std::string& transcript() {
  // Built on the first call and kept until the program exits. Both benchmarks call this before
  // their timed loop, so building is not measured.
  static const std::string t = make_transcript(10 * 1024 * 1024);
  return t;
}

void BM_DecodeTranscript(benchmark::State& state) {
  const std::string& body = transcript();
  const size_t chunk = static_cast<size_t>(state.range(0));
  int64_t events = 0;
  for (auto _ : state) {
    int64_t n = 0;
    SseStreamReader reader([&](vesk::llm::StreamItem item) {
      benchmark::DoNotOptimize(item);
      ++n;
      return true;
    });
    // Chunks ignore event borders, so a piece may end inside a JSON string or a multi-byte
    // character; `substr` shortens the last one.
    for (size_t i = 0; i < body.size(); i += chunk) {
      reader.feed(std::string_view(body).substr(i, chunk));
    }
    reader.end_of_body();
    reader.finish();
    // Added only after `end_of_body` and `finish`, so items delivered during those calls count
    // too.
    events += n;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["events/s"] =
      benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  state.counters["events"] =
      benchmark::Counter(static_cast<double>(events) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_DecodeTranscript)->Arg(16 * 1024)->Arg(1500)->Unit(benchmark::kMillisecond);

// The same through the reader thread and the bounded channel, with a consumer.
class MemoryBody final : public vesk::sse::BodySource {
 public:
  MemoryBody(std::string_view body, size_t chunk) : body_(body), chunk_(chunk) {}
  // The end of the body is a successful result holding an empty optional. `pos_` may step past the
  // end after a short last piece, and the `>=` test keeps `substr` from throwing then.
  vesk::Result<std::optional<std::string>> next_chunk(const vesk::CancelToken&) override {
    if (pos_ >= body_.size()) return std::optional<std::string>();
    std::string piece(body_.substr(pos_, chunk_));
    pos_ += chunk_;
    return std::optional<std::string>(std::move(piece));
  }

 private:
  // Not owned: the viewed text must outlive the stream, which the static transcript does.
  std::string_view body_;
  size_t chunk_;
  size_t pos_ = 0;
};

void BM_ThreadedStream(benchmark::State& state) {
  const std::string& body = transcript();
  int64_t events = 0;
  for (auto _ : state) {
    // Built inside the loop, so setting up and tearing down the stream is part of the measured
    // time.
    vesk::sse::SseStream stream(std::make_unique<MemoryBody>(body, 16 * 1024), vesk::CancelToken());
    while (auto item = stream.recv()) {
      benchmark::DoNotOptimize(*item);
      ++events;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["events/s"] =
      benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
// Wall time is used because the default CPU time covers only the benchmark's own thread and would
// miss the reader's work.
BENCHMARK(BM_ThreadedStream)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
