// WriterFirstSharedMutex: a read-write lock under which a waiting writer goes first.
//
// std::shared_mutex on glibc prefers readers: while readers keep overlapping, a writer can
// wait indefinitely behind them. Here a writer that asks for the lock waits only for the
// readers that already hold it; readers that arrive after it wait until it is done. Meets
// the SharedLockable requirements (std::shared_lock, std::unique_lock, std::lock_guard).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace vesk::async {

class WriterFirstSharedMutex {
 public:
  WriterFirstSharedMutex() = default;
  WriterFirstSharedMutex(const WriterFirstSharedMutex&) = delete;
  WriterFirstSharedMutex& operator=(const WriterFirstSharedMutex&) = delete;

  // Exclusive: waits for the current holders only, then takes the lock.
  void lock();
  bool try_lock();
  void unlock();

  // Shared: waits while a writer holds the lock or is waiting for it.
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

  // Writers waiting for the lock. For tests.
  std::size_t waiting_writers_for_test() const;

 private:
  mutable std::mutex mu_;  // guards the three counters below
  std::condition_variable readers_cv_;
  std::condition_variable writers_cv_;
  std::size_t readers_ = 0;
  std::size_t waiting_writers_ = 0;
  bool writer_ = false;
};

}  // namespace vesk::async
