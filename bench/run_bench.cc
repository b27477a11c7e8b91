// Whole-program figures of the built `vesk`: `--version` beside `/bin/true` (what any
// program start costs), and a one-prompt run from process start to the end of a turn
// whose model answers at once from a scripted server on 127.0.0.1 (the server's reply
// is immediate, so the figure is vesk's own start-up, session creation, request and
// shutdown). bench/run_bench compares the figures with their goals.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"

namespace {

using vesk::test_support::run_program;
using vesk::test_support::vesk_binary;

void run_repeatedly(benchmark::State& state, const std::vector<std::string>& argv) {
  for (auto _ : state) {
    auto r = run_program(argv);
    benchmark::DoNotOptimize(r.status);
  }
}

void BM_Version(benchmark::State& state) { run_repeatedly(state, {vesk_binary(), "--version"}); }
BENCHMARK(BM_Version)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_True(benchmark::State& state) { run_repeatedly(state, {"/bin/true"}); }
BENCHMARK(BM_True)->Unit(benchmark::kMillisecond)->UseRealTime();

// Start to the first request byte, and the whole one-turn run with its peak memory.
void BM_OnePromptRun(benchmark::State& state) {
  vesk::testing::ScriptedServer server;
  server.set_fallback([](const vesk::testing::RecordedRequest&) {
    return vesk::testing::Reply::sse().text("ok").finish("stop").usage(1, 1).done();
  });
  vesk::test_support::TempDir home("vesk-bench");
  double first_byte_ms = 0;
  long peak_kib = 0;
  for (auto _ : state) {
    const size_t before = server.request_count();
    const auto start = std::chrono::steady_clock::now();
    auto r = run_program({vesk_binary(), "hi"}, {{"VESK_HOME", home.path().string()},
                                                 {"HOME", home.path().string()},
                                                 {"DEEPSEEK_API_KEY", "k"},
                                                 {"DEEPSEEK_BASE_URL", server.base_url()}});
    benchmark::DoNotOptimize(r.status);
    if (r.status != 0) state.SkipWithError("the run failed");
    peak_kib = std::max(peak_kib, r.max_rss_kib);
    const auto request = server.request(before);
    first_byte_ms += std::chrono::duration<double, std::milli>(request.received_at - start).count();
  }
  state.counters["start_to_request_ms"] =
      benchmark::Counter(first_byte_ms, benchmark::Counter::kAvgIterations);
  state.counters["peak_mib"] = static_cast<double>(peak_kib) / 1024.0;
}
BENCHMARK(BM_OnePromptRun)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
