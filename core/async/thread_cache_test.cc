#include "core/async/thread_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <latch>
#include <new>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vesk::async {
namespace {

// The thread one job ran on, waiting for the job's end.
std::thread::id thread_of_job(ThreadCache& cache) {
  std::thread::id id;
  EXPECT_TRUE(cache.run([&] { id = std::this_thread::get_id(); }).recv().has_value());
  return id;
}

TEST(ThreadCacheTest, ASequentialCallerReusesTheKeptThreadAndNoneIsKeptWithoutRoom) {
  ThreadCache kept(1);
  const std::thread::id first = thread_of_job(kept);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(thread_of_job(kept), first);
  EXPECT_EQ(kept.thread_count(), 1u);

  ThreadCache none(0);
  (void)thread_of_job(none);
  EXPECT_EQ(none.thread_count(), 0u);  // ended as soon as its job did
}

TEST(ThreadCacheTest, JobsStartAtOnceBeyondTheKeptThreadsAndTheSurplusEnds) {
  ThreadCache cache(2);
  constexpr int kJobs = 6;
  std::latch all(kJobs);
  std::vector<OneshotReceiver<std::monostate>> done;
  // Would never return if a job waited for a free thread.
  for (int i = 0; i < kJobs; ++i) done.push_back(cache.run([&] { all.arrive_and_wait(); }));
  for (auto& d : done) EXPECT_TRUE(d.recv().has_value());
  EXPECT_EQ(cache.thread_count(), 2u);
}

TEST(ThreadCacheTest, AJobsEndIsReportedBeforeItsThreadTakesAnotherJob) {
  ThreadCache cache(1);
  // A job that starts a second one waiting for the caller of the first (a request's
  // opening starts its stream's reader): its thread may find the second job queued.
  for (int i = 0; i < 200; ++i) {
    OneshotReceiver<std::monostate> second = make_oneshot<std::monostate>().receiver;
    auto [release, released] = make_oneshot<std::monostate>();
    auto first = cache.run([&, released = std::move(released)]() mutable {
      second = cache.run([released = std::move(released)]() mutable { (void)released.recv(); });
    });
    ASSERT_TRUE(first.recv_for(std::chrono::seconds(30)).has_value()) << "iteration " << i;
    release.send(std::monostate{});
    EXPECT_TRUE(second.recv().has_value());
  }
}

TEST(ThreadCacheTest, AThrowingJobIsContainedAndItsCapturesGoBeforeItsEndIsReported) {
  ThreadCache cache(1);
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  auto done = cache.run([held = std::move(held)] { throw std::runtime_error("boom"); });
  EXPECT_TRUE(done.recv().has_value());
  EXPECT_TRUE(watch.expired());
  EXPECT_NE(thread_of_job(cache), std::thread::id());  // the cache still runs jobs
}

TEST(ThreadCacheTest, DestructionWaitsForRunningJobsAndTheJobsTheyStart) {
  std::atomic<int> finished{0};
  {
    auto cache = std::make_shared<ThreadCache>(1);
    std::latch started(1);
    (void)cache->run([&, raw = cache.get()] {
      started.count_down();
      (void)raw->run([&] { ++finished; });
      std::this_thread::yield();
      ++finished;
    });
    started.wait();
  }
  EXPECT_EQ(finished.load(), 2);
}

TEST(ThreadCacheTest, AJobMayDestroyItsCacheAndTheOtherJobsStillRunToTheEnd) {
  // The cache lives in storage the test reuses once it is destroyed, as freed memory
  // would be: a thread of the cache still reading it after the destruction fails here.
  alignas(ThreadCache) unsigned char storage[sizeof(ThreadCache)];
  auto* cache = new (storage) ThreadCache(1);
  std::atomic<bool> other_ran{false};
  std::latch other_started(1);
  auto [release, released] = make_oneshot<std::monostate>();
  // A job on another thread that is still running while the cache goes.
  auto other = cache->run([&, released = std::move(released)]() mutable {
    other_started.count_down();
    (void)released.recv();
    other_ran = true;
  });
  other_started.wait();
  auto destroyer = cache->run([&, release = std::move(release)]() mutable {
    release.send(std::monostate{});
    cache->~ThreadCache();  // joins the other thread, cannot join its own
    std::memset(storage, 0xA5, sizeof storage);
  });
  ASSERT_TRUE(destroyer.recv_for(std::chrono::seconds(60)).has_value());
  EXPECT_TRUE(other.recv().has_value());
  EXPECT_TRUE(other_ran.load());
}

}  // namespace
}  // namespace vesk::async
