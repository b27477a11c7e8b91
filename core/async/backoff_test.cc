#include "core/async/backoff.h"

#include <gtest/gtest.h>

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

// The pauses between tries double from 1 ms up to 50 ms (each at least that long), and
// the tries stop once the limit has passed, not before.
TEST(BackoffTest, PausesGrowToTheirLongestAndStopAtTheLimit) {
  std::vector<Clock::time_point> at;
  RetryWait wait;
  EXPECT_EQ(retry_with_backoff(
                [&] {
                  at.push_back(Clock::now());
                  return at.size() == 10;
                },
                wait),
            RetryEnd::Done);
  ASSERT_EQ(at.size(), 10u);
  const std::chrono::milliseconds least[] = {1ms, 2ms, 4ms, 8ms, 16ms, 32ms, 50ms, 50ms, 50ms};
  for (size_t i = 0; i + 1 < at.size(); ++i) {
    EXPECT_GE(at[i + 1] - at[i], least[i]) << "pause " << i;
  }

  const Clock::time_point start = Clock::now();
  int tries = 0;
  wait.limit = 120ms;
  EXPECT_EQ(retry_with_backoff([&] { return ++tries < 0; }, wait), RetryEnd::TimedOut);
  EXPECT_GE(Clock::now() - start, 120ms);
  EXPECT_GE(tries, 2);
}

}  // namespace
}  // namespace vesk::async
