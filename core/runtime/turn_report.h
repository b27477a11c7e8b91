// What the runtime hands back for one turn: the orchestrator's reply (`TurnResult`)
// and the report the front end receives (`TurnReport`, also the payload of the turn
// stream's closing event), with the `SessionLocator` that says where the session lives.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/session/paths.h"
#include "core/session/usage.h"

namespace vesk::runtime {

// Where a run's session lives; copied whole into every turn report.
struct SessionLocator {
  std::string session_id;
  std::string session_ref;  // the text the session was chosen by, or its id
  std::filesystem::path home;
  std::filesystem::path cwd;
  std::filesystem::path events_path;
  std::filesystem::path conversation_path;
  std::filesystem::path artifacts_dir;
  std::filesystem::path summary_path;
  std::filesystem::path usage_path;
  std::filesystem::path plan_path;
  std::filesystem::path plan_draft_path;
  std::filesystem::path todos_path;
  bool is_new_session = false;

  bool operator==(const SessionLocator&) const = default;
};

// The locator of the session at `paths`, chosen by `session_ref`.
inline SessionLocator session_locator(const session::SessionPaths& paths,
                                      const std::filesystem::path& home,
                                      const std::filesystem::path& cwd, std::string session_ref,
                                      bool is_new_session) {
  return SessionLocator{paths.id,
                        std::move(session_ref),
                        home,
                        cwd,
                        paths.events_path,
                        paths.conversation_path,
                        paths.artifacts_dir,
                        paths.summary_path,
                        paths.usage_path,
                        paths.plan_path,
                        paths.plan_draft_path,
                        paths.todos_path,
                        is_new_session};
}

enum class TurnStatus : uint8_t { Ok = 0, Failed = 1, Interrupted = 2, MaxTurnsExceeded = 3 };

// "ok", "failed", "interrupted", "max_turns_exceeded".
inline std::string_view turn_status_word(TurnStatus status) {
  switch (status) {
    case TurnStatus::Ok:
      return "ok";
    case TurnStatus::Failed:
      return "failed";
    case TurnStatus::Interrupted:
      return "interrupted";
    case TurnStatus::MaxTurnsExceeded:
      return "max_turns_exceeded";
  }
  return "failed";
}

// The orchestrator's answer to a turn.
struct TurnResult {
  std::string billing_turn_id;
  std::vector<session::UsageRecord> usage_records;  // read back from usage.jsonl
  std::string text;                                 // every response's answer text
  std::string thinking;                             // every response's reasoning
  std::optional<std::string> error;
  session::UsageSummary usage;  // the sum over usage_records
  uint32_t tool_call_count = 0;
  uint32_t tool_error_count = 0;
  TurnStatus status = TurnStatus::Ok;

  bool operator==(const TurnResult&) const = default;
};

// A turn's result as the front end receives it.
struct TurnReport {
  std::string turn_id;
  TurnResult result;
  SessionLocator session;

  bool operator==(const TurnReport&) const = default;
};

}  // namespace vesk::runtime
