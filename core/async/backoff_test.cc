#include "core/async/backoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace vesk::async {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How the tries end, and how many there were, for each thing that ends them.
TEST(BackoffTest, EachEndComesAtItsTurn) {
  struct Case {
    const char* name;
    int succeeds_at;  // the try that succeeds; 0: none
    std::chrono::milliseconds limit;
    bool cancelled;
    bool interrupted;
    RetryEnd end;
    int tries;
  };
  const Case cases[] = {
      {"success at the third try", 3, 10s, false, false, RetryEnd::Done, 3},
      {"a limit of zero tries once", 0, 0ms, false, false, RetryEnd::TimedOut, 1},
      {"a success at the first try beats a cancel", 1, 10s, true, true, RetryEnd::Done, 1},
      // After a failed try: the cancel, then the interrupt, then the time.
      {"cancelled before the start", 0, 0ms, true, true, RetryEnd::Cancelled, 1},
      {"interrupted before the start", 0, 0ms, false, true, RetryEnd::Interrupted, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RetryWait wait;
    wait.limit = c.limit;
    if (c.cancelled) wait.cancel.cancel();
    if (c.interrupted) {
      wait.interrupt = make_interrupt_flag();
      wait.interrupt->store(true);
    }
    int tries = 0;
    EXPECT_EQ(retry_with_backoff([&] { return ++tries == c.succeeds_at; }, wait), c.end);
    EXPECT_EQ(tries, c.tries);
  }
}

// The pauses between tries double from 1 ms up to 50 ms, and the tries stop once the
// limit has passed, not before. The pauses asked for are exactly those (each bounded
// from above as from below), each is waited out at least that long, and none reaches
// past the limit.
TEST(BackoffTest, PausesGrowToTheirLongestAndStopAtTheLimit) {
  std::vector<std::chrono::milliseconds> asked;
  RetryWait wait;
  wait.pause = [&](std::chrono::milliseconds pause) {
    asked.push_back(pause);
    return wait.cancel.wait_for(pause);
  };
  std::vector<Clock::time_point> at;
  EXPECT_EQ(retry_with_backoff(
                [&] {
                  at.push_back(Clock::now());
                  return at.size() == 10;
                },
                wait),
            RetryEnd::Done);
  ASSERT_EQ(at.size(), 10u);
  const std::vector<std::chrono::milliseconds> pauses = {1ms,  2ms,  4ms,  8ms, 16ms,
                                                         32ms, 50ms, 50ms, 50ms};
  EXPECT_EQ(asked, pauses);
  for (size_t i = 0; i + 1 < at.size(); ++i) {
    EXPECT_GE(at[i + 1] - at[i], pauses[i]) << "pause " << i;
  }

  asked.clear();
  const Clock::time_point start = Clock::now();
  int tries = 0;
  wait.limit = 120ms;
  EXPECT_EQ(retry_with_backoff([&] { return ++tries < 0; }, wait), RetryEnd::TimedOut);
  EXPECT_GE(Clock::now() - start, 120ms);
  EXPECT_GE(tries, 2);
  // The pauses grow as before and are cut where the limit comes: together they take no
  // longer than the limit (and the millisecond a pause is rounded up to).
  ASSERT_FALSE(asked.empty());
  std::chrono::milliseconds total{0};
  for (size_t i = 0; i < asked.size(); ++i) {
    EXPECT_LE(asked[i], pauses[std::min(i, pauses.size() - 1)]) << "pause " << i;
    total += asked[i];
  }
  EXPECT_LE(total, wait.limit + 1ms);
}

}  // namespace
}  // namespace vesk::async
