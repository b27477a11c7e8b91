// Whole-program figures of the built `vesk`: `--version` beside `/bin/true` (what any
// program start costs), a one-prompt run from process start to the end of a turn
// whose model answers at once from a scripted server on 127.0.0.1 (the server's reply
// is immediate, so the figure is vesk's own start-up, session creation, request and
// shutdown), and the resume of a session whose journal is a sparse file of terabytes.
// bench/run_bench compares the figures with their goals.

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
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

// `--version` and `/bin/true` in turn, a pair per iteration (which goes first changes
// every time), so that the machine drifting between two separate runs does not move the
// ratio: the counters give the median of each and the median ratio of the pairs.
void BM_VersionAgainstTrue(benchmark::State& state) {
  const std::vector<std::string> version = {vesk_binary(), "--version"};
  const std::vector<std::string> truth = {"/bin/true"};
  const auto timed = [](const std::vector<std::string>& argv) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(run_program(argv).status);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
  };
  std::vector<double> v_ms, t_ms, ratios;
  for (auto _ : state) {
    const bool version_first = v_ms.size() % 2 == 0;
    const double a = timed(version_first ? version : truth);
    const double b = timed(version_first ? truth : version);
    v_ms.push_back(version_first ? a : b);
    t_ms.push_back(version_first ? b : a);
    ratios.push_back(v_ms.back() / t_ms.back());
  }
  const auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
  };
  state.counters["version_ms"] = median(v_ms);
  state.counters["true_ms"] = median(t_ms);
  state.counters["ratio"] = median(ratios);
}
BENCHMARK(BM_VersionAgainstTrue)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// Start to the first request byte, and the whole one-turn run with its CPU time and
// peak memory.
void BM_OnePromptRun(benchmark::State& state) {
  vesk::testing::ScriptedServer server;
  server.set_fallback([](const vesk::testing::RecordedRequest&) {
    return vesk::testing::Reply::sse().text("ok").finish("stop").usage(1, 1).done();
  });
  vesk::test_support::TempDir home("vesk-bench");
  double first_byte_ms = 0;
  double cpu_ms = 0;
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
    cpu_ms += r.cpu_seconds * 1e3;
    const auto request = server.request(before);
    first_byte_ms += std::chrono::duration<double, std::milli>(request.received_at - start).count();
  }
  state.counters["start_to_request_ms"] =
      benchmark::Counter(first_byte_ms, benchmark::Counter::kAvgIterations);
  state.counters["cpu_ms"] = benchmark::Counter(cpu_ms, benchmark::Counter::kAvgIterations);
  state.counters["peak_mib"] = static_cast<double>(peak_kib) / 1024.0;
}
BENCHMARK(BM_OnePromptRun)->Unit(benchmark::kMillisecond)->UseRealTime();

// Resuming a session whose journal is a sparse file of 8 TiB with no line feed (damaged,
// or planted): the run reads no more of it than a journal's longest line before it ends
// with an error naming the conversation, or goes on without the usage journal. Its wall
// time, CPU time and peak memory show what such a file costs. Args: 0 the conversation,
// 1 the usage journal.
void BM_ResumeWithSparseJournal(benchmark::State& state) {
  const bool conversation = state.range(0) == 0;
  const std::string journal = conversation ? "conversation.jsonl" : "usage.jsonl";
  vesk::testing::ScriptedServer server;
  server.set_fallback([](const vesk::testing::RecordedRequest&) {
    return vesk::testing::Reply::sse().text("ok").finish("stop").usage(1, 1).done();
  });
  double cpu_ms = 0;
  long peak_kib = 0;
  for (auto _ : state) {
    state.PauseTiming();
    vesk::test_support::TempDir home("vesk-bench");
    const std::filesystem::path work = home.path() / "work";
    std::filesystem::create_directories(work);
    const std::map<std::string, std::string> env = {{"VESK_HOME", home.path().string()},
                                                    {"HOME", home.path().string()},
                                                    {"DEEPSEEK_API_KEY", "k"},
                                                    {"DEEPSEEK_BASE_URL", server.base_url()}};
    if (run_program({vesk_binary(), "first question"}, env, "", work).status != 0) {
      state.SkipWithError("the first run failed");
      break;
    }
    std::filesystem::path planted;
    for (const auto& e : std::filesystem::recursive_directory_iterator(home.path() / ".vesk")) {
      if (e.path().filename() == "session.json") planted = e.path().parent_path() / journal;
    }
    std::filesystem::remove(planted);
    std::ofstream(planted, std::ios::binary).flush();
    if (planted.empty() || ::truncate(planted.c_str(), off_t{8} << 40) != 0) {
      state.SkipWithError("cannot plant the sparse journal");
      break;
    }
    state.ResumeTiming();
    auto r = run_program({vesk_binary(), "--continue", "go on"}, env, "", work);
    if (r.status != (conversation ? 1 : 0) || r.err.find(journal) == std::string::npos) {
      state.SkipWithError("the resumed run neither failed naming the file nor went on");
      break;
    }
    peak_kib = std::max(peak_kib, r.max_rss_kib);
    cpu_ms += r.cpu_seconds * 1e3;
  }
  state.counters["cpu_ms"] = benchmark::Counter(cpu_ms, benchmark::Counter::kAvgIterations);
  state.counters["peak_mib"] = static_cast<double>(peak_kib) / 1024.0;
}
BENCHMARK(BM_ResumeWithSparseJournal)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// The largest thread count, over the run, of any child or grandchild process of this
// one (measured programs start through a small helper; each /proc/<pid>/stat names the
// parent and the number of threads), sampled every millisecond until `done`.
long peak_child_threads(const std::atomic<bool>& done) {
  const long self = getpid();
  long peak = 0;
  struct Process {
    long pid = 0;
    long parent = 0;
    long threads = 0;
  };
  std::vector<Process> seen;
  while (!done.load()) {
    seen.clear();
    if (DIR* proc = opendir("/proc")) {
      while (const dirent* e = readdir(proc)) {
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // Fields after the command name, which ends with the last ')': state, ppid, ...
        const size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::vector<std::string> fields;
        for (size_t at = close + 2; at < line.size();) {
          const size_t end = std::min(line.find(' ', at), line.size());
          fields.push_back(line.substr(at, end - at));
          at = end + 1;
        }
        if (fields.size() < 18) continue;
        Process p;
        p.pid = std::atol(e->d_name);
        p.parent = std::atol(fields[1].c_str());
        p.threads = std::atol(fields[17].c_str());
        seen.push_back(p);
      }
      closedir(proc);
    }
    for (const Process& p : seen) {
      bool below = p.parent == self;
      for (const Process& q : seen) below = below || (q.pid == p.parent && q.parent == self);
      if (below) peak = std::max(peak, p.threads);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return peak;
}

// One response asking for 3,000 read-only calls: the threads the program needs stay
// bounded, and every result is logged.
void BM_ThreeThousandCalls(benchmark::State& state) {
  constexpr int kCalls = 3000;
  vesk::testing::ScriptedServer server;
  std::atomic<bool> ask{true};
  server.set_fallback([&](const vesk::testing::RecordedRequest&) {
    if (!ask.exchange(false)) {
      return vesk::testing::Reply::sse().text("done").finish("stop").usage(1, 1).done();
    }
    auto calls = vesk::testing::Reply::sse();
    for (int i = 0; i < kCalls; ++i) {
      calls.tool_call(i, "call_" + std::to_string(i), "Glob",
                      nlohmann::json{{"pattern", "none-" + std::to_string(i) + ".x"}}.dump());
    }
    return std::move(calls.finish("tool_calls").usage(1, 1).done());
  });
  long peak = 0;
  size_t results = 0;
  for (auto _ : state) {
    vesk::test_support::TempDir home("vesk-bench");
    ask = true;
    std::atomic<bool> done{false};
    std::thread sampler([&] { peak = std::max(peak, peak_child_threads(done)); });
    auto r = run_program({vesk_binary(), "look"}, {{"VESK_HOME", home.path().string()},
                                                   {"HOME", home.path().string()},
                                                   {"DEEPSEEK_API_KEY", "k"},
                                                   {"DEEPSEEK_BASE_URL", server.base_url()}},
                         "", home.path());
    done = true;
    sampler.join();
    if (r.status != 0) state.SkipWithError("the run failed");
    results = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path())) {
      if (entry.path().filename() != "events.jsonl") continue;
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        results += line.find("\"type\":\"tool_result\"") != std::string::npos;
      }
    }
  }
  state.counters["peak_threads"] = static_cast<double>(peak);
  state.counters["tool_results"] = static_cast<double>(results);
}
BENCHMARK(BM_ThreeThousandCalls)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
