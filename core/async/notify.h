// Notify: a wake-all signal with a generation counter.
//
// A waiter reads generation() before it checks its condition, then waits for the generation
// to change; a notify_all() that happens anywhere after the read wakes it, so the usual
// check-then-sleep race cannot lose a notification:
//   auto g = n.generation();
//   while (!ready()) { n.wait_changed(g); g = n.generation(); }
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "core/cancel.h"

namespace vesk::async {

class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // The number of notify_all() calls so far.
  std::uint64_t generation() const;

  // Advances the generation and wakes every waiter.
  void notify_all();

  // Blocks until the generation differs from `seen`.
  void wait_changed(std::uint64_t seen);
  // Same, giving up after `timeout`. Returns true when the generation changed.
  bool wait_changed(std::uint64_t seen, std::chrono::nanoseconds timeout);
  // Same, ending early when `cancel` is cancelled. Returns true when the generation changed
  // (a change wins over a cancel that happened too).
  bool wait_changed(std::uint64_t seen, const CancelToken& cancel);

 private:
  // mu_ guards generation_; cv_ wakes the waiters.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t generation_ = 0;
};

}  // namespace vesk::async
