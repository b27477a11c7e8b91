// The launcher's git check costs every sandboxed run a walk before it starts and one
// after it ends. The tree: 3000 directories, 100 of them repositories as git init
// leaves them (hooks with their samples, a configuration), the rest plain source
// directories with a few files each.
//
// Target: recording and checking together under 250 ms on a warm cache (about 0.2 s
// measured on a loaded 8-core virtual machine, nearly all of it in system calls).
//
//   build/test/git_audit_bench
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

class Tree {
 public:
  Tree() {
    std::string tmpl = (fs::temp_directory_path() / "vesk-git-audit-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root_ = tmpl;
    for (size_t r = 0; r < 100; ++r) {
      const fs::path repo = root_ / ("repo" + std::to_string(r));
      const fs::path git = repo / ".git";
      for (const char* d : {"objects/pack", "refs/heads", "refs/tags", "hooks", "info"}) {
        fs::create_directories(git / d);
      }
      write(git / "HEAD", "ref: refs/heads/main\n");
      write(git / "config", "[core]\n\trepositoryformatversion = 0\n\tbare = false\n");
      for (const char* h : {"pre-commit", "pre-push", "commit-msg", "post-update", "update",
                            "pre-rebase", "prepare-commit-msg", "fsmonitor-watchman"}) {
        write(git / "hooks" / (std::string(h) + ".sample"), std::string(2000, '#'));
      }
      for (size_t d = 0; d < 29; ++d) {
        const fs::path dir = repo / ("src" + std::to_string(d / 6)) / ("m" + std::to_string(d));
        fs::create_directories(dir);
        for (int f = 0; f < 3; ++f) write(dir / ("f" + std::to_string(f) + ".cc"), "int x;\n");
        }
    }
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

void BM_RecordAndCheck(benchmark::State& state) {
  static const Tree tree;
  const std::vector<vesk::sandbox::SandboxMount> mounts = {{tree.root().string(), true}};
  for (auto _ : state) {
    const HeldRoot held(tree.root());
    auto audit = vesk::sandbox::GitAudit::record(mounts, {}, held.dirs, {}, {});
    auto lines = audit.set_aside_changes();
    benchmark::DoNotOptimize(lines);
  }
}
BENCHMARK(BM_RecordAndCheck)->Unit(benchmark::kMillisecond);

// A tree of 20,000 directories (100 repositories as above, each in a tree of 191 source
// directories) on which the check runs after each call that may write: one call wrote a
// file in place and made a directory with a file below it (or six calls at once did, each
// somewhere else) since the last check, which then looks. The tree is left to age past
// the file system's timestamp granularity first, as a user's tree has.
//
// Target: 0.1 s a check, and six calls no dearer than one.
class BigTree {
 public:
  BigTree() {
    std::string tmpl = (fs::temp_directory_path() / "vesk-git-audit-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root_ = tmpl;
    size_t dirs = 0;
    for (size_t r = 0; r < 100; ++r) {
      const fs::path repo = root_ / ("repo" + std::to_string(r));
      const fs::path git = repo / ".git";
      for (const char* d : {"objects/pack", "refs/heads", "refs/tags", "hooks", "info"}) {
        fs::create_directories(git / d);
      }
      dirs += 9;  // the repository, .git, objects, objects/pack, refs, its two, hooks, info
      write(git / "HEAD", "ref: refs/heads/main\n");
      write(git / "config", "[core]\n\trepositoryformatversion = 0\n\tbare = false\n");
      for (const char* h : {"pre-commit", "pre-push", "commit-msg", "fsmonitor-watchman"}) {
        write(git / "hooks" / (std::string(h) + ".sample"), std::string(2000, '#'));
      }
      for (size_t d = 0; d < 173; ++d) {
        const fs::path dir = repo / ("src" + std::to_string(d / 10)) / ("m" + std::to_string(d));
        fs::create_directories(dir);
        dirs += d % 10 == 0 ? 2 : 1;
        for (int f = 0; f < 2; ++f) write(dir / ("f" + std::to_string(f) + ".cc"), "int x;\n");
      }
    }
    dirs_ = dirs;
    ::sleep(3);
  }
  ~BigTree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  size_t dirs() const { return dirs_; }

  // What call `n` writes: a file changed in place in one directory, and a new directory
  // with a file in another.
  void call(size_t n) const {
    const fs::path repo = root_ / ("repo" + std::to_string((n * 37) % 100));
    const fs::path dir = repo / ("src" + std::to_string(n % 18)) / ("m" + std::to_string((n % 18) * 10));
    std::ofstream(dir / "f0.cc", std::ios::binary | std::ios::app) << "int y;\n";
    const fs::path made = dir / ("new" + std::to_string(n));
    fs::create_directories(made);
    write(made / "a.cc", "int z;\n");
  }

 private:
  fs::path root_;
  size_t dirs_ = 0;
};

const BigTree& big_tree() {
  static const BigTree tree;
  return tree;
}

void check_after_calls(benchmark::State& state, size_t calls) {
  const BigTree& tree = big_tree();
  const std::vector<vesk::sandbox::SandboxMount> mounts = {{tree.root().string(), true}};
  vesk::sandbox::GitAuditLimits limits;
  limits.directories = 25000;
  // The checks here run a tenth of a second apart, where a user's calls come seconds
  // apart: with the rule for times too recent to tell, each check would list again every
  // directory the calls of the last three seconds made (some two hundred after six calls
  // a check), a cost of the benchmark's pace and not of the check.
  limits.recent_ns = 0;
  const HeldRoot held(tree.root());
  auto audit = vesk::sandbox::GitAudit::record(mounts, {}, held.dirs, limits, {});
  // Numbered on across runs and repetitions: each call makes a directory no call made
  // before (one made again would be no change).
  static size_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (size_t c = 0; c < calls; ++c) tree.call(n++);
    state.ResumeTiming();
    auto lines = audit.set_aside_changes();
    benchmark::DoNotOptimize(lines);
  }
  state.counters["directories"] = static_cast<double>(tree.dirs());
  // What the last check did: a check that lists or reads more than the calls changed
  // shows here.
  const vesk::sandbox::GitAuditStats stats = audit.last_stats();
  state.counters["listed"] = static_cast<double>(stats.directories_listed);
  state.counters["read"] = static_cast<double>(stats.control_files_read);
}

void BM_CheckAfterOneCall(benchmark::State& state) { check_after_calls(state, 1); }
BENCHMARK(BM_CheckAfterOneCall)->Unit(benchmark::kMillisecond);

void BM_CheckAfterSixParallelCalls(benchmark::State& state) { check_after_calls(state, 6); }
BENCHMARK(BM_CheckAfterSixParallelCalls)->Unit(benchmark::kMillisecond);

}  // namespace
