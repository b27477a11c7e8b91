// The refused-write line is looked for after every failed call inside the sandbox, with
// the call's whole command text: its cost must grow with the text's size and no faster
// (a reading of a 40 KB text's "cd"s once took 48 s). A text of 10, 40 and 160 KB of
// "cd"s, "&&"s and nested subshells, with an output that names a temporary file renamed
// over a held file, against a record of 5,000 walled paths.
#include <benchmark/benchmark.h>

#include <string>

#include "core/sandbox/refusal_lines.h"

namespace {

void BM_RefusedWalledPaths(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0)) * 1024;
  std::string command;
  for (int i = 0; command.size() < size; ++i) {
    command += (i % 2 ? "(cd d" : "cd e") + std::to_string(i) + (i % 3 ? " && " : "; ");
  }
  command += "sed -i s/a/b/ x";
  vesk::sandbox::Walled walled;
  walled.repositories = 1;
  for (int i = 0; i < 5000; ++i) walled.read_only.push_back("/w/r" + std::to_string(i) + "/.git");
  walled.read_only.push_back("/w/x");
  const std::string output =
      "sed: cannot rename ./sedAb: Device or resource busy\n"
      "error: could not lock config file .git/config: Read-only file system\n";
  for (auto _ : state) {
    benchmark::DoNotOptimize(vesk::sandbox::refused_walled_paths(output, command, "/w", walled));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(command.size()));
}
BENCHMARK(BM_RefusedWalledPaths)->Arg(10)->Arg(40)->Arg(160)->Unit(benchmark::kMicrosecond);

}  // namespace
