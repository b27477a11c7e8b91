// The edit tools diff a file's whole text after every edit, so two 10,000-line
// texts with 100 scattered changed lines must diff well under 10 ms.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "core/tools/diff.h"

namespace {

struct Texts {
  std::string old_text, new_text;
};

// Source-like lines (with a fair share of repeated ones, as blank lines and closing
// braces are in real files); `changes` of them are replaced, inserted or deleted at
// scattered places.
Texts make_texts(int lines, int changes) {
  std::mt19937 rng(42);
  Texts t;
  std::vector<std::string> base;
  for (int i = 0; i < lines; ++i) {
    switch (i % 10) {
      case 3:
        base.emplace_back("\n");
        break;
      case 7:
        base.emplace_back("    }\n");
        break;
      default:
        base.push_back("    let value_" + std::to_string(i) + " = compute(" +
                       std::to_string(i * 7) + ");\n");
    }
  }
  std::vector<std::string> changed = base;
  for (int c = 0; c < changes; ++c) {
    const size_t at = rng() % changed.size();
    switch (c % 3) {
      case 0:
        changed[at] = "    // edited " + std::to_string(c) + "\n";
        break;
      case 1:
        changed.insert(changed.begin() + at, "    inserted(" + std::to_string(c) + ");\n");
        break;
      default:
        changed.erase(changed.begin() + at);
        break;
    }
  }
  for (const auto& l : base) t.old_text += l;
  for (const auto& l : changed) t.new_text += l;
  return t;
}

void BM_UnifiedDiff10kLines100Changes(benchmark::State& state) {
  const Texts t = make_texts(10000, 100);
  for (auto _ : state) {
    auto d = vesk::tools::unified_diff("src/main.rs", t.old_text, t.new_text);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * (t.old_text.size() + t.new_text.size())));
}
BENCHMARK(BM_UnifiedDiff10kLines100Changes)->Unit(benchmark::kMillisecond);

void BM_FirstChangedLine10kLines100Changes(benchmark::State& state) {
  const Texts t = make_texts(10000, 100);
  for (auto _ : state) {
    auto r = vesk::tools::first_changed_line(t.old_text, t.new_text);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_FirstChangedLine10kLines100Changes)->Unit(benchmark::kMillisecond);

// Two unrelated texts: the worst case, every line changed (no time limit applies).
void BM_UnifiedDiffDisjoint(benchmark::State& state) {
  std::string a, b;
  for (int i = 0; i < state.range(0); ++i) {
    a += "a" + std::to_string(i) + "\n";
    b += "b" + std::to_string(i) + "\n";
  }
  for (auto _ : state) {
    auto d = vesk::tools::unified_diff("f", a, b);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_UnifiedDiffDisjoint)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
