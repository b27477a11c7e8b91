/*
 * Calls the given function on the caller's own thread until it succeeds, or until a failed try
 * finds a cancel, a raised interrupt or a passed steady-clock deadline.
 */
#include "core/async/backoff.h"

#include <algorithm>

namespace vesk::async {

RetryEnd retry_with_backoff(const std::function<bool()>& attempt, const RetryWait& wait) {
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::milliseconds kLongestPause{50};
  const Clock::time_point deadline = Clock::now() + wait.limit;
  std::chrono::milliseconds pause{1};
  for (;;) {
    if (attempt()) return RetryEnd::Done;
    if (wait.cancel.is_cancelled()) return RetryEnd::Cancelled;
    if (wait.interrupt && wait.interrupt->load()) return RetryEnd::Interrupted;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return RetryEnd::TimedOut;
    // Rounded up, so 0.3 ms left gives a 1 ms pause; rounding down would give zero-length pauses
    // until the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    const std::chrono::milliseconds next = std::min(pause, left);
    if (wait.pause ? wait.pause(next) : wait.cancel.wait_for(next)) return RetryEnd::Cancelled;
    pause = std::min(pause * 2, kLongestPause);
  }
}

}  // namespace vesk::async
