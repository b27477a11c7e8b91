// Read must not load a large file whole: a whole-file read above the read limit costs
// its first 201 lines and last 8 KiB, and a range near the start of a large file stops
// scanning after the range. Both should stay flat as the file grows. The TAG of the
// largest editable content (4 MiB) is computed on every snapshot recording.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "core/tools/read.h"
#include "core/tools/snapshot.h"

namespace {

namespace fs = std::filesystem;

// A file of about `bytes` bytes of ordinary source-like lines, in a directory of its own.
fs::path make_file(size_t bytes) {
  char dir[] = "/tmp/vesk-read-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();
  const std::string line = "some source text of a typical width, with a few words\n";
  std::string content;
  content.reserve(bytes + line.size());
  while (content.size() < bytes) content += line;
  const fs::path file = fs::path(dir) / "big.txt";
  std::ofstream(file, std::ios::binary) << content;
  return file;
}

vesk::tools::ToolContext context(const fs::path& dir) {
  vesk::tools::ToolContext ctx;
  ctx.cwd = dir;
  ctx.settings.edit_mode = vesk::config::EditMode::Replace;
  return ctx;
}

void run_read(benchmark::State& state, const char* target) {
  const fs::path file = make_file(static_cast<size_t>(state.range(0)) << 20);
  const vesk::tools::ToolContext ctx = context(file.parent_path());
  const vesk::tools::ReadTool tool;
  const nlohmann::json args{{"path", target}};
  for (auto _ : state) {
    auto out = tool.run(args, ctx);
    if (!out) state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  }
  fs::remove_all(file.parent_path());
}

// Arg: file size in MiB.
void BM_ReadOversizedView(benchmark::State& state) { run_read(state, "big.txt"); }
BENCHMARK(BM_ReadOversizedView)->Arg(1)->Arg(16)->Arg(64);

void BM_ReadRangeNearStart(benchmark::State& state) { run_read(state, "big.txt:100-150"); }
BENCHMARK(BM_ReadRangeNearStart)->Arg(1)->Arg(16)->Arg(64);

void BM_SnapshotTag4MiB(benchmark::State& state) {
  std::string text;
  while (text.size() < (4u << 20)) text += "    let value = compute(first, second);  \r\n";
  for (auto _ : state) benchmark::DoNotOptimize(vesk::tools::snapshot_tag(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SnapshotTag4MiB);

}  // namespace
