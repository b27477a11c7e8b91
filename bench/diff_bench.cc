// The edit tools diff a file's whole text after every edit, so two 10,000-line
// texts with 100 scattered changed lines must diff well under 10 ms, and two different
// 100,000-line files (nothing in common, or only blank lines and braces) within a
// fraction of a second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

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

// Two unrelated texts: every line changed (no time limit applies). Texts without a
// common line cost time linear in their length.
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
BENCHMARK(BM_UnifiedDiffDisjoint)->Arg(2000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Two different source files of the same shape: their blank lines and closing braces
// are common, everything else differs. Lines that only one text holds are set aside
// before the search, which then runs over the common ones alone.
void BM_UnifiedDiffTwoDifferentSources(benchmark::State& state) {
  std::string a, b;
  for (int i = 0; i < state.range(0); ++i) {
    switch (i % 10) {
      case 3:
        a += "\n";
        b += "\n";
        break;
      case 7:
        a += "    }\n";
        b += "    }\n";
        break;
      default:
        a += "    let value_" + std::to_string(i) + " = compute();\n";
        b += "    other(" + std::to_string(i) + ");\n";
    }
  }
  for (auto _ : state) {
    auto d = vesk::tools::unified_diff("f", a, b);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_UnifiedDiffTwoDifferentSources)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The case the shortest script stays expensive for: a text against a shuffle of its
// own lines. Every line is common and nearly all of them move, so the search takes
// time proportional to the lines times the edits (memory stays linear): about 100
// times as long for 10 times the lines.
void BM_UnifiedDiffShuffledLines(benchmark::State& state) {
  std::vector<std::string> lines;
  for (int i = 0; i < state.range(0); ++i) lines.push_back("line " + std::to_string(i) + "\n");
  std::string a;
  for (const auto& l : lines) a += l;
  std::shuffle(lines.begin(), lines.end(), std::mt19937(3));
  std::string b;
  for (const auto& l : lines) b += l;
  for (auto _ : state) {
    auto d = vesk::tools::unified_diff("f", a, b);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_UnifiedDiffShuffledLines)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
