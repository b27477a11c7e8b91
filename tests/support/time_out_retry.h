// Tests of a tool's time-out note need the child to have written its output before the
// time-out ends it; a machine too busy to start the child within the time-out gives
// nothing to check. Such a test runs the child again with a doubled time-out until
// the child got that far, so it checks on any machine, within the test's own limit.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <utility>

namespace vesk::test_support {

// Calls `run(seconds)` with 5, 10, 20, 40 and 80 seconds (155 in all, within the test
// time-out of 300) until `ready(result)` holds, and
// returns the time-out used with that result. Fails the test (and returns nullopt) when
// the child never got ready.
template <class Run, class Ready>
auto run_until_ready_within_time_out(Run run, Ready ready)
    -> std::optional<std::pair<int, decltype(run(5))>> {
  for (int seconds = 5; seconds <= 80; seconds *= 2) {
    auto result = run(seconds);
    if (ready(result)) return std::pair<int, decltype(run(5))>(seconds, std::move(result));
  }
  ADD_FAILURE() << "the child never wrote its output before its time-out";
  return std::nullopt;
}

}  // namespace vesk::test_support
