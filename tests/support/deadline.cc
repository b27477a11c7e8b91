/*
 * Polls a condition within a time bound, and lets a watcher thread end the process when its owner
 * is not destroyed in time.
 */
#include "tests/support/deadline.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace vesk::test_support {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (done()) return true;
    // Looks once more, so a condition that came true after the first check still counts.
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

ProcessDeadline::ProcessDeadline(std::string what, std::chrono::milliseconds bound) {
  watcher_ = std::thread([this, what = std::move(what), bound] {
    std::unique_lock lock(mu_);
    if (ended_.wait_for(lock, bound, [this] { return done_; })) return;
    std::fprintf(stderr, "FAILED: %s did not end within %lld ms\n", what.c_str(),
                 static_cast<long long>(bound.count()));
    std::fflush(stderr);
    // Skips static destructors and atexit handlers, which could wait on the stuck thread.
    std::_Exit(1);
  });
}

ProcessDeadline::~ProcessDeadline() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  ended_.notify_all();
  watcher_.join();
}

}  // namespace vesk::test_support
