// Loading a long conversation: a ~100 MB, 110,000-message conversation.jsonl loaded
// from index 0 and from a late start index, against nlohmann-json parsing every line.
// Each figure carries the peak resident memory of the process during the benchmark
// (VmHWM, reset before it starts).
//
//   build/test/store_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "core/base/json_parser.h"
#include "core/base/json_writer.h"
#include "core/base/redact.h"
#include "core/session/messages.h"
#include "core/session/pairing.h"
#include "core/session/conversation_store.h"

namespace {

namespace fs = std::filesystem;
using vesk::session::ConversationStore;
using vesk::session::Json;

constexpr size_t kMessages = 110'000;
constexpr size_t kLateStart = kMessages - 1'000;

// Text with the characters that real tool output carries: quotes, backslashes,
// tabs, newlines and some non-ASCII.
std::string prose(std::mt19937& rng, size_t length) {
  static const std::string words[] = {"int",    "return", "\"path\"", "x\\y",   "\t", "\n",
                                      "value,", "café",   "{",        "}",      "=>", "const",
                                      "auto",   "std::",  "vector",   "0x1f2e", ";",  "// note"};
  std::string out;
  out.reserve(length + 16);
  while (out.size() < length) {
    out += words[rng() % std::size(words)];
    out += ' ';
  }
  return out;
}

// One turn: a prompt, then rounds of an assistant response with a tool call and its
// result, sized so that the file averages ~910 bytes a message.
class Corpus {
 public:
  Corpus() {
    std::string tmpl = (fs::temp_directory_path() / "vesk-store-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    path_ = (dir_ / "conversation.jsonl").string();
    std::mt19937 rng(42);
    std::ofstream out(path_, std::ios::binary);
    size_t n = 0;
    while (n < kMessages) {
      write(out, vesk::session::user_prompt_message(prose(rng, 120)), n);
      for (int round = 0; round < 6 && n < kMessages; ++round) {
        const std::string id = "call_" + std::to_string(n);
        std::vector<Json> calls;
        calls.push_back(vesk::session::tool_use_block(
            id, Json{{"path", "src/module_" + std::to_string(n % 97) + ".cc"}, {"limit", 200}},
            "Read"));
        write(out,
              vesk::session::assistant_message(prose(rng, 260), prose(rng, 80), std::move(calls)),
              n);
        if (n >= kMessages) break;
        vesk::session::ToolResult result;
        result.tool_use_id = id;
        result.content = prose(rng, 1'200);
        write(out, vesk::session::build_tool_results_message({&result, 1}), n);
      }
    }
    bytes_ = fs::file_size(path_);
  }
  ~Corpus() { fs::remove_all(dir_); }

  const std::string& path() const { return path_; }
  size_t bytes() const { return bytes_; }

 private:
  static void write(std::ofstream& out, const Json& message, size_t& n) {
    out << vesk::json::dump(message) << '\n';
    ++n;
  }

  fs::path dir_;
  std::string path_;
  size_t bytes_ = 0;
};

const Corpus& corpus() {
  static const Corpus c;
  return c;
}

// Returns freed heap to the system first, so that one benchmark's peak does not
// carry over into the next.
void reset_peak_rss() {
  ::malloc_trim(0);
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

double peak_rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void finish(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus().bytes()));
  state.counters["file_MB"] = static_cast<double>(corpus().bytes()) / 1e6;
  state.counters["peak_MB"] = peak_rss_mb();
}

void BM_LoadFromStart(benchmark::State& state) {
  const size_t start = static_cast<size_t>(state.range(0));
  (void)corpus();
  reset_peak_rss();
  for (auto _ : state) {
    auto store = std::make_unique<ConversationStore>(corpus().path(), vesk::base::SecretMask());
    auto messages = store->load_conversation(start);
    if (!messages || messages->size() != kMessages - start) {
      state.SkipWithError("load failed");
      return;
    }
    benchmark::DoNotOptimize(messages->data());
    // Freeing the messages is not part of a load.
    state.PauseTiming();
    messages = {};
    store.reset();
    state.ResumeTiming();
  }
  finish(state);
}
BENCHMARK(BM_LoadFromStart)->Arg(0)->Arg(kLateStart)->Unit(benchmark::kMillisecond);

// The turn loop's reload of the active conversation once the cache holds it.
void BM_LoadFromCache(benchmark::State& state) {
  ConversationStore store(corpus().path(), vesk::base::SecretMask());
  if (!store.load_conversation(kLateStart)) {
    state.SkipWithError("load failed");
    return;
  }
  for (auto _ : state) {
    auto messages = store.load_conversation(kLateStart);
    benchmark::DoNotOptimize(messages->data());
  }
}
BENCHMARK(BM_LoadFromCache)->Unit(benchmark::kMicrosecond);

// Start-up pairing repair of a fully paired conversation (scans, writes nothing).
void BM_PairingRepairScan(benchmark::State& state) {
  (void)corpus();
  reset_peak_rss();
  for (auto _ : state) {
    ConversationStore store(corpus().path(), vesk::base::SecretMask());
    if (!vesk::session::repair_tool_pairing(store)) {
      state.SkipWithError("repair failed");
      return;
    }
  }
  finish(state);
}
BENCHMARK(BM_PairingRepairScan)->Unit(benchmark::kMillisecond);

// Reference: nlohmann-json reading the whole file, one value per line.
void BM_NlohmannParseEveryLine(benchmark::State& state) {
  (void)corpus();
  reset_peak_rss();
  for (auto _ : state) {
    std::ifstream in(corpus().path(), std::ios::binary);
    std::vector<nlohmann::json> messages;
    std::string line;
    while (std::getline(in, line)) messages.push_back(nlohmann::json::parse(line));
    benchmark::DoNotOptimize(messages.data());
    state.PauseTiming();
    messages = {};
    state.ResumeTiming();
  }
  finish(state);
}
BENCHMARK(BM_NlohmannParseEveryLine)->Unit(benchmark::kMillisecond);

// Reference: nlohmann-json only validating every line.
void BM_NlohmannAcceptEveryLine(benchmark::State& state) {
  (void)corpus();
  reset_peak_rss();
  for (auto _ : state) {
    std::ifstream in(corpus().path(), std::ios::binary);
    std::string line;
    size_t ok = 0;
    while (std::getline(in, line)) ok += nlohmann::json::accept(line);
    benchmark::DoNotOptimize(ok);
  }
  finish(state);
}
BENCHMARK(BM_NlohmannAcceptEveryLine)->Unit(benchmark::kMillisecond);

}  // namespace
