#include "core/async/thread_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <latch>
#include <mutex>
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

// Jobs that each wait until the test lets them go, counting those that have started.
class Rendezvous {
 public:
  void arrive() {
    std::unique_lock lock(mu_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }
  // Whether `n` jobs are waiting together, bounded only so that a failure ends.
  bool all_arrived(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return arrived_ == n; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool released_ = false;
};

TEST(ThreadCacheTest, ASequentialCallerReusesTheKeptThreadAndNoneIsKeptWithoutRoom) {
  ThreadCache kept(1);
  const std::thread::id first = thread_of_job(kept);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(thread_of_job(kept), first);
  EXPECT_EQ(kept.thread_count(), 1u);

  ThreadCache none(0);
  for (int i = 0; i < 5; ++i) {
    (void)thread_of_job(none);
    EXPECT_EQ(none.thread_count(), 0u);  // ended as soon as its job did
    // Joined by the next job's start: only the last one waits for it.
    EXPECT_EQ(none.unjoined_count(), 1u);
  }
}

TEST(ThreadCacheTest, JobsStartAtOnceBeyondTheKeptThreadsAndTheSurplusEnds) {
  ThreadCache cache(2);
  constexpr int kJobs = 6;
  // A cold cache first, then a warm one: its kept idle threads take only as many of the
  // jobs as they are, and every other job gets a new thread at once.
  for (int round = 0; round < 50; ++round) {
    Rendezvous all;
    std::vector<OneshotReceiver<std::monostate>> done;
    for (int i = 0; i < kJobs; ++i) done.push_back(cache.run([&] { all.arrive(); }));
    // A job left waiting for a busy thread never arrives.
    const bool together = all.all_arrived(kJobs);
    all.release();
    for (auto& d : done) EXPECT_TRUE(d.recv().has_value());
    ASSERT_TRUE(together) << "round " << round;
    EXPECT_EQ(cache.thread_count(), 2u);
    // The surplus of this round waits to be joined; that of the rounds before is joined.
    EXPECT_LE(cache.unjoined_count(), 2u + kJobs) << "round " << round;
  }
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

// Runs what it holds when its thread ends.
struct AtThreadEnd {
  std::move_only_function<void()> run;
  ~AtThreadEnd() {
    if (run) run();
  }
};
thread_local AtThreadEnd at_thread_end;

// Has the calling thread send on `ended` when it ends.
void report_thread_end(OneshotSender<std::monostate> ended) {
  at_thread_end.run = [ended = std::move(ended)]() mutable { ended.send(std::monostate{}); };
}

TEST(ThreadCacheTest, DestructionWaitsForRunningJobsAndTheJobsTheyStart) {
  auto cache = std::make_unique<ThreadCache>(2);
  // A kept idle thread ends only once the destruction has begun, and so after the
  // destruction has taken the threads it joins first: a job started then is on a thread
  // the destruction did not see at its start.
  auto [idle_ended, idle_end] = make_oneshot<std::monostate>();
  auto [late_ended, late_end] = make_oneshot<std::monostate>();
  auto running = cache->run([&, raw = cache.get(), idle_end = std::move(idle_end),
                             late_ended = std::move(late_ended)]() mutable {
    ASSERT_TRUE(idle_end.recv_for(std::chrono::seconds(60)).has_value());
    // Started while this job runs, so on a thread of its own and not this one.
    auto [late_started, late_start] = make_oneshot<std::monostate>();
    (void)raw->run([late_ended = std::move(late_ended),
                    late_started = std::move(late_started)]() mutable {
      report_thread_end(std::move(late_ended));
      late_started.send(std::monostate{});
    });
    ASSERT_TRUE(late_start.recv_for(std::chrono::seconds(60)).has_value());
  });
  ASSERT_TRUE(cache
                  ->run([idle_ended = std::move(idle_ended)]() mutable {
                    report_thread_end(std::move(idle_ended));
                  })
                  .recv()
                  .has_value());
  cache.reset();
  EXPECT_TRUE(running.recv().has_value());
  // Joined: its thread has ended.
  EXPECT_TRUE(late_end.try_recv().has_value());
  // A thread left unjoined would end the process when the cache's last state goes with
  // it: that happens here, within this test, and not in a later one.
  (void)late_end.recv_for(std::chrono::seconds(60));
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
