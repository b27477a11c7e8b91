// A FileOps for tests that forwards to another one (the real one by default) but
// holds every write_all at a gate while the gate is closed, so a test can stall a
// writer at a known point: in the middle of a publish, with a lock held, or with
// later writers queued behind it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/base/fileops.h"

namespace vesk::test_support {

class GatedFileOps final : public base::FileOps {
 public:
  // The gate starts open.
  explicit GatedFileOps(std::shared_ptr<base::FileOps> inner = base::real_file_ops())
      : inner_(std::move(inner)) {}

  void close_gate() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void open_gate() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits (generously) until `n` writes have reached the gate; false on timeout.
  bool wait_arrived(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return arrived_ >= n; });
  }

  Status write_all(int fd, std::string_view data) override {
    {
      std::unique_lock lock(mu_);
      ++arrived_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
    }
    return inner_->write_all(fd, data);
  }
  Result<int> open(const std::string& p, int f, mode_t m) override { return inner_->open(p, f, m); }
  Status fsync(int fd) override { return inner_->fsync(fd); }
  Status ftruncate(int fd, off_t s) override { return inner_->ftruncate(fd, s); }
  Status close(int fd) override { return inner_->close(fd); }
  Status rename(const std::string& a, const std::string& b) override {
    return inner_->rename(a, b);
  }
  Status link(const std::string& a, const std::string& b) override { return inner_->link(a, b); }
  Status unlink(const std::string& p) override { return inner_->unlink(p); }
  Result<std::string> read_file(const std::string& p) override { return inner_->read_file(p); }
  Status sync_dir(const std::string& d) override { return inner_->sync_dir(d); }
  Status create_dirs(const std::string& p, mode_t m) override { return inner_->create_dirs(p, m); }

 private:
  std::shared_ptr<base::FileOps> inner_;
  std::mutex mu_;  // guards open_ and arrived_
  std::condition_variable cv_;
  bool open_ = true;
  int arrived_ = 0;
};

}  // namespace vesk::test_support
