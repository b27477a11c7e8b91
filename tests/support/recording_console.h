// A Console that keeps standard output and standard error in memory, for tests
// of code that prints events or warnings.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/session/event_log.h"

namespace vesk::test_support {

class RecordingConsole final : public session::Console {
 public:
  void lock_stdout() override { stdout_lock_.lock(); }
  void unlock_stdout() override { stdout_lock_.unlock(); }
  Status write_stdout(std::string_view text) override {
    std::lock_guard lock(mu_);
    out_ += text;
    return {};
  }
  Status flush_stdout() override { return {}; }
  void write_stderr(std::string_view text) override {
    std::lock_guard lock(mu_);
    err_.emplace_back(text);
  }

  // Everything written to standard output, in order.
  std::string out() const {
    std::lock_guard lock(mu_);
    return out_;
  }
  // The writes to standard error (one line each), in order.
  std::vector<std::string> err() const {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  std::recursive_mutex stdout_lock_;
  mutable std::mutex mu_;  // guards out_ and err_
  std::string out_;
  std::vector<std::string> err_;
};

}  // namespace vesk::test_support
