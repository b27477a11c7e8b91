// Test tools for the tool runner and the tool batch: a tool that carries a built-in
// tool's descriptor and runs a function supplied by the test, and a meeting point that shows
// whether calls really run at the same time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "tests/support/wait_bound.h"

#include "core/async/oneshot.h"
#include "core/tools/builtin.h"
#include "core/tools/custom_exec.h"
#include "core/tools/custom_tools.h"
#include "core/tools/tool.h"

namespace vesk::test_support {

// A tool with the descriptor of the built-in tool `name` whose run is supplied by the test.
class FakeTool final : public tools::Tool {
 public:
  using Run = std::function<Result<tools::ToolOutput>(const nlohmann::json&)>;
  FakeTool(std::string_view name, Run run)
      : spec_(*tools::find_builtin_spec(name)), run_(std::move(run)) {}
  tools::ToolSpec spec() const override { return spec_; }
  Result<tools::ToolOutput> run(const nlohmann::json& args,
                                const tools::ToolContext&) const override {
    return run_(args);
  }

 private:
  tools::ToolSpec spec_;
  Run run_;
};

// A successful output with `text`.
inline tools::ToolOutput text_output(std::string text) {
  tools::ToolOutput out;
  out.text = std::move(text);
  return out;
}

// Lets `parties` threads meet: arrive() returns true once all have arrived, false when
// they have not within the time limit (the calls did not run together). The default
// limit is far beyond the time a loaded machine takes to start the others.
class Rendezvous {
 public:
  explicit Rendezvous(size_t parties) : parties_(parties) {}
  bool arrive(std::chrono::milliseconds limit = kWaitBound) {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    return cv_.wait_for(lock, limit, [&] { return arrived_ >= parties_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t parties_;
  size_t arrived_ = 0;
};

// A log of events from several threads, in the order they happened.
class Timeline {
 public:
  void add(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The position of `event`, or the number of events when absent.
  size_t at(std::string_view event) const {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < events_.size(); ++i) {
      if (events_[i] == event) return i;
    }
    return events_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

// A custom tool handler that answers at once with a fixed outcome, or never.
class FixedHandler final : public tools::CustomToolHandler {
 public:
  explicit FixedHandler(std::optional<tools::CustomToolOutcome> outcome)
      : outcome_(std::move(outcome)) {}
  tools::CustomToolFuture call(nlohmann::json, std::filesystem::path, InterruptFlag) override {
    auto [tx, rx] = async::make_oneshot<tools::CustomToolOutcome>();
    if (outcome_) {
      tx.send(*outcome_);
    } else {
      std::lock_guard lock(mu_);
      hanging_.push_back(std::move(tx));  // never answered while the handler lives
    }
    return std::move(rx);
  }

 private:
  std::optional<tools::CustomToolOutcome> outcome_;
  std::mutex mu_;
  std::vector<async::OneshotSender<tools::CustomToolOutcome>> hanging_;
};

inline tools::CustomToolDefinition custom_tool(
    std::string name, std::shared_ptr<tools::CustomToolHandler> handler,
    tools::CustomExecutionMode mode = tools::CustomExecutionMode::Concurrent) {
  tools::CustomToolDefinition d;
  d.name = std::move(name);
  d.description = "test tool";
  d.input_schema =
      session::JsonValue(nlohmann::json{{"type", "object"}, {"additionalProperties", false}});
  d.execution = mode;
  d.handler = std::move(handler);
  return d;
}

}  // namespace vesk::test_support
