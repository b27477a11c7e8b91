// Whole-program figures of the built `vesk`: `--version`, and a one-prompt run from
// process start to the end of a turn whose model answers at once from a scripted server
// on 127.0.0.1 (the server's reply is immediate, so the figure is vesk's own start-up,
// session creation, request and shutdown). Targets: --version within 5 ms; start-up to
// the first request byte within 20 ms.

#include <benchmark/benchmark.h>

#include <chrono>

#include "tests/support/run_program.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"

namespace {

using vesk::test_support::run_program;
using vesk::test_support::vesk_binary;

void BM_Version(benchmark::State& state) {
  for (auto _ : state) {
    auto r = run_program({vesk_binary(), "--version"});
    benchmark::DoNotOptimize(r.status);
  }
}
BENCHMARK(BM_Version)->Unit(benchmark::kMillisecond)->UseRealTime();

// Start to the first request byte, and the whole one-turn run.
void BM_OnePromptRun(benchmark::State& state) {
  vesk::testing::ScriptedServer server;
  server.set_fallback([](const vesk::testing::RecordedRequest&) {
    return vesk::testing::Reply::sse().text("ok").finish("stop").usage(1, 1).done();
  });
  vesk::test_support::TempDir home("vesk-bench");
  double first_byte_ms = 0;
  for (auto _ : state) {
    const size_t before = server.request_count();
    const auto start = std::chrono::steady_clock::now();
    auto r = run_program({vesk_binary(), "hi"}, {{"VESK_HOME", home.path().string()},
                                                 {"DEEPSEEK_API_KEY", "k"},
                                                 {"DEEPSEEK_BASE_URL", server.base_url()}});
    benchmark::DoNotOptimize(r.status);
    const auto request = server.request(before);
    first_byte_ms += std::chrono::duration<double, std::milli>(request.received_at - start).count();
  }
  state.counters["start_to_request_ms"] =
      benchmark::Counter(first_byte_ms, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_OnePromptRun)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
