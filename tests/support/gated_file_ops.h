// A FileOps for tests that forwards to another one (the real one by default) but
// holds every write_all at a gate while the gate is closed, so a test can stall a
// writer at a known point: in the middle of a publish, with a lock held, or with
// later writers queued behind it. It can also make every later write throw.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "tests/support/forwarding_file_ops.h"
#include "tests/support/wait_bound.h"

namespace vesk::test_support {

class GatedFileOps final : public ForwardingFileOps {
 public:
  // The gate starts open.
  using ForwardingFileOps::ForwardingFileOps;

  void close_gate() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void open_gate() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Every later write throws (a bug below the writer, say).
  void throw_on_write() {
    std::lock_guard lock(mu_);
    throw_ = true;
  }
  // How many writes have reached the gate so far.
  int arrived() {
    std::lock_guard lock(mu_);
    return arrived_;
  }
  // Waits (within kWaitBound) until `n` writes have reached the gate; false on timeout.
  bool wait_arrived(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWaitBound, [&] { return arrived_ >= n; });
  }

  Status write_all(int fd, std::string_view data) override {
    {
      std::unique_lock lock(mu_);
      ++arrived_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
      if (throw_) throw std::runtime_error("disk exploded");
    }
    return inner().write_all(fd, data);
  }

 private:
  std::mutex mu_;  // guards open_ and arrived_
  std::condition_variable cv_;
  bool open_ = true;
  bool throw_ = false;
  int arrived_ = 0;
};

}  // namespace vesk::test_support
