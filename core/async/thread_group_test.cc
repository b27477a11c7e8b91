/*
 * Runs a thread group through its public calls and checks its bound, order, closing and deadline.
 * Bodies report through atomics, latches, a locked vector or cancel tokens, which the tests read
 * after waiting. In the tests that capture locals by reference, wait() has to return before the
 * scope ends, because those locals are declared after the group and die before it.
 */
#include "core/async/thread_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/cancel.h"

namespace vesk::async {
namespace {

using std::chrono::steady_clock;

TEST(ThreadGroupTest, ManyBodiesRunAtMostTheLimitAtOnceAndAllRun) {
  ThreadGroup group(4);
  std::atomic<int> running{0}, most{0}, done{0};
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(group.add([&] {
      const int now = ++running;
      int seen = most.load();
      // A failed exchange reloads `seen`, so the loop ends once the stored maximum has reached
      // `now`: with 2 stored and `now` at 3, either 3 goes in or another thread's larger value is
      // seen.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::yield();
      --running;
      ++done;
    }));
  }
  group.wait();
  EXPECT_EQ(done.load(), 200);
  EXPECT_LE(most.load(), 4);
  EXPECT_LE(group.peak(), 4u);
}

TEST(ThreadGroupTest, BodiesRunTogetherUpToTheLimit) {
  ThreadGroup group(3);
  std::latch all_three(3);
  for (int i = 0; i < 3; ++i) {
    // Would never return if the bodies ran one after another.
    ASSERT_TRUE(group.add([&] { all_three.arrive_and_wait(); }));
  }
  group.wait();
  EXPECT_EQ(group.peak(), 3u);
}

TEST(ThreadGroupTest, WaitingBodiesStartInTheOrderTheyWereAdded) {
  ThreadGroup group(1);
  std::mutex mu;
  std::vector<int> order;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(group.add([&, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
    }));
  }
  group.wait();
  ASSERT_EQ(order.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
}

TEST(ThreadGroupTest, CloseDropsBodiesNotStartedAndThrowingBodiesAreContained) {
  ThreadGroup group(1);
  CancelToken release;
  std::latch started(1);
  std::atomic<int> ran{0};
  ASSERT_TRUE(group.add([&] {
    started.count_down();
    release.wait();
    throw std::runtime_error("contained");
  }));
  // The only thread is held in the first body, so these five are accepted but stay queued until
  // close() drops them.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(group.add([&] { ++ran; }));
  started.wait();
  group.close();
  EXPECT_FALSE(group.add([&] { ++ran; }));
  release.cancel();
  group.wait();
  EXPECT_EQ(ran.load(), 0);
}

TEST(ThreadGroupTest, ABodyStillRunningAtTheDeadlineIsGivenUpAndEndsOnItsOwn) {
  CancelToken release, finished;
  {
    ThreadGroup group(2);
    ASSERT_TRUE(group.add([] {}));
    ASSERT_TRUE(group.add([release, finished, owned = std::make_shared<int>(7)] {
      release.wait();
      if (*owned == 7) finished.cancel();
    }));
    // The empty body ends, but the other still waits for `release`, so the 50 ms pass and the
    // result is false.
    EXPECT_FALSE(group.wait_until(steady_clock::now() + std::chrono::milliseconds(50)));
  }  // given up here: the body owns what it touches
  release.cancel();
  EXPECT_TRUE(finished.wait_for(std::chrono::seconds(30)));
}

}  // namespace
}  // namespace vesk::async
