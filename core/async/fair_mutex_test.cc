#include "core/async/fair_mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/deadline.h"

namespace vesk::async {
namespace {

using namespace std::chrono_literals;

// Waits until `m` has `n` callers waiting in line; fails the test when they never are.
void await_queue(const FairMutex& m, std::size_t n) {
  EXPECT_TRUE(test_support::wait_until([&] { return m.queued_for_test() == n; }))
      << n << " callers never waited in line";
}

TEST(FairMutexTest, HandsOverInArrivalOrder) {
  FairMutex m;
  m.lock();
  std::vector<int> order;
  std::vector<std::jthread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      std::unique_lock lock(m);
      order.push_back(i);
    });
    await_queue(m, i + 1);  // thread i is in line before thread i+1 starts
  }
  m.unlock();
  threads.clear();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(FairMutexTest, TryLockNeverJumpsTheQueue) {
  FairMutex m;
  ASSERT_TRUE(m.try_lock());
  EXPECT_FALSE(m.try_lock());
  std::jthread waiter([&] { std::lock_guard lock(m); });
  await_queue(m, 1);
  m.unlock();  // the turn goes to the waiter, not to a later try_lock
  waiter.join();
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

TEST(FairMutexTest, CancelledCallerGivesUpItsPlace) {
  FairMutex m;
  m.lock();
  CancelToken token;
  bool got = true;
  std::jthread quitter([&] { got = m.lock(token); });
  await_queue(m, 1);
  std::vector<int> order;
  std::jthread next([&] {
    m.lock();
    order.push_back(1);
    m.unlock();
  });
  await_queue(m, 2);
  token.cancel();
  quitter.join();
  EXPECT_FALSE(got);
  EXPECT_EQ(m.queued_for_test(), 1u);
  m.unlock();  // skips the abandoned ticket
  next.join();
  EXPECT_EQ(order, std::vector<int>{1});
  EXPECT_TRUE(m.try_lock());
  m.unlock();
  EXPECT_FALSE(m.lock(token));  // already cancelled: never takes it
  EXPECT_TRUE(m.lock(CancelToken()));
  m.unlock();
}

TEST(FairMutexTest, GuardsACounterUnderContention) {
  FairMutex m;
  long counter = 0;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        std::lock_guard lock(m);
        ++counter;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(counter, 8000);
}

}  // namespace
}  // namespace vesk::async
