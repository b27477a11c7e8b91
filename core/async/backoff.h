// Trying something again and again until it succeeds, with a growing pause between
// the tries: what a lock held by another process (which no call can wait on) needs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "core/cancel.h"

namespace vesk::async {

// How long the tries go on, and what ends them early.
struct RetryWait {
  std::chrono::milliseconds limit{10'000};
  CancelToken cancel;
  InterruptFlag interrupt;  // null: never raised
  // Waits out one pause of the given length; returns whether the cancel came meanwhile.
  // Null: waits on `cancel`. Tests see through it which pauses are asked for.
  std::function<bool(std::chrono::milliseconds)> pause = nullptr;
};

// How the tries ended.
enum class RetryEnd : uint8_t { Done, TimedOut, Cancelled, Interrupted };

// Calls `attempt` until it returns true. Between tries it pauses 1 ms, then twice as
// long each time up to 50 ms, never past the limit; a cancel ends a pause at once, a
// raised interrupt is seen at the next look. The first try is made whatever the wait
// (a limit of zero tries once); after a failed try the cancel is looked at first, then
// the interrupt, then the time.
RetryEnd retry_with_backoff(const std::function<bool()>& attempt, const RetryWait& wait);

}  // namespace vesk::async
