// FairMutex: a mutex that hands the lock over in arrival order (a ticket lock).
//
// A plain std::mutex lets a thread that keeps re-locking starve the others; here every caller
// of lock() gets the mutex in the order it asked. Meets the Lockable requirements, so
// std::unique_lock / std::lock_guard / std::scoped_lock work with it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>

#include "core/cancel.h"

namespace vesk::async {

class FairMutex {
 public:
  FairMutex() = default;
  FairMutex(const FairMutex&) = delete;
  FairMutex& operator=(const FairMutex&) = delete;

  // Blocks until every earlier caller has had and released the mutex, then takes it.
  void lock();
  // Like lock(), but gives up its place and returns false when `cancel` is cancelled first
  // (also when it is cancelled already). Returns true holding the mutex.
  bool lock(const CancelToken& cancel);
  // Takes the mutex only if it is free and nobody is queued for it.
  bool try_lock();
  // Releases the mutex to the next caller in line. Must be called by the holder.
  void unlock();

  // Number of callers waiting in line (the holder not counted). For tests.
  std::size_t queued_for_test() const;

 private:
  // Moves serving_ past tickets whose callers gave up. Needs mu_.
  void skip_abandoned();

  // mu_ guards every field; cv_ wakes the queued callers to check whose turn it is.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;          // the ticket that holds (or may take) the mutex
  std::set<std::uint64_t> abandoned_;  // tickets of cancelled lock() calls still ahead
};

}  // namespace vesk::async
