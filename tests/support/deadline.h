// Bounds for the waits of tests: a test whose code under test is broken fails at a
// deadline of its own instead of hanging until the test runner kills it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/wait_bound.h"

namespace vesk::test_support {

// Checks `done` every millisecond until it holds or `bound` has passed; whether it held.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds bound = kWaitBound);

// For a wait that cannot be given a bound of its own (a join, a call that returns only
// once the code under test wakes it): while this lives, a watcher ends the process with
// "FAILED: {what} did not end within {n} ms" on standard error once `bound` has passed.
class ProcessDeadline {
 public:
  explicit ProcessDeadline(std::string what, std::chrono::milliseconds bound = kWaitBound);
  ~ProcessDeadline();
  ProcessDeadline(const ProcessDeadline&) = delete;
  ProcessDeadline& operator=(const ProcessDeadline&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable ended_;
  bool done_ = false;
  std::thread watcher_;
};

// A fixture for tests that join threads or wait for what only the code under test ends:
// each test ends within kWaitBound, named by its test's name.
class BoundedTest : public ::testing::Test {
 protected:
  ProcessDeadline deadline_{::testing::UnitTest::GetInstance()->current_test_info()->name()};
};

}  // namespace vesk::test_support
