// Appending to a JSONL journal must cost O(record) whatever the journal's size:
// the tail repair reads one byte of a clean file, never the whole file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/session/jsonl.h"

namespace {

namespace fs = std::filesystem;

fs::path make_journal(size_t bytes) {
  char tmpl[] = "/tmp/vesk-jsonl-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) std::abort();
  const fs::path file = fs::path(tmpl) / "conversation.jsonl";
  const std::string line = "{\"role\":\"user\",\"content\":\"" + std::string(1000, 'x') + "\"}\n";
  std::ofstream out(file, std::ios::binary);
  for (size_t written = 0; written < bytes; written += line.size()) out << line;
  return file;
}

// Arg: size of the existing journal in MiB.
void BM_AppendRecord(benchmark::State& state) {
  const fs::path file = make_journal(static_cast<size_t>(state.range(0)) << 20);
  auto ops = vesk::base::real_file_ops();
  const std::string record =
      "{\"role\":\"assistant\",\"content\":\"" + std::string(1000, 'y') + "\"}\n";
  for (auto _ : state) {
    auto st = vesk::session::append_jsonl_record(*ops, file, record, false, vesk::base::SecretMask());
    if (!st) state.SkipWithError(st.error().full().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * record.size()));
  fs::remove_all(file.parent_path());
}
BENCHMARK(BM_AppendRecord)->Arg(1)->Arg(64)->Arg(256);

// Arg: length of a torn last line in KiB; the repair cost follows it, not the file.
void BM_RepairTornTail(benchmark::State& state) {
  const fs::path file = make_journal(64 << 20);
  const std::string torn =
      "{\"k\":\"" + std::string(static_cast<size_t>(state.range(0)) << 10, 'z');
  auto ops = vesk::base::real_file_ops();
  for (auto _ : state) {
    state.PauseTiming();
    {
      std::ofstream out(file, std::ios::binary | std::ios::app);
      out << torn;
    }
    state.ResumeTiming();
    auto st = vesk::session::repair_jsonl_tail(*ops, file);
    if (!st) state.SkipWithError(st.error().full().c_str());
  }
  fs::remove_all(file.parent_path());
}
BENCHMARK(BM_RepairTornTail)->Arg(1)->Arg(64);

}  // namespace
