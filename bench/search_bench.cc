// Content search over the system header tree, against ripgrep in the same run.
//
// Both sides search /usr/include (or $VESK_BENCH_TREE) completely: vesk through the
// uncapped tree search behind `Grep` (grep-style lines built for every match), rg as a
// child process writing the same kind of lines to /dev/null. `Ratio/*` runs both in
// every iteration and reports their times and vesk/rg.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/tools/grep.h"

extern char** environ;

namespace {

using vesk::tools::GrepLines;
using vesk::tools::LineRegex;
using vesk::tools::LocalSearch;

const char* const kPatterns[] = {"std::vector<", "fn\\w+\\(|struct \\w+_t"};

std::string tree() {
  const char* t = std::getenv("VESK_BENCH_TREE");
  return t && *t ? t : "/usr/include";
}

// Matching lines and output bytes of one complete vesk search.
std::pair<size_t, size_t> vesk_search(const LineRegex& re) {
  LocalSearch s;
  s.root = tree();
  s.regex = &re;
  s.max_files = SIZE_MAX;
  s.max_results = SIZE_MAX;
  size_t matches = 0, bytes = 0;
  bool truncated = false;
  vesk::tools::grep_tree(
      s,
      [&](const std::string&, const std::string*, GrepLines& lines) {
        matches += lines.matches;
        bytes += lines.text.size();
        return true;
      },
      truncated);
  return {matches, bytes};
}

// One complete search in the Hashline mode (groups with headers; nothing recorded).
size_t vesk_hashline_search(const LineRegex& re) {
  LocalSearch s;
  s.root = tree();
  s.regex = &re;
  s.max_files = SIZE_MAX;
  s.max_results = SIZE_MAX;
  vesk::tools::HashlineSearch h;
  h.cwd = s.root;
  h.result_limit = SIZE_MAX;
  h.record = [](const std::string&, std::string_view, const std::vector<uint64_t>&) {
    return std::string("0000");
  };
  return vesk::tools::grep_local_hashline(s, h).size();
}

// Runs rg over the tree with its output to /dev/null; false when it cannot run.
bool rg_search(const char* pattern) {
  const std::string root = tree();
  std::vector<std::string> args = {"rg", "-n", "--no-heading", "--color", "never", pattern, root};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "rg", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) <= 1;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Vesk(benchmark::State& state) {
  auto re = LineRegex::compile(kPatterns[state.range(0)]);
  size_t matches = 0;
  for (auto _ : state) matches = vesk_search(*re).first;
  state.counters["matches"] = static_cast<double>(matches);
  state.SetLabel(kPatterns[state.range(0)]);
}

// The Hashline output stops at its 100000-byte cap, so this one measures a search that
// ends early on a common pattern; on the rare one it reads the whole tree.
void BM_VeskHashline(benchmark::State& state) {
  auto re = LineRegex::compile(kPatterns[state.range(0)]);
  for (auto _ : state) benchmark::DoNotOptimize(vesk_hashline_search(*re));
  state.SetLabel(kPatterns[state.range(0)]);
}

void BM_Rg(benchmark::State& state) {
  for (auto _ : state) {
    if (!rg_search(kPatterns[state.range(0)])) {
      state.SkipWithError("rg is not installed (scripts/install-deps)");
      return;
    }
  }
  state.SetLabel(kPatterns[state.range(0)]);
}

void BM_Ratio(benchmark::State& state) {
  auto re = LineRegex::compile(kPatterns[state.range(0)]);
  double vesk = 0, rg = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(vesk_search(*re));
    vesk += seconds_since(start);
    start = std::chrono::steady_clock::now();
    if (!rg_search(kPatterns[state.range(0)])) {
      state.SkipWithError("rg is not installed (scripts/install-deps)");
      return;
    }
    rg += seconds_since(start);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["vesk_ms"] = vesk / n * 1e3;
  state.counters["rg_ms"] = rg / n * 1e3;
  state.counters["vesk/rg"] = rg > 0 ? vesk / rg : 0;
  state.SetLabel(kPatterns[state.range(0)]);
}

BENCHMARK(BM_Vesk)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VeskHashline)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Rg)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ratio)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace
