#include "core/tools/walk_order.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vesk::tools {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

struct Tree {
  TempDir dir;
  explicit Tree(int files) {
    for (int i = 0; i < files; ++i)
      test_support::write_file(dir.path() / fmt::format("f{:03}", i), "");
  }
  WalkPlan plan(size_t threads) const {
    WalkPlan p;
    p.root = dir.path().string();
    p.threads = threads;
    return p;
  }
};

std::string name_of(const SearchEntry& e) { return fs::path(e.path).filename().string(); }

// Runs a search of the 200 files of `tree` whose first file waits (a second at most)
// for more than `limit` files to be in flight (worked on, or done and not yet
// consumed), which they must not; returns the most there were. The results come back
// whole and in walk order.
template <class Weigh = Weightless>
int most_in_flight(const WalkPlan& plan, int limit, Weigh weigh = {}) {
  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0;
  int most = 0;
  std::vector<std::string> seen;
  bool truncated = true;
  auto status = run_in_walk_order<std::string>(
      plan,
      [&](const SearchEntry& e, const StopCheck&) {
        std::unique_lock lock(mu);
        most = std::max(most, ++in_flight);
        cv.notify_all();
        if (name_of(e) == "f000" && plan.threads > 1)
          cv.wait_for(lock, std::chrono::seconds(1), [&] { return in_flight > limit; });
        return name_of(e);
      },
      [&](const SearchEntry&, std::string& r) {
        seen.push_back(r);
        std::lock_guard lock(mu);
        --in_flight;
        return true;
      },
      truncated, weigh);
  EXPECT_TRUE(status);
  EXPECT_FALSE(truncated);
  EXPECT_EQ(seen.size(), 200u);
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], fmt::format("f{:03}", i));
  return most;
}

// Results come back in walk order while at most a small window of files is in flight:
// with the first file held up, the helpers run ahead only that far.
TEST(WalkOrderTest, WalkOrderWithABoundedWindow) {
  Tree tree(200);
  for (size_t threads : {1, 4}) {
    const int window = static_cast<int>(2 * threads + 2);
    EXPECT_LE(most_in_flight(tree.plan(threads), window), window) << threads;
  }
}

// Past the result budget no thread starts another file ahead of the one held up first:
// what is done and waiting stays within the budget and what the threads work on.
TEST(WalkOrderTest, ResultsWaitingStayWithinTheBudget) {
  Tree tree(200);
  const size_t threads = 4;
  WalkPlan plan = tree.plan(threads);
  // A window wider than the tree: the walk ends before the calling thread turns to the
  // files, so that a helper is the one held up and the calling thread waits.
  plan.window = 256;
  plan.result_budget = 10;  // two results of 5 bytes
  const int limit = 2 + static_cast<int>(threads);
  EXPECT_LE(most_in_flight(plan, limit, [](const std::string&) { return size_t{5}; }), limit);
}

// An exception on any thread ends the search as its failure; nothing is left running.
TEST(WalkOrderTest, AnExceptionIsTheSearchsFailure) {
  Tree tree(50);
  for (size_t threads : {1, 4}) {
    bool truncated = false;
    auto thrown = run_in_walk_order<int>(
        tree.plan(threads),
        [&](const SearchEntry& e, const StopCheck&) -> int {
          if (name_of(e) == "f031") throw std::bad_alloc();
          return 1;
        },
        [&](const SearchEntry&, int&) { return true; }, truncated);
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().message(), "Error: search failed: std::bad_alloc") << threads;

    auto consumer_threw = run_in_walk_order<int>(
        tree.plan(threads), [&](const SearchEntry&, const StopCheck&) { return 1; },
        [&](const SearchEntry& e, int&) -> bool {
          if (name_of(e) == "f007") throw std::runtime_error("boom");
          return true;
        },
        truncated);
    ASSERT_FALSE(consumer_threw);
    EXPECT_EQ(consumer_threw.error().message(), "Error: search failed: boom");
  }
}

TEST(WalkOrderTest, StopsAtTheFileLimitOrWhenTheConsumerSaysSo) {
  Tree tree(10);
  WalkPlan plan = tree.plan(3);
  plan.max_files = 4;
  size_t consumed = 0;
  bool truncated = false;
  auto count = [&](const SearchEntry&, int&) { return ++consumed < 100; };
  auto one = [](const SearchEntry&, const StopCheck&) { return 1; };
  ASSERT_TRUE(run_in_walk_order<int>(plan, one, count, truncated));
  EXPECT_EQ(consumed, 4u);
  EXPECT_TRUE(truncated);

  consumed = 0;
  plan.max_files = 100;
  ASSERT_TRUE(run_in_walk_order<int>(
      plan, one, [&](const SearchEntry&, int&) { return ++consumed < 3; }, truncated));
  EXPECT_EQ(consumed, 3u);
  EXPECT_FALSE(truncated);
}

}  // namespace
}  // namespace vesk::tools
