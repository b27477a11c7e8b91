// The Replace protocol's matching must stay linear in the file: a one-character
// old_text that occurs everywhere in a 1 MB file is refused as ambiguous in well under
// 50 ms, and the same with "all" set replaces every occurrence (write and diff
// included) in about as long. A 400-line old_text that resembles nothing in a
// 25,000-line file scores every window and still answers well under a second. An
// edit of a 100k-line file that changes every line is diffed once.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "core/base/redact.h"
#include "core/tools/replace.h"
#include "core/tools/replace_match.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string one_megabyte() {
  std::string content;
  while (content.size() < (1u << 20)) content += "abcdefghij klmnopqrstu vwxyz 0123456789\n";
  return content;
}

// Source-like lines, all different.
std::string source_lines(int lines, std::string_view name) {
  std::string out;
  for (int i = 0; i < lines; ++i) {
    out += "    let " + std::string(name) + "_" + std::to_string(i) + " = compute(" +
           std::to_string(i * 7) + ");\n";
  }
  return out;
}

void BM_FindMatchAmbiguousOneCharacter1MB(benchmark::State& state) {
  const std::string content = one_megabyte();
  for (auto _ : state) {
    auto outcome = vesk::tools::find_match(content, "a", true, 0.95, {});
    auto report =
        vesk::tools::ambiguity_report(content, outcome, "big.txt", vesk::base::SecretMask());
    benchmark::DoNotOptimize(report);
  }
}
BENCHMARK(BM_FindMatchAmbiguousOneCharacter1MB)->Unit(benchmark::kMillisecond);

// The whole call: read, match, write, diff. The file is put back before each round.
void run_replace_all(benchmark::State& state, const std::string& content,
                     const std::string& old_text, const std::string& new_text) {
  char dir[] = "/tmp/vesk-replace-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();
  const fs::path file = fs::path(dir) / "big.txt";
  vesk::tools::ToolContext ctx;
  ctx.cwd = dir;
  ctx.settings.edit_mode = vesk::config::EditMode::Replace;
  ctx.settings.file_write_max_bytes = 4u << 20;
  const json args = {{"path", "big.txt"},
                     {"edits", json::array({{{"old_text", old_text},
                                             {"new_text", new_text},
                                             {"all", true}}})}};
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    state.ResumeTiming();
    auto out = vesk::tools::run_replace_protocol(args, ctx);
    if (!out) state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  }
  fs::remove_all(dir);
}

void BM_ReplaceAllOneCharacter1MB(benchmark::State& state) {
  run_replace_all(state, one_megabyte(), "a", "A");
}
BENCHMARK(BM_ReplaceAllOneCharacter1MB)->Unit(benchmark::kMillisecond);

void BM_ReplaceAllEveryLine100kLines(benchmark::State& state) {
  run_replace_all(state, source_lines(100000, "value"), "compute(", "evaluate(");
}
BENCHMARK(BM_ReplaceAllEveryLine100kLines)->Unit(benchmark::kMillisecond);

void BM_FuzzyNoMatch400LinesIn25kLines(benchmark::State& state) {
  const std::string content = source_lines(25000, "value");
  std::string old_text;
  for (int i = 0; i < 400; ++i) {
    old_text += "  other_" + std::to_string(i * 13) + "(thing, " + std::to_string(i) + ");\n";
  }
  for (auto _ : state) {
    auto outcome = vesk::tools::find_match(content, old_text, true, 0.95, {});
    if (outcome.chosen) state.SkipWithError("unexpected match");
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_FuzzyNoMatch400LinesIn25kLines)->Unit(benchmark::kMillisecond);

// A fuzzy match that is found: the old text is a 40-line stretch of the file with
// its indentation changed and one line edited.
void BM_FuzzyMatch40LinesIn25kLines(benchmark::State& state) {
  const std::string content = source_lines(25000, "value");
  std::string old_text;
  for (int i = 12000; i < 12040; ++i) {
    old_text += "  let value_" + std::to_string(i) + " = compute(" +
                std::to_string(i == 12020 ? 1 : i * 7) + ");\n";
  }
  old_text.pop_back();
  for (auto _ : state) {
    auto outcome = vesk::tools::find_match(content, old_text, true, 0.95, {});
    if (!outcome.chosen) state.SkipWithError("no match");
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_FuzzyMatch40LinesIn25kLines)->Unit(benchmark::kMillisecond);

}  // namespace
