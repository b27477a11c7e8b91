#include <gtest/gtest.h>

#include <barrier>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "core/runtime/builder.h"
#include "tests/support/temp_dir.h"

namespace vesk::runtime {
namespace {

namespace fs = std::filesystem;

// Two starts of the same new session at one instant (two scripted runs naming it): one
// holds the session, the other is refused. The refused one made nothing that is its own
// to remove, whichever of the two created the directory: the session that runs keeps
// every file.
TEST(StartUpCleanupTest, ARefusedSecondOpenerLeavesTheRunningSessionAlone) {
  test_support::TempDir tmp{"vesk-cleanup"};
  const auto options = [&](const std::string& name) {
    RuntimeOptions o;
    o.config.model = "m";
    o.config.api_key = "k";
    o.config.base_url = "http://127.0.0.1:9";
    o.config.log_events = false;
    o.session = SessionReference::named_or_new(name);
    o.home_dir = tmp.path();
    o.working_dir = tmp.path();
    o.layout = session::SessionLayout::Home;
    return o;
  };
  for (int round = 0; round < 40; ++round) {
    const std::string name = "shared" + std::to_string(round);
    std::optional<Result<OpenedSession>> results[2];
    std::barrier both(2);
    std::barrier done(2);
    const auto start = [&](int i) {
      both.arrive_and_wait();
      results[i].emplace(open_runtime_session(options(name), ui::null_ui_sink()));
      // The one that opened keeps the session until the other has ended.
      done.arrive_and_wait();
    };
    std::thread other(start, 1);
    start(0);
    other.join();
    int opened = 0;
    for (auto& r : results) {
      if (!*r) continue;
      ++opened;
      const fs::path dir = (*r)->resolved.paths.dir;
      EXPECT_TRUE(fs::exists(dir / "session.json")) << "round " << round;
      EXPECT_TRUE(fs::exists(dir / "conversation.jsonl")) << "round " << round;
    }
    EXPECT_GE(opened, 1) << "round " << round << ": "
                         << (*results[0] ? std::string() : results[0]->error().full()) << " / "
                         << (*results[1] ? std::string() : results[1]->error().full());
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace vesk::runtime
