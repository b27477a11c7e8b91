// Listing sessions must cost one small read (session.json) and one stat
// (events.jsonl) per session, whatever the size of the sessions' journals.
// Each session here gets a sparse conversation.jsonl and events.jsonl of the
// given size: a listing that touched their contents would grow with it.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/session/listing.h"

namespace {

namespace fs = std::filesystem;
using vesk::session::SessionLayout;

constexpr int kSessions = 1000;
const fs::path kCwd = "/home/bench/project";

void sparse_file(const fs::path& p, off_t size) {
  std::ofstream(p, std::ios::binary).flush();
  if (::truncate(p.c_str(), size) != 0) std::abort();
}

// A home with kSessions sessions under the given layout's root.
fs::path make_home(SessionLayout layout, off_t journal_bytes) {
  char tmpl[] = "/tmp/vesk-listing-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) std::abort();
  const fs::path home(tmpl);
  const fs::path root = vesk::session::session_root_dir(home, kCwd, layout);
  for (int i = 0; i < kSessions; ++i) {
    const std::string id = "20261214-0900" + std::to_string(10000 + i);
    const fs::path dir = root / id;
    fs::create_directories(dir);
    vesk::session::SessionMetadata m =
        vesk::session::new_session_metadata(id, kCwd, "2026-12-14T09:00:00Z");
    m.alias = "alias-" + std::to_string(i);
    m.title = "Session number " + std::to_string(i) + " about the parser";
    m.first_prompt = std::string(400, 'p');
    std::ofstream(dir / "session.json", std::ios::binary)
        << vesk::session::write_session_metadata_json(m) << "\n";
    sparse_file(dir / "conversation.jsonl", journal_bytes);
    sparse_file(dir / "events.jsonl", journal_bytes);
  }
  return home;
}

// Args: layout (0 project, 1 home), journal size in MiB.
void BM_ListSessions(benchmark::State& state) {
  const auto layout = state.range(0) == 0 ? SessionLayout::Project : SessionLayout::Home;
  const fs::path home = make_home(layout, static_cast<off_t>(state.range(1)) << 20);
  for (auto _ : state) {
    auto listed = vesk::session::list_sessions(home, kCwd, layout);
    if (!listed || listed->size() != kSessions) {
      state.SkipWithError("listing failed");
      break;
    }
    benchmark::DoNotOptimize(listed->data());
  }
  state.SetItemsProcessed(state.iterations() * kSessions);
  fs::remove_all(home);
}
BENCHMARK(BM_ListSessions)
    ->Args({0, 0})
    ->Args({0, 64})
    ->Args({1, 0})
    ->Args({1, 64})
    ->Unit(benchmark::kMillisecond);

// The slowest resolution: a title substring, after the id, alias and prefix steps.
void BM_ResolveByTitle(benchmark::State& state) {
  const fs::path home = make_home(SessionLayout::Home, 0);
  for (auto _ : state) {
    auto r = vesk::session::resolve_session_reference("number 999 about", home, kCwd,
                                                      SessionLayout::Home);
    if (!r || !r->has_value()) {
      state.SkipWithError("resolution failed");
      break;
    }
  }
  fs::remove_all(home);
}
BENCHMARK(BM_ResolveByTitle)->Unit(benchmark::kMillisecond);

}  // namespace
