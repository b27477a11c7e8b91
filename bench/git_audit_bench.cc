// The launcher's git record costs every sandboxed run one walk before it starts, and its
// check one walk after each call that may write. The tree: 100,000 directories, 30 of
// them nested repositories as git init leaves them (hooks with their samples, a
// configuration), inside a top repository, the rest source directories with two files
// each; left to age past the file system's timestamp granularity, as a user's tree is.
//
// Targets (an optimised build): the record 0.3 s, a check after one call 0.1 s.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESK_BUILD_BENCH=ON
//     -DVESK_BUILD_TESTS=ON
//   cmake --build build/bench --target git_audit_bench
//   build/bench/git_audit_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/sandbox/git_audit.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kDirectories = 100000;
constexpr size_t kRepositories = 30;

// The writable root held open as the launcher holds it, for as long as the check runs.
struct HeldRoot {
  explicit HeldRoot(const fs::path& root)
      : fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {
    if (fd >= 0) dirs[root.string()].push_back(fd);
  }
  ~HeldRoot() {
    if (fd >= 0) ::close(fd);
  }
  HeldRoot(const HeldRoot&) = delete;
  HeldRoot& operator=(const HeldRoot&) = delete;
  int fd;
  vesk::sandbox::HeldDirs dirs;
};

void write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

void make_git_dir(const fs::path& git) {
  for (const char* d : {"objects/pack", "refs/heads", "refs/tags", "hooks", "info"}) {
    fs::create_directories(git / d);
  }
  write(git / "HEAD", "ref: refs/heads/main\n");
  write(git / "config", "[core]\n\trepositoryformatversion = 0\n\tbare = false\n");
  for (const char* h : {"pre-commit", "pre-push", "commit-msg", "fsmonitor-watchman"}) {
    write(git / "hooks" / (std::string(h) + ".sample"), std::string(2000, '#'));
  }
}

class Tree {
 public:
  Tree() {
    // VESK_BENCH_TREE names a directory to keep the tree in between runs (made once,
    // never removed): building it takes longer than the runs.
    if (const char* keep = std::getenv("VESK_BENCH_TREE"); keep && *keep) {
      root_ = keep;
      kept_ = true;
      if (fs::exists(root_ / ".made")) return;
      fs::create_directories(root_);
    } else {
      std::string tmpl = (fs::temp_directory_path() / "vesk-git-audit-bench-XXXXXX").string();
      if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
      root_ = tmpl;
    }
    make_git_dir(root_ / ".git");
    // Directories in groups of 100 under groups of 100 (about 10,000 groups of ten).
    size_t dirs = 1;
    for (size_t g = 0; dirs < kDirectories; ++g) {
      const fs::path group = root_ / ("pkg" + std::to_string(g / 100)) / ("g" + std::to_string(g));
      // The nested repositories, spread through the tree.
      if (g % 300 == 0 && g / 300 < kRepositories) make_git_dir(group / ".git");
      for (size_t d = 0; d < 10 && dirs < kDirectories; ++d, ++dirs) {
        const fs::path dir = group / ("m" + std::to_string(d));
        fs::create_directories(dir);
        for (int f = 0; f < 2; ++f) write(dir / ("f" + std::to_string(f) + ".cc"), "int x;\n");
      }
    }
    ::sleep(4);
    if (kept_) write(root_ / ".made", "");
  }
  ~Tree() {
    if (kept_) return;
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

  // What call `n` writes: a file changed in place in one directory, and a new directory
  // with a file in another.
  void call(size_t n) const {
    const size_t g = (n * 37) % 9000;
    const fs::path dir = root_ / ("pkg" + std::to_string(g / 100)) / ("g" + std::to_string(g)) / "m3";
    std::ofstream(dir / "f0.cc", std::ios::binary | std::ios::app) << "int y;\n";
    const fs::path made = dir / ("new" + std::to_string(n));
    fs::create_directories(made);
    write(made / "a.cc", "int z;\n");
  }

 private:
  fs::path root_;
  bool kept_ = false;
};

const Tree& tree() {
  static const Tree t;
  return t;
}

vesk::sandbox::GitAuditLimits limits() {
  vesk::sandbox::GitAuditLimits l;
  // The checks here run a few milliseconds apart, where a user's calls come seconds
  // apart: with the rule for times too recent to tell, each check would list again every
  // directory the calls of the last three seconds made.
  l.recent_ns = 0;
  return l;
}

void BM_Record(benchmark::State& state) {
  const std::vector<vesk::sandbox::SandboxMount> mounts = {{tree().root().string(), true}};
  for (auto _ : state) {
    const HeldRoot held(tree().root());
    auto audit = vesk::sandbox::GitAudit::record(mounts, {}, held.dirs, limits(), {});
    benchmark::DoNotOptimize(audit);
    state.counters["git_dirs"] = static_cast<double>(audit.existing().git_dirs.size());
    state.counters["directories"] = static_cast<double>(audit.last_stats().directories_walked);
  }
}
BENCHMARK(BM_Record)->Unit(benchmark::kMillisecond);

void BM_CheckAfterOneCall(benchmark::State& state) {
  const std::vector<vesk::sandbox::SandboxMount> mounts = {{tree().root().string(), true}};
  const HeldRoot held(tree().root());
  auto audit = vesk::sandbox::GitAudit::record(mounts, {}, held.dirs, limits(), {});
  // Numbered on across runs and repetitions (and processes, on a kept tree): each call
  // makes a directory no call made before.
  static size_t n = std::getenv("VESK_BENCH_TREE") ? static_cast<size_t>(::getpid()) * 100000 : 0;
  for (auto _ : state) {
    state.PauseTiming();
    tree().call(n++);
    state.ResumeTiming();
    auto lines = audit.set_aside_changes();
    benchmark::DoNotOptimize(lines);
  }
  const vesk::sandbox::GitAuditStats stats = audit.last_stats();
  state.counters["walked"] = static_cast<double>(stats.directories_walked);
  state.counters["listed"] = static_cast<double>(stats.directories_listed);
}
BENCHMARK(BM_CheckAfterOneCall)->Unit(benchmark::kMillisecond);

}  // namespace
