// The record of one finished tool call and the status vocabulary every part of the
// turn engine uses: how a call ended, why it failed or was refused, and what kind of
// result it is. Failures are classified from the wording of their texts, so the
// phrases the classifier looks for are a contract between the tools and the engine.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/tools/process.h"  // ProcessStatus
#include "core/tools/tool_signal.h"

namespace vesk::session {
struct EventToolStatus;
}

namespace vesk::tools {

enum class ToolFailureKind : uint8_t {
  Timeout = 0,
  StaleTag = 1,
  AmbiguousMatch = 2,
  PathOutOfScope = 3,
  SafetyBlocked = 4,
  ArgumentInvalid = 5,
  ProcessFailed = 6,
  Aborted = 7,
  Unknown = 8,
};

enum class ToolBlockReason : uint8_t { RecoveryGuard = 0, ToolSurface = 1, StormBreaker = 2 };

enum class ResultKind : uint8_t {
  Text = 0,
  FileRead = 1,
  FileWrite = 2,
  Edit = 3,
  Command = 4,
  Search = 5,
  Control = 6,
  SubAgent = 7,
};

// "timeout", "stale_tag", ... (the JSON names).
std::string_view failure_kind_json_name(ToolFailureKind kind);
// "Timeout", "StaleTag", ... (the names tool signals cite).
std::string_view failure_kind_name(ToolFailureKind kind);
// "recovery_guard", "tool_surface", "storm_breaker".
std::string_view block_reason_json_name(ToolBlockReason reason);
// "text", "file_read", ..., "sub_agent".
std::string_view result_kind_name(ResultKind kind);

// How a call ended.
struct ToolStatus {
  enum class State : uint8_t { Succeeded = 0, Failed = 1, Blocked = 2, Interrupted = 3 };

  State state = State::Succeeded;
  ToolFailureKind failure = ToolFailureKind::Unknown;      // meaningful when Failed
  ToolBlockReason block = ToolBlockReason::RecoveryGuard;  // meaningful when Blocked

  static ToolStatus succeeded() { return {}; }
  static ToolStatus failed(ToolFailureKind kind) { return {State::Failed, kind, {}}; }
  static ToolStatus blocked(ToolBlockReason reason) { return {State::Blocked, {}, reason}; }
  static ToolStatus interrupted() { return {State::Interrupted, {}, {}}; }

  bool is_succeeded() const { return state == State::Succeeded; }
  bool operator==(const ToolStatus& o) const {
    return state == o.state && (state != State::Failed || failure == o.failure) &&
           (state != State::Blocked || block == o.block);
  }
};

// "succeeded", "failed", "blocked", "interrupted".
std::string_view tool_state_name(ToolStatus::State state);

// The status as a `tool_result` event writes it: `state`, and `reason` (the failure
// kind's or block reason's JSON name) only for failed and blocked.
session::EventToolStatus tool_status_event(const ToolStatus& status);

// What a plan tool did: set only by the plan tools.
enum class PlanOperation : uint8_t { Draft = 0, Confirm = 1, Clear = 2, None = 255 };

// A reference to the stored full output of a cut result.
struct ArtifactRef {
  std::string id{};
  std::string tool{};
  uint64_t bytes = 0;
  std::string description{};
  bool operator==(const ArtifactRef&) const = default;
};

// An image a `Read` call stored for the model.
struct ToolImage {
  std::string object_id{};  // the image store id ("sha256:...")
  std::string source{};     // names where the image came from
  uint64_t bytes = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t format = 0;  // png, jpeg, gif, webp in this order
};

// One finished tool call.
struct ToolResult {
  std::string tool_use_id{};
  std::string name{};
  std::map<std::string, std::string> input{};  // the call's argument texts
  std::string content{};                       // what the model sees
  std::string display_text{};
  std::vector<ArtifactRef> artifacts{};  // empty or one
  std::vector<ToolSignal> signals{};     // filled by the tool batch
  std::optional<std::string> sub_agent_prompt{};
  std::optional<ToolImage> image{};
  std::shared_ptr<const nlohmann::json> presentation{};  // todo or plan payload
  std::optional<int32_t> exit_code{};
  std::shared_ptr<const nlohmann::json> metadata{};  // the tool_result block's `_vesk`
  ToolStatus status{};
  bool delegates = false;
  bool sub_agent_fork = false;
  bool budget_deferred = false;
  // Inside the sandbox: the call ran and may have written a file or run a program, so
  // the launcher's check judges what it left (once for the batch, see check_batch).
  bool launcher_check_due = false;
  PlanOperation plan_operation = PlanOperation::None;
  ResultKind result_kind = ResultKind::Text;
  // Why the output over the result limit could not be kept whole as an artifact: the
  // content then is the whole output, and the tool batch ends the turn with this error.
  std::optional<Error> storage_failure{};
};

// The prefix of every model-facing failure text of a tool call.
inline constexpr std::string_view kToolErrorPrefix = "Error: ";

// `message` without the "Error: " prefixes it begins with (none, one or a repeated one).
std::string_view strip_tool_error_prefix(std::string_view message);

// The model-facing text of a failed, refused or blocked call: `message` behind exactly
// one "Error: ". Tool messages are mostly written with the prefix already; they keep
// one, and a repeated prefix collapses into one.
std::string tool_error_text(std::string_view message);

// The failure kind of a text (lowercased, searched for the contract phrases outside
// backtick quotes; the phrase that comes first decides, the rule order breaking ties)
// with the optional exit code of the call's process: a time-out phrase first wins over
// the exit code, any other phrase only without a non-zero one.
ToolFailureKind classify_tool_failure(std::string_view text, std::optional<int32_t> exit_code);

// The status of a call that did not succeed (always Failed or Interrupted), from its
// error or output text, exit code and process status.
ToolStatus classify_tool_outcome(std::string_view text, std::optional<int32_t> exit_code,
                                 std::optional<ProcessStatus> process);

}  // namespace vesk::tools
