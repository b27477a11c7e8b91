/*
 * Drives the pool through submit, spawn and shutdown. Results and failures are read from the
 * receivers, which block until the job has ended, while counts are read from atomics only after
 * the workers are joined.
 */
#include "core/async/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <string>
#include <variant>

namespace vesk::async {
namespace {

TEST(BlockingPoolTest, SpawnReturnsResults) {
  BlockingPool pool(2);
  EXPECT_EQ(pool.thread_count(), 2u);
  auto a = pool.spawn([] { return std::string("done"); });
  auto b = pool.spawn([] {});
  EXPECT_EQ(a.recv(), "done");
  EXPECT_TRUE(b.recv().has_value());  // std::monostate for a void job
}

TEST(BlockingPoolTest, WorkersRunJobsAtTheSameTime) {
  BlockingPool pool(3);
  std::latch all_running(3);
  std::atomic<int> finished{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      all_running.arrive_and_wait();  // would never return if jobs ran one by one
      ++finished;
    }));
  }
  pool.shutdown();
  EXPECT_EQ(finished.load(), 3);
}

TEST(BlockingPoolTest, ThrowingJobIsContained) {
  // With a single worker, the second result can come only if the thread that ran the throwing job
  // goes on.
  BlockingPool pool(1);
  auto failed = pool.spawn([]() -> int { throw std::runtime_error("boom"); });
  auto next = pool.spawn([] { return 2; });
  EXPECT_EQ(failed.recv(), std::nullopt);
  EXPECT_EQ(next.recv(), 2);
}

TEST(BlockingPoolTest, ShutdownRunsQueuedJobsThenRefuses) {
  std::atomic<int> ran{0};
  {
    BlockingPool pool(1);
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(pool.submit([&] { ++ran; }));
    }
    pool.shutdown();
    EXPECT_EQ(ran.load(), 100);
    EXPECT_FALSE(pool.submit([&] { ++ran; }));
    // spawn still returns a receiver when the pool refuses the job; the sender is destroyed along
    // with the job, so recv() ends instead of blocking.
    auto refused = pool.spawn([] { return 1; });
    EXPECT_EQ(refused.recv(), std::nullopt);
    pool.shutdown();  // idempotent; the destructor calls it again
  }
  EXPECT_EQ(ran.load(), 100);
}

TEST(BlockingPoolTest, DestructorDrainsTheQueue) {
  // Outlives the pool, because queued jobs still increment it while the destructor runs.
  std::atomic<int> ran{0};
  {
    BlockingPool pool(2);
    for (int i = 0; i < 50; ++i) pool.submit([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 50);
}

}  // namespace
}  // namespace vesk::async
