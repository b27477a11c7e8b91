/*
 * Tests writer priority step by step, then exclusion under load. The first test holds a read lock
 * until a writer is seen waiting, which fixes the order in which the later reader and the writer
 * get in. The second mixes four writer and four reader threads and looks for overlap.
 */
#include "core/async/rw_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace vesk::async {
namespace {

// Waits (generously) until `done` holds.
template <class Done>
bool eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(WriterFirstSharedMutex, AWaitingWriterWaitsOnlyForTheReadersAlreadyIn) {
  WriterFirstSharedMutex mu;
  mu.lock_shared();
  EXPECT_TRUE(mu.try_lock_shared());  // readers share
  mu.unlock_shared();

  std::atomic<bool> written{false};
  std::thread writer([&] {
    std::lock_guard lock(mu);
    written = true;
  });
  // The read lock still held here keeps the writer queued, so once the count reaches 1 it stays
  // there.
  ASSERT_TRUE(eventually([&] { return mu.waiting_writers_for_test() == 1; }));
  // A reader arriving now queues behind the writer instead of overtaking it.
  EXPECT_FALSE(mu.try_lock_shared());
  std::atomic<bool> late_reader_in{false};
  std::thread late_reader([&] {
    std::shared_lock lock(mu);
    late_reader_in = true;
    // Holds however late this thread starts: until the writer unlocks, either the waiting count or
    // writer_ keeps readers out.
    EXPECT_TRUE(written.load());
  });
  EXPECT_FALSE(written.load());
  mu.unlock_shared();  // the last reader that was in: the writer goes
  writer.join();
  late_reader.join();
  EXPECT_TRUE(late_reader_in.load());
  EXPECT_TRUE(mu.try_lock());
  EXPECT_FALSE(mu.try_lock_shared());
  mu.unlock();
}

TEST(WriterFirstSharedMutex, ManyReadersAndWritersKeepExclusion) {
  WriterFirstSharedMutex mu;
  int value = 0;
  std::atomic<int> readers_inside{0};
  std::atomic<bool> broken{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        std::unique_lock lock(mu);
        // Readers raise and lower this count inside their shared lock, so a writer seeing anything
        // but 0 has overlapped one.
        if (readers_inside.load() != 0) broken = true;
        ++value;
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        std::shared_lock lock(mu);
        ++readers_inside;
        (void)value;
        --readers_inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(broken.load());
  // Four writers add 2000 each to a plain int, so a lost update would leave less than 8000.
  EXPECT_EQ(value, 8000);
}

}  // namespace
}  // namespace vesk::async
