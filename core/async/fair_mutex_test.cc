#include "core/async/fair_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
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

// A caller cancelled just as its turn comes passes the turn on past the tickets
// abandoned behind it, so the next caller still in line gets the mutex. The turn comes
// inside the cancel: a callback of the quitter's own token hands the mutex over (the
// standard library runs the callback registered last first, so before the quitter's own
// wakes it), and the quitter finds both its turn and the cancel.
TEST(FairMutexTest, ACallerCancelledAsItsTurnComesSkipsTheAbandonedTicketsBehindIt) {
  FairMutex m;
  m.lock();
  CancelToken quitter_token;
  CancelToken gone_token;
  bool quitter_got = true;
  std::jthread quitter([&] { quitter_got = m.lock(quitter_token); });
  await_queue(m, 1);
  std::jthread gone([&] { EXPECT_FALSE(m.lock(gone_token)); });
  await_queue(m, 2);
  std::atomic<bool> last_got = false;
  std::jthread last([&] {
    m.lock();
    last_got = true;
    m.unlock();
  });
  await_queue(m, 3);
  gone_token.cancel();  // abandons the ticket between the quitter's and the last one's
  gone.join();
  const CancelRegistration hand_over = quitter_token.on_cancel([&] { m.unlock(); });
  quitter_token.cancel();
  quitter.join();
  EXPECT_FALSE(quitter_got);
  const bool passed_on = test_support::wait_until([&] { return last_got.load(); });
  EXPECT_TRUE(passed_on) << "the last caller never got the mutex";
  if (!passed_on) m.unlock();  // lets the stuck caller go, so that the test can end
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
