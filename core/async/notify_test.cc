/*
 * Checks that a wait given an earlier generation returns once a notify has moved past it, and that
 * a timeout or a cancel ends a wait whose generation has not moved.
 */
#include "core/async/notify.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "tests/support/thread_state.h"

namespace vesk::async {
namespace {

using namespace std::chrono_literals;

TEST(NotifyTest, NotifyAfterGenerationReadIsNeverMissed) {
  Notify n;
  const auto g = n.generation();
  n.notify_all();  // before the wait starts
  n.wait_changed(g);
  // The predicate is checked before any sleep, so a zero timeout still reports a generation that
  // has already moved.
  EXPECT_TRUE(n.wait_changed(g, 0ns));
  EXPECT_EQ(n.generation(), g + 1);
}

TEST(NotifyTest, WakesEveryWaiter) {
  Notify n;
  const auto g = n.generation();
  std::atomic<int> woke{0};
  std::latch started(4);
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      started.count_down();
      n.wait_changed(g);
      ++woke;
    });
  }
  // The latch proves only that the threads run, not that they sleep; one that reaches its wait
  // after the notify returns at once, since g is already old.
  started.wait();
  n.notify_all();
  waiters.clear();
  EXPECT_EQ(woke.load(), 4);
}

TEST(NotifyTest, TimeoutAndCancel) {
  Notify n;
  const auto g = n.generation();
  EXPECT_FALSE(n.wait_changed(g, 5ms));
  CancelToken token;
  const pid_t waiter = test_support::current_thread_id();
  std::atomic<bool> returned{false};
  std::jthread canceller([&] {
    // Once the wait below has begun.
    test_support::wait_until_done_or_asleep(waiter, [&] { return returned.load(); });
    token.cancel();
  });
  EXPECT_FALSE(n.wait_changed(g, token));
  returned = true;
  n.notify_all();
  EXPECT_TRUE(n.wait_changed(g, token));  // a change wins over the cancel
}

}  // namespace
}  // namespace vesk::async
