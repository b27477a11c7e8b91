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
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/sandbox/git_audit.h"

namespace {

namespace fs = std::filesystem;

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
    auto audit = vesk::sandbox::GitAudit::record(mounts, {}, {}, {});
    auto lines = audit.set_aside_changes();
    benchmark::DoNotOptimize(lines);
  }
}
BENCHMARK(BM_RecordAndCheck)->Unit(benchmark::kMillisecond);

}  // namespace
