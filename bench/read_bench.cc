// Read must not load a large file whole: a whole-file read above the read limit costs
// its first lines and last 8 KiB, and a range near the start of a large file stops
// scanning after the range. Both should stay flat as the file grows. The TAG of the
// largest editable content (4 MiB) is computed on every snapshot recording.
//
// Targets:
// - one Read of a 1 MiB file, run and shaped as the runner does it (file header, read
//   ledger, snapshot), in either edit mode: under 10 ms;
// - 32 concurrent re-reads of a range of a 100 MiB file that an earlier read showed
//   (each answered with the unchanged notice): no slower than 32 fresh reads of it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/llm/stream_event.h"
#include "core/tools/file_state.h"
#include "core/tools/read.h"
#include "core/tools/runner.h"
#include "core/tools/snapshot.h"

namespace {

namespace fs = std::filesystem;
using vesk::tools::ToolContext;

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

ToolContext context(const fs::path& dir, vesk::config::EditMode mode) {
  ToolContext ctx;
  ctx.cwd = dir;
  ctx.settings.edit_mode = mode;
  ctx.file_state = std::make_shared<vesk::tools::FileState>();
  ctx.read_ledger = std::make_shared<vesk::tools::ReadObservationLedger>();
  ctx.file_change_counter = std::make_shared<std::atomic<uint64_t>>(0);
  ctx.compaction_counter = std::make_shared<std::atomic<uint64_t>>(0);
  return ctx;
}

vesk::llm::ToolCall read_call(const std::string& target) {
  vesk::llm::ToolCall call;
  call.id = "call_1";
  call.name = "Read";
  call.args["path"] = target;
  call.input = std::make_shared<const nlohmann::json>(nlohmann::json{{"path", target}});
  return call;
}

// One Read as the runner executes it: run, classify, shape (header, ledger, budget).
void read_once(benchmark::State& state, const ToolContext& ctx, const vesk::llm::ToolCall& call) {
  static const vesk::tools::ReadTool tool;
  auto out = vesk::tools::execute_builtin_tool(call, ctx, &tool);
  if (!out) state.SkipWithError(out.error().message().c_str());
  benchmark::DoNotOptimize(out);
}

void run_read(benchmark::State& state, const char* target) {
  const fs::path file = make_file(static_cast<size_t>(state.range(0)) << 20);
  const ToolContext ctx = context(file.parent_path(), vesk::config::EditMode::Replace);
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

// A whole-file Read of a 1 MiB file within a limit that lets it be shown, run and
// shaped; a fresh ledger each time so that it is never answered as unchanged. The file
// is within the editable limit, so it is also recorded as a snapshot.
// Arg: 0 replace mode, 1 hashline mode.
void BM_ReadWhole1MiB(benchmark::State& state) {
  const fs::path file = make_file(1 << 20);
  ToolContext ctx = context(file.parent_path(), state.range(0) != 0
                                                    ? vesk::config::EditMode::Hashline
                                                    : vesk::config::EditMode::Replace);
  ctx.settings.tool_result_max_bytes = 4 << 20;
  ctx.settings.file_write_max_bytes = 4 << 20;
  const vesk::llm::ToolCall call = read_call("big.txt");
  for (auto _ : state) {
    state.PauseTiming();
    ctx.read_ledger = std::make_shared<vesk::tools::ReadObservationLedger>();
    state.ResumeTiming();
    read_once(state, ctx, call);
  }
  fs::remove_all(file.parent_path());
}
BENCHMARK(BM_ReadWhole1MiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// 32 Reads of one range of a 100 MiB file at once, on 32 threads. Arg 1: the range was
// read and recorded before, so each is a covered re-read; Arg 0: a fresh ledger, so
// each is a fresh read.
void BM_Read100MiBRange32Threads(benchmark::State& state) {
  const fs::path file = make_file(100 << 20);
  ToolContext ctx = context(file.parent_path(), vesk::config::EditMode::Replace);
  const vesk::llm::ToolCall call = read_call("big.txt:1000-1100");
  const bool reread = state.range(0) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    ctx.read_ledger = std::make_shared<vesk::tools::ReadObservationLedger>();
    if (reread) read_once(state, ctx, call);
    state.ResumeTiming();
    std::vector<std::thread> threads;
    for (int i = 0; i < 32; ++i) threads.emplace_back([&] { read_once(state, ctx, call); });
    for (std::thread& t : threads) t.join();
  }
  fs::remove_all(file.parent_path());
}
BENCHMARK(BM_Read100MiBRange32Threads)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_SnapshotTag4MiB(benchmark::State& state) {
  std::string text;
  while (text.size() < (4u << 20)) text += "    let value = compute(first, second);  \r\n";
  for (auto _ : state) benchmark::DoNotOptimize(vesk::tools::snapshot_tag(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SnapshotTag4MiB);

}  // namespace
