#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "core/tools/walk_order.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vesk::tools {
namespace {

namespace fs = std::filesystem;

constexpr size_t kFiles = 24;
constexpr size_t kNever = SIZE_MAX;

// A few microseconds of work per round that never gives up the processor: the search's
// helpers get out of step as the plan varies, at a cost that does not grow with the
// machine's load (a yield would hand the processor to every other runnable thread).
void busy_work(int rounds) {
  volatile unsigned sink = 0;
  for (int i = 0; i < rounds * 200; ++i) sink = sink + 1;
}

std::string name_of(const SearchEntry& e) { return fs::path(e.path).filename().string(); }
size_t number_of(const SearchEntry& e) { return std::stoul(name_of(e).substr(1)); }

// One random search: a plan of any thread count with tiny windows and budgets, and the
// file (by walk position) at which the work throws, the consumer stops, the consumer
// throws or the search is cancelled, if any.
struct Case {
  WalkPlan plan;
  size_t work_throws = kNever;
  size_t consumer_stops = kNever;
  size_t consumer_throws = kNever;
  size_t cancel_at = kNever;
  std::vector<size_t> weight;  // per file
  std::vector<int> spin;       // per file: rounds of busy work while working on it

  Case(const std::string& root, unsigned seed) {
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    plan.root = root;
    plan.threads = 1 + pick(8);
    plan.window = pick(4) == 0 ? 0 : 1 + pick(4);
    plan.result_budget = pick(3) == 0 ? 0 : pick(12);
    plan.max_files = pick(4) == 0 ? pick(kFiles + 2) : 5000;
    auto event = [&](size_t one_in) { return pick(one_in) == 0 ? pick(kFiles) : kNever; };
    work_throws = event(3);
    consumer_stops = event(3);
    consumer_throws = event(5);
    cancel_at = event(6);
    for (size_t i = 0; i < kFiles; ++i) {
      weight.push_back(pick(6));
      spin.push_back(pick(3) == 0 ? static_cast<int>(pick(40)) : 0);
    }
  }
  std::string describe(unsigned seed) const {
    return fmt::format(
        "seed {}: threads {} window {} budget {} max_files {} work_throws {} stops {} "
        "consumer_throws {} cancel {}",
        seed, plan.threads, plan.window, plan.result_budget, plan.max_files,
        static_cast<long>(work_throws), static_cast<long>(consumer_stops),
        static_cast<long>(consumer_throws), static_cast<long>(cancel_at));
  }
};

// Random plans over a small tree, with throws, stops and cancels at random files: every
// search ends, consumes a prefix of the walk in order with each file's own result, keeps
// no more files in flight than its window, and ends as the first event decides.
TEST(WalkOrderStressTest, RandomPlansEndInWalkOrderWithinTheWindow) {
  test_support::TempDir dir;
  for (size_t i = 0; i < kFiles; ++i)
    test_support::write_file(dir.path() / fmt::format("f{:03}", i), "");
  const std::string root = dir.path().string();

  for (unsigned seed = 0; seed < 300; ++seed) {
    Case c(root, seed);
    SCOPED_TRACE(c.describe(seed));
    const CancelToken cancel;
    c.plan.cancel = &cancel;
    const size_t window = c.plan.window > 0 ? c.plan.window : 2 * c.plan.threads + 2;

    std::atomic<int> in_flight{0};
    std::atomic<int> most{0};
    std::vector<size_t> consumed;
    bool truncated = false;
    auto status = run_in_walk_order<size_t>(
        c.plan,
        [&](const SearchEntry& e, const StopCheck&) {
          const int now = in_flight.fetch_add(1) + 1;
          int seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          const size_t n = number_of(e);
          busy_work(c.spin[n]);
          if (n == c.work_throws) throw std::runtime_error("work");
          return n;
        },
        [&](const SearchEntry& e, size_t& r) {
          EXPECT_EQ(r, number_of(e));
          consumed.push_back(r);
          in_flight.fetch_sub(1);
          if (r == c.cancel_at) cancel.cancel();
          if (r == c.consumer_throws) throw std::runtime_error("consumer");
          return r != c.consumer_stops;
        },
        truncated, [&](const size_t& r) { return c.weight[r]; });

    EXPECT_LE(static_cast<size_t>(most.load()), window);
    for (size_t i = 0; i < consumed.size(); ++i) ASSERT_EQ(consumed[i], i);

    // The files the walk reaches, and the first event among them.
    const size_t walked = std::min(kFiles, c.plan.max_files);
    const size_t first = std::min({c.work_throws, c.consumer_stops, c.consumer_throws});
    if (first >= walked) {
      // No throw or stop within the walk: all of it, or (cancelled) a prefix past the
      // cancel.
      ASSERT_TRUE(status) << status.error().message();
      if (c.cancel_at < walked) {
        EXPECT_GT(consumed.size(), c.cancel_at);
      } else {
        EXPECT_EQ(consumed.size(), walked);
        EXPECT_EQ(truncated, c.plan.max_files < kFiles);
      }
      continue;
    }
    // A work that throws at a later file may have been reached first by a helper
    // running ahead, and (when the cancel comes first) files past the cancel may not be
    // walked at all.
    const bool work_reachable = c.work_throws < walked;
    const bool cancelled_first = c.cancel_at < first;
    EXPECT_LE(consumed.size(), first + 1);
    // Cancelled before the event: the walk may end before reaching it.
    if (status && cancelled_first) continue;
    if (first == c.work_throws) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message(), "Error: search failed: work");
      EXPECT_LE(consumed.size(), first);
    } else if (first == c.consumer_throws) {
      ASSERT_FALSE(status);
      const std::string message = status.error().message();
      if (message == "Error: search failed: consumer") {
        EXPECT_EQ(consumed.size(), first + 1);
      } else {
        EXPECT_TRUE(work_reachable) << message;
        EXPECT_EQ(message, "Error: search failed: work");
      }
    } else {
      if (status) {
        EXPECT_EQ(consumed.size(), first + 1);
        EXPECT_FALSE(truncated);
      } else {
        EXPECT_TRUE(work_reachable);
        EXPECT_EQ(status.error().message(), "Error: search failed: work");
      }
    }
  }
}

}  // namespace
}  // namespace vesk::tools
