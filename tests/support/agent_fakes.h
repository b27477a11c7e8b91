// Fakes of the turn engine's reliability seams for tests: a sink that keeps everything
// shown, logged and appended (critical events and appends can be made to fail), and a
// snapshot history of rollback baselines held in a map.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/engine_sink.h"
#include "core/agent/rollback.h"
#include "core/tools/result.h"

namespace vesk::test_support {

struct RecordingEngineSink final : agent::EngineSink {
  struct Signal {
    std::string kind, message;
    double severity = 0;
  };

  void on_notice(std::string_view message) override { notices.emplace_back(message); }
  void on_error(std::string_view message) override { errors.emplace_back(message); }
  void on_tool_signal(std::string_view kind, std::string_view message, double severity) override {
    signals.push_back({std::string(kind), std::string(message), severity});
  }
  void log_event(session::SessionEvent event) override { events.push_back(std::move(event)); }
  Status log_critical_event(session::SessionEvent event) override {
    if (fail_critical) return std::unexpected(Error(*fail_critical));
    critical_events.push_back(std::move(event));
    return {};
  }
  Status append_user_message(std::string_view text) override {
    if (fail_append) return std::unexpected(Error(*fail_append));
    messages.emplace_back(text);
    return {};
  }

  // The events of one kind, in order.
  template <class Kind>
  std::vector<Kind> of(const std::vector<session::SessionEvent>& list) const {
    std::vector<Kind> out;
    for (const auto& e : list) {
      if (const Kind* k = std::get_if<Kind>(&e.payload)) out.push_back(*k);
    }
    return out;
  }

  std::vector<std::string> notices, errors, messages;
  std::vector<Signal> signals;
  std::vector<session::SessionEvent> events, critical_events;
  std::optional<std::string> fail_critical, fail_append;
};

// Baselines by the exact path text.
struct MapRollbackBaselines final : agent::RollbackBaselines {
  std::optional<agent::RollbackBaseline> snapshot_for_path(
      const std::filesystem::path& path) const override {
    const auto it = map.find(path.string());
    if (it == map.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, agent::RollbackBaseline> map;
};

// The result of a `SubAgent` call as the batch hands it to the sub-agent jobs.
inline tools::ToolResult sub_agent_request(std::string prompt) {
  tools::ToolResult r;
  r.name = "SubAgent";
  r.delegates = true;
  r.budget_deferred = true;
  r.sub_agent_prompt = std::move(prompt);
  r.result_kind = tools::ResultKind::SubAgent;
  return r;
}

}  // namespace vesk::test_support
