// Content search over the system header tree, against ripgrep in the same run.
//
// Both sides search /usr/include (or $VESK_BENCH_TREE) completely: vesk in this process
// through the uncapped tree search behind `Grep` (grep-style lines built for every
// match), rg as a spawned child process writing the same kind of lines to /dev/null, so
// rg's figures include its process start. Wall and CPU time are reported for both. `VsRipgrep/*` runs both in
// every iteration over a table of patterns and reports their times, vesk/rg (the goal:
// at most 1.5) and the matching lines each found (`same` is 1 when they agree).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/tools/grep.h"

extern char** environ;

namespace {

using vesk::tools::GrepLines;
using vesk::tools::LineRegex;
using vesk::tools::LocalSearch;

const char* const kPatterns[] = {
    "\\w+\\([^)]*\\)",          // candidates that run across line ends
    "^$",                       // empty matches
    "^\\s*$",                   //
    "static_assert",            // a literal
    "(?i)namespace",            // a case-insensitive literal
    "uint32_t|int64_t|size_t",  // an alternation of literals
    "std::vector<",             //
    "fn\\w+\\(|struct \\w+_t",  // literal prefixes of two branches
};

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
  s.output_limit = SIZE_MAX;
  size_t matches = 0, bytes = 0;
  bool truncated = false;
  auto status = vesk::tools::grep_tree(
      s,
      [&](const std::string&, const std::string*, GrepLines& lines) {
        matches += lines.matches;
        bytes += lines.text.size();
        return true;
      },
      truncated);
  if (!status) return {SIZE_MAX, 0};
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
  auto out = vesk::tools::grep_local_hashline(s, h);
  return out ? out->size() : 0;
}

// Starts rg with `flags` over the tree, its standard output to `out_fd` (or /dev/null);
// 0 when it cannot start.
pid_t start_rg(const char* pattern, std::vector<std::string> flags, int out_fd = -1) {
  std::vector<std::string> args = {"rg", "--no-config", "--color", "never"};
  args.insert(args.end(), flags.begin(), flags.end());
  args.push_back("-e");
  args.push_back(pattern);
  args.push_back(tree());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "rg", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : 0;
}

double cpu_seconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Whether rg ran and ended with a match or none (not with an error); `cpu` receives
// its CPU time.
bool rg_ended_well(pid_t pid, double* cpu = nullptr) {
  int status = 0;
  rusage usage{};
  if (pid == 0 || ::wait4(pid, &status, 0, &usage) != pid) return false;
  if (cpu != nullptr) *cpu = cpu_seconds(usage);
  return WIFEXITED(status) && WEXITSTATUS(status) <= 1;
}

bool rg_search(const char* pattern, double& cpu) {
  return rg_ended_well(start_rg(pattern, {"-n", "--no-heading"}), &cpu);
}

// The CPU time of this whole process so far (every thread of the in-process search).
double own_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return cpu_seconds(usage);
}

// The matching lines rg finds: the sum of its per-file counts.
size_t rg_count(const char* pattern) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return SIZE_MAX;
  const pid_t pid = start_rg(pattern, {"-c", "--with-filename"}, fds[1]);
  ::close(fds[1]);
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  if (!rg_ended_well(pid)) return SIZE_MAX;
  size_t total = 0;
  for (size_t pos = 0; pos < out.size();) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) nl = out.size();
    const size_t colon = out.rfind(':', nl);
    if (colon != std::string::npos && colon > pos)
      total += std::strtoull(out.c_str() + colon + 1, nullptr, 10);
    pos = nl + 1;
  }
  return total;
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
// ends early on a common pattern; on a rare one it reads the whole tree.
void BM_VeskHashline(benchmark::State& state) {
  auto re = LineRegex::compile(kPatterns[state.range(0)]);
  for (auto _ : state) benchmark::DoNotOptimize(vesk_hashline_search(*re));
  state.SetLabel(kPatterns[state.range(0)]);
}

void BM_VsRipgrep(benchmark::State& state) {
  const char* pattern = kPatterns[state.range(0)];
  auto re = LineRegex::compile(pattern);
  double vesk = 0, rg = 0, vesk_cpu = 0, rg_cpu = 0;
  size_t vesk_matches = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    const double cpu_before = own_cpu_seconds();
    vesk_matches = vesk_search(*re).first;
    vesk_cpu += own_cpu_seconds() - cpu_before;
    vesk += seconds_since(start);
    start = std::chrono::steady_clock::now();
    double cpu = 0;
    if (!rg_search(pattern, cpu)) {
      state.SkipWithError("rg is not installed (scripts/install-deps)");
      return;
    }
    rg += seconds_since(start);
    rg_cpu += cpu;
  }
  const size_t rg_matches = rg_count(pattern);
  const auto n = static_cast<double>(state.iterations());
  state.counters["vesk_ms"] = vesk / n * 1e3;
  state.counters["rg_ms"] = rg / n * 1e3;
  state.counters["vesk/rg"] = rg > 0 ? vesk / rg : 0;
  state.counters["vesk_cpu_ms"] = vesk_cpu / n * 1e3;
  state.counters["rg_cpu_ms"] = rg_cpu / n * 1e3;
  state.counters["cpu_vesk/rg"] = rg_cpu > 0 ? vesk_cpu / rg_cpu : 0;
  state.counters["vesk_lines"] = static_cast<double>(vesk_matches);
  state.counters["rg_lines"] = static_cast<double>(rg_matches);
  state.counters["same"] = vesk_matches == rg_matches ? 1 : 0;
  state.SetLabel(pattern);
}

constexpr int kTable = static_cast<int>(std::size(kPatterns));

BENCHMARK(BM_Vesk)->DenseRange(0, kTable - 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VeskHashline)->Arg(0)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VsRipgrep)
    ->DenseRange(0, kTable - 1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);

}  // namespace
