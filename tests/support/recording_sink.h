// A UiSink that keeps the notices and errors shown to the user, for tests.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/ui/sink.h"

namespace vesk::test_support {

// Calls may come from any thread. Read the lists once the code under test has
// finished with the sink, or under `mu` while it may still be called.
struct RecordingSink final : ui::UiSink {
  void on_notice(std::string_view message) override {
    std::lock_guard lock(mu);
    notices.emplace_back(message);
  }
  void on_error(std::string_view message) override {
    std::lock_guard lock(mu);
    errors.emplace_back(message);
  }

  std::mutex mu;
  std::vector<std::string> notices, errors;
};

}  // namespace vesk::test_support
