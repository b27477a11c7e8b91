// The bound of the waits of tests, in a header of its own for those that need no more
// of the test framework.
#pragma once

#include <chrono>

namespace vesk::test_support {

// Far beyond what a loaded machine takes for anything a test waits for; within the test
// runner's own limit. A kernel may leave the other tasks of a processor that busy loops
// keep busy unrun for up to a minute (its own workers too: "workqueue lockup ... stuck
// for 57s" in the kernel log, with two busy loops on the test's two cores), so the
// bound leaves room for one such stall.
inline constexpr std::chrono::milliseconds kWaitBound = std::chrono::seconds(120);

}  // namespace vesk::test_support
