// Small helpers shared by the blocking waits of the concurrency kit and the cancel tokens.
#pragma once

#include <chrono>

namespace vesk::base {

// The steady-clock instant `timeout` from now, saturated so that a huge timeout (for example
// nanoseconds::max()) means "no deadline" instead of overflowing into the past. A negative
// timeout is treated as zero.
inline std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  if (timeout <= std::chrono::nanoseconds::zero()) return now;
  const auto room =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - now);
  if (timeout >= room) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

}  // namespace vesk::base
