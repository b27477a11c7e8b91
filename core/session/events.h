// Session events: the records of `events.jsonl` and of the JSON event output.
//
// A `SessionEvent` is one of 31 kinds; its JSON form is an object whose key `type`
// holds the kind name, followed by the kind's fields. It becomes text in two ways:
//   - `session_event_to_value`: a JSON value whose objects keep their keys in
//     ascending byte order at every level (ordinary and critical logging, `--print`);
//   - `serialize_session_event`: compact text with `type` first and the fields in the
//     order the structs below declare them (the blocking emit).
// In both, an optional field that is absent is left out, a nullable field that is
// absent is written as null, and a double that is not finite is written as null.
// JSON values carried inside an event keep their own keys in byte order.
//
// Every member has an initializer so that producers can use designated initializers
// naming only the fields they set without -Wmissing-field-initializers noise.
//
// The words of enumerated fields (statuses, categories, result kinds, ...) are
// carried as text: the producing modules own those enumerations and their names.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/error.h"
#include "core/session/usage.h"

namespace vesk::session {

// A JSON value owned by an event (a tool's input, a tool definition, ...). A value
// type; a default-constructed one holds null.
class JsonValue {
 public:
  JsonValue();
  JsonValue(nlohmann::json value);  // NOLINT(google-explicit-constructor): reads as a value
  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept;
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue();

  const nlohmann::json& get() const;
  bool operator==(const JsonValue& other) const;

 private:
  std::unique_ptr<nlohmann::json> value_;  // null pointer means JSON null
};

// ---- Records nested in events -----------------------------------------------------------

// Outcome of a tool call: `state` is "succeeded", "failed", "blocked" or "interrupted";
// `reason` (the failure kind or block reason) only for "failed" and "blocked".
struct EventToolStatus {
  std::string state{};
  std::optional<std::string> reason{};
  bool operator==(const EventToolStatus&) const = default;
};

struct EventTodoItem {
  std::string id{};
  std::string content{};
  std::string status{};  // "pending", "in_progress" or "completed"
  bool operator==(const EventTodoItem&) const = default;
};

// One todo change. `change` is "added" (with `item`), "updated" (with `id` and
// `content`), or "removed", "completed", "activated", "paused", "reopened" (with `id`).
// Fields that are set are written in the order item, id, content.
struct EventTodoChange {
  std::string change{};
  std::optional<EventTodoItem> item{};
  std::optional<std::string> id{};
  std::optional<std::string> content{};
  bool operator==(const EventTodoChange&) const = default;
};

struct EventTodoCounts {
  uint64_t pending = 0;
  uint64_t in_progress = 0;
  uint64_t completed = 0;
  bool operator==(const EventTodoCounts&) const = default;
};

// Presentation of a todo change: written as {"kind":"todo","data":{...}}.
struct TodoPresentationData {
  uint64_t revision = 0;
  EventTodoCounts counts{};
  std::vector<EventTodoItem> items{};
  std::vector<EventTodoChange> changes{};
  bool operator==(const TodoPresentationData&) const = default;
};

// Presentation of a plan change: written as {"kind":"plan","data":{...}}.
struct PlanPresentationData {
  std::string transition{};              // "draft_saved", "draft_cancelled", "confirmed", "cleared"
  std::optional<std::string> content{};  // null when absent
  bool operator==(const PlanPresentationData&) const = default;
};

using EventPresentation = std::variant<TodoPresentationData, PlanPresentationData>;

struct EventArtifactRef {
  std::string id{};
  std::string tool{};
  uint64_t bytes = 0;
  std::string description{};
  bool operator==(const EventArtifactRef&) const = default;
};

// ---- The kinds, in declaration order ----------------------------------------------------
// Field comments: "nullable" fields are always written (null when absent); "optional"
// fields are left out when absent. `version` is optional and, when set, comes right
// after `type`; the defaults below are the versions the producers write.

inline constexpr uint8_t kToolResultEventVersion = 2;
inline constexpr uint8_t kSignalEventVersion = 1;
inline constexpr uint8_t kPrefixSnapshotEventVersion = 1;
inline constexpr uint8_t kCompactEventVersion = 2;          // compaction runs, failed manual
inline constexpr uint8_t kStartupRepairCompactVersion = 1;  // the start-up repair notice

struct SessionStartEvent {
  std::string session_id{};
  bool operator==(const SessionStartEvent&) const = default;
};
struct UserInputEvent {
  std::optional<uint8_t> version{};
  std::string content{};
  bool operator==(const UserInputEvent&) const = default;
};
struct RuntimeTurnStartedEvent {
  std::string turn_id{};
  bool operator==(const RuntimeTurnStartedEvent&) const = default;
};
struct TurnStartEvent {
  std::string model{};
  std::optional<std::string> model_alias{};  // nullable
  double belief = 0;
  std::optional<std::string> forced_model{};  // nullable
  bool operator==(const TurnStartEvent&) const = default;
};
struct ThinkingEvent {
  std::optional<uint8_t> version{};
  std::string content{};
  bool operator==(const ThinkingEvent&) const = default;
};
struct TextEvent {
  std::optional<uint8_t> version{};
  std::string content{};
  bool operator==(const TextEvent&) const = default;
};
struct ToolCallEvent {
  std::optional<uint8_t> version{};
  std::string name{};
  std::string id{};
  JsonValue input{};  // the arguments object
  bool operator==(const ToolCallEvent&) const = default;
};
struct ToolResultEvent {
  std::optional<uint8_t> version = kToolResultEventVersion;
  std::string tool_use_id{};
  std::string name{};
  std::string content{};
  EventToolStatus status{};
  std::optional<int32_t> exit_code{};  // nullable
  std::string result_kind{};
  std::optional<EventPresentation> presentation{};  // nullable
  std::vector<EventArtifactRef> artifacts{};
  bool operator==(const ToolResultEvent&) const = default;
};
struct UsageEvent {
  std::optional<uint8_t> version{};
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_input_tokens = 0;
  int64_t cache_creation_input_tokens = 0;
  std::optional<uint64_t> context_tokens{};  // optional
  std::optional<uint64_t> max_context{};     // optional
  std::string kind{};                        // "agent" or "compact"
  bool operator==(const UsageEvent&) const = default;
};
struct SignalEvent {
  std::optional<uint8_t> version = kSignalEventVersion;
  std::string signal_kind{};
  double severity = 0;
  std::string source_tool{};
  std::optional<int32_t> exit_code{};            // nullable
  std::optional<std::string> matched_pattern{};  // nullable
  std::string message{};
  bool operator==(const SignalEvent&) const = default;
};
struct CompactEvent {
  std::optional<uint8_t> version = kCompactEventVersion;
  std::string trigger{};
  std::string result{};
  bool operator==(const CompactEvent&) const = default;
};
struct CompactionCheckEvent {
  std::string trigger{};
  std::string pressure_source{};
  uint64_t local_tokens = 0;
  std::optional<uint64_t> provider_baseline_tokens{};  // optional
  std::optional<uint64_t> calibrated_tokens{};         // optional
  uint64_t threshold_tokens = 0;
  uint64_t projection_generation = 0;
  bool operator==(const CompactionCheckEvent&) const = default;
};
struct TurnTrackingEvent {
  std::optional<uint8_t> version{};
  std::string decision{};
  uint32_t tool_call_count = 0;
  uint32_t tool_error_count = 0;
  double belief = 0;
  std::string model{};
  bool operator==(const TurnTrackingEvent&) const = default;
};
struct TurnFinalEvent {
  std::string billing_turn_id{};
  std::string status{};
  uint32_t tool_call_count = 0;
  uint32_t tool_error_count = 0;
  uint64_t elapsed_ms = 0;
  std::optional<std::string> error{};  // nullable
  UsageSummary usage{};
  bool operator==(const TurnFinalEvent&) const = default;
};
struct TurnErrorEvent {
  std::string error{};
  std::string category{};
  std::optional<std::string> severity{};  // optional
  std::optional<double> belief{};         // optional (null when present but not finite)
  std::optional<std::string> model{};     // optional
  std::optional<uint64_t> elapsed_ms{};   // optional
  std::optional<uint64_t> idle_ms{};      // optional
  bool operator==(const TurnErrorEvent&) const = default;
};
struct PrefixSnapshotEvent {
  std::optional<uint8_t> version = kPrefixSnapshotEventVersion;
  std::string fingerprint{};
  std::string dependency_fingerprint{};
  std::string system_prompt{};
  std::vector<JsonValue> tools_json{};
  bool operator==(const PrefixSnapshotEvent&) const = default;
};
struct ToolSurfaceEvent {
  std::string role{};                // "Primary" or "SubAgent"
  std::string filesystem_backend{};  // "Local" or "ReadOnlyVfs"
  std::vector<std::string> active{};
  std::vector<JsonValue> hidden{};
  std::string surface_fingerprint{};
  bool operator==(const ToolSurfaceEvent&) const = default;
};
struct ToolCapabilityResolutionEvent {
  std::vector<JsonValue> bindings{};
  std::string capability_fingerprint{};
  bool operator==(const ToolCapabilityResolutionEvent&) const = default;
};
struct PromptWorkflowResolutionEvent {
  std::vector<std::string> active_workflows{};
  std::string workflow_fingerprint{};
  bool operator==(const PromptWorkflowResolutionEvent&) const = default;
};
struct SubAgentEvent {
  std::string session_id{};
  std::string status{};
  std::optional<uint64_t> input_tokens{};   // optional
  std::optional<uint64_t> output_tokens{};  // optional
  bool operator==(const SubAgentEvent&) const = default;
};
struct ScavengeEvent {
  std::string note{};
  bool operator==(const ScavengeEvent&) const = default;
};
struct SignalRecoveryGuardEvent {
  std::string action{};
  std::string tool{};
  std::string tool_use_id{};
  std::string reason{};
  uint64_t guard_blocks = 0;
  bool operator==(const SignalRecoveryGuardEvent&) const = default;
};
struct SignalRollbackErrorEvent {
  std::string path{};
  std::string error{};
  bool operator==(const SignalRollbackErrorEvent&) const = default;
};
struct SignalRollbackEvent {
  std::vector<JsonValue> files{};
  bool operator==(const SignalRollbackEvent&) const = default;
};
struct SignalReplanErrorEvent {
  uint64_t attempts = 0;
  std::string session_id{};
  std::string error{};
  bool operator==(const SignalReplanErrorEvent&) const = default;
};
struct SignalReplanEvent {
  uint64_t attempts = 0;
  std::string session_id{};
  std::string status{};
  uint64_t text_len = 0;
  bool operator==(const SignalReplanEvent&) const = default;
};
struct SignalHandoverEvent {
  double belief = 0;
  std::vector<std::string> edited_paths{};
  std::string evidence{};
  std::vector<std::string> options{};
  bool operator==(const SignalHandoverEvent&) const = default;
};
struct LlmWaitEvent {
  std::string phase{};  // "first_event" or "idle"
  uint64_t elapsed_secs = 0;
  uint64_t idle_secs = 0;
  bool operator==(const LlmWaitEvent&) const = default;
};
struct StopEvent {
  std::string reason{};
  bool operator==(const StopEvent&) const = default;
};
struct RetryEvent {
  bool operator==(const RetryEvent&) const = default;
};
struct ErrorEvent {
  std::optional<uint8_t> version{};
  std::string message{};
  bool operator==(const ErrorEvent&) const = default;
};

// ---- The record ---------------------------------------------------------------------------

// One event: an immutable value built by its producer and consumed by one logging
// operation. Converts implicitly from any kind struct.
struct SessionEvent {
  using Payload =
      std::variant<SessionStartEvent, UserInputEvent, RuntimeTurnStartedEvent, TurnStartEvent,
                   ThinkingEvent, TextEvent, ToolCallEvent, ToolResultEvent, UsageEvent,
                   SignalEvent, CompactEvent, CompactionCheckEvent, TurnTrackingEvent,
                   TurnFinalEvent, TurnErrorEvent, PrefixSnapshotEvent, ToolSurfaceEvent,
                   ToolCapabilityResolutionEvent, PromptWorkflowResolutionEvent, SubAgentEvent,
                   ScavengeEvent, SignalRecoveryGuardEvent, SignalRollbackErrorEvent,
                   SignalRollbackEvent, SignalReplanErrorEvent, SignalReplanEvent,
                   SignalHandoverEvent, LlmWaitEvent, StopEvent, RetryEvent, ErrorEvent>;

  template <class Kind>
  requires std::is_constructible_v<Payload, Kind&&> SessionEvent(
      Kind&& kind)  // NOLINT(google-explicit-constructor)
      : payload(std::forward<Kind>(kind)) {}

  Payload payload;
  bool operator==(const SessionEvent&) const = default;
};

inline constexpr size_t kSessionEventKindCount = std::variant_size_v<SessionEvent::Payload>;

// The kind name written as `type` ("session_start", "tool_result", ...).
std::string_view session_event_type(const SessionEvent& event);
// Kind names in declaration order (index = the payload's variant index).
std::string_view session_event_type_at(size_t index);

// True for the kinds that must be committed with an acknowledgement: `prefix_snapshot`,
// `signal_rollback_error`, `signal_rollback`, `signal_replan_error`, `signal_replan`,
// `signal_handover`.
bool is_critical_session_event(const SessionEvent& event);

// The event as a JSON object (keys in byte order at every level once dumped). Returns an
// error only if building the value fails (not expected for these records).
Result<nlohmann::json> session_event_to_value(const SessionEvent& event);

// The event as compact text, `type` first and fields in declared order, without a line
// terminator. Returns an error only if writing fails (not expected for these records).
Result<std::string> serialize_session_event(const SessionEvent& event);

}  // namespace vesk::session
