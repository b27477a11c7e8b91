// Forwarding the agent's user-visible output to the front end.
//
// `ForwardingUi` is the runtime's `UiSink`: every call becomes an owned `UiEvent`
// value and travels, as a `RuntimeEvent`, down the stream of the turn that is active
// (a `TurnStream`, registered by the runtime handle for each submitted turn); the
// front end takes the events off the stream and replays them onto its own sink with
// `replay_ui_event`. Calls made while no turn is active go to the runtime-event
// observer when the host installed one, and are dropped otherwise.
//
// Text deltas are charged against the turn's `LiveProgressBudget` (1 MiB of queued
// deltas), so a stalled consumer cannot make streamed text pile up without limit:
// deltas beyond it are dropped, counted and announced once. The final answer travels
// separately and never depends on them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/async/channel.h"
#include "core/runtime/turn_report.h"
#include "core/session/events.h"
#include "core/ui/sink.h"

namespace vesk::runtime {

class EventObserverHandle;  // core/runtime/observer.h

// ---- UiEvent ------------------------------------------------------------------------------

// The payloads, one per kind; the variant index is the kind number.
namespace ui_event {
struct StreamOpened {  // 0: the first event of a turn's stream
  bool operator==(const StreamOpened&) const = default;
};
struct Thinking {  // 1
  std::string text;
  bool operator==(const Thinking&) const = default;
};
struct Text {  // 2
  std::string text;
  bool operator==(const Text&) const = default;
};
struct ToolCall {  // 3
  std::string id;
  std::string name;
  std::string summary;
  session::JsonValue input;
  bool operator==(const ToolCall&) const = default;
};
struct ToolResult {  // 4: an owned copy of a ToolResultView
  std::string tool_use_id;
  std::string name;
  std::string preview;
  std::string content;
  std::string status;
  std::string reason;
  std::string result_kind;
  std::optional<int32_t> exit_code;
  std::optional<session::JsonValue> presentation;
  std::vector<ui::ArtifactView> artifacts;
  bool operator==(const ToolResult&) const = default;
};
struct ToolSignal {  // 5
  std::string kind;
  std::string message;
  double severity = 0;
  bool operator==(const ToolSignal&) const = default;
};
struct TurnStop {  // 6
  std::string reason;
  bool operator==(const TurnStop&) const = default;
};
struct Retry {  // 7
  bool operator==(const Retry&) const = default;
};
struct Error {  // 8
  std::string message;
  bool operator==(const Error&) const = default;
};
struct Notice {  // 9
  std::string message;
  bool operator==(const Notice&) const = default;
};
struct Stats {  // 10
  std::string title;
  ui::StatsView stats;
  bool operator==(const Stats&) const = default;
};
struct SubAgentStatus {  // 11
  std::string job_id;
  std::string status;
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  bool operator==(const SubAgentStatus&) const = default;
};
struct SubAgentResult {  // 12
  std::string job_id;
  std::string status;
  std::string thinking;
  std::string text;
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  bool operator==(const SubAgentResult&) const = default;
};
struct Prompt {  // 13
  bool operator==(const Prompt&) const = default;
};
struct ClearLine {  // 14
  bool operator==(const ClearLine&) const = default;
};
struct TurnFinished {  // 15: the turn's report, sent just before its stream is unregistered
  TurnReport report;
  bool operator==(const TurnFinished&) const = default;
};
}  // namespace ui_event

// One UiSink call as a value (kinds 1 to 14), or one of the two stream markers (0, 15).
struct UiEvent {
  using Payload =
      std::variant<ui_event::StreamOpened, ui_event::Thinking, ui_event::Text, ui_event::ToolCall,
                   ui_event::ToolResult, ui_event::ToolSignal, ui_event::TurnStop, ui_event::Retry,
                   ui_event::Error, ui_event::Notice, ui_event::Stats, ui_event::SubAgentStatus,
                   ui_event::SubAgentResult, ui_event::Prompt, ui_event::ClearLine,
                   ui_event::TurnFinished>;

  template <class Kind>
  requires std::is_constructible_v<Payload, Kind&&> UiEvent(
      Kind&& kind)  // NOLINT(google-explicit-constructor): every payload is an event
      : payload(std::forward<Kind>(kind)) {}

  // 0 to 15.
  uint8_t kind() const { return static_cast<uint8_t>(payload.index()); }

  Payload payload;
  bool operator==(const UiEvent&) const = default;
};

// A deep copy of `event` (texts, JSON values and the report duplicated).
UiEvent clone_ui_event(const UiEvent& event);

// What travels on a turn's stream and on the observer queue.
struct RuntimeEvent {
  std::optional<std::string> turn_id;  // absent for events forwarded between turns
  UiEvent event;
  uint64_t seq = 0;
};

// ---- Live-progress budget --------------------------------------------------------------------

inline constexpr uint64_t kLiveProgressLimit = 1048576;
// The least a text delta is charged, so that floods of tiny deltas are bounded too.
inline constexpr uint64_t kLiveProgressMinCost = 128;

// The bytes of text deltas a turn's stream may hold at once; shared by the producers
// and the consumer. Only compare-and-swap loops change `pending`.
struct LiveProgressBudget {
  explicit LiveProgressBudget(uint64_t limit_bytes = kLiveProgressLimit) : limit(limit_bytes) {}

  const uint64_t limit;
  std::atomic<uint64_t> pending{0};      // charged for deltas still in the stream
  std::atomic<uint64_t> dropped{0};      // deltas kept off the stream
  std::atomic<bool> notice_sent{false};  // the budget notice went out (never cleared)
};

// max(length, 128) for kinds 1 and 2; 0 for every other kind.
uint64_t live_progress_cost(const UiEvent& event);

// The consumer's duty for each event it takes off a turn's stream, before replaying
// it: gives a delta's cost back, never going below 0.
void release_live_progress(LiveProgressBudget& budget, const UiEvent& event);

// ---- Turn streams ----------------------------------------------------------------------------

// One turn's stream, shared by the forwarding sink, the orchestrator and the turn's
// result task; its queue closes when the last of them lets go (or the front end drops
// the receiving end).
struct TurnStream {
  std::string turn_id;
  std::atomic<uint64_t> seq{1};  // the next event's number
  std::optional<async::Sender<RuntimeEvent>> sender;
  std::shared_ptr<EventObserverHandle> observer;  // null without an observer
  std::shared_ptr<LiveProgressBudget> budget;     // null: nothing is charged
};

using TurnStreamRef = std::shared_ptr<TurnStream>;

// Sends `event` down `stream`: it takes the stream's next number, is charged against
// the budget (a delta over it becomes the one budget notice, or is dropped), and a
// copy of the event as given goes to the observer. Never blocks, never fails.
void forward_runtime_event(TurnStream& stream, const UiEvent& event);

// ---- The forwarding sink ---------------------------------------------------------------------

class ForwardingUi final : public ui::UiSink {
 public:
  // `observer` may be null (no host observer).
  explicit ForwardingUi(std::shared_ptr<EventObserverHandle> observer = nullptr);

  // Delivers one event to the active turn's stream, else to the observer, else nowhere.
  void forward_ui_event(const UiEvent& event);

  // Makes `stream` the active one, releasing the previous one.
  void register_turn(TurnStreamRef stream);
  // Clears the active stream only when it belongs to `turn_id`.
  void unregister_turn_if_current(std::string_view turn_id);
  // The active stream, if any.
  TurnStreamRef active_stream() const;

  const std::shared_ptr<EventObserverHandle>& observer() const { return observer_; }

  void on_thinking(std::string_view delta) override;
  void on_text(std::string_view delta) override;
  void on_tool_call(std::string_view id, std::string_view name, std::string_view summary,
                    const nlohmann::json& input) override;
  void on_tool_result(const ui::ToolResultView& result) override;
  void on_turn_stop(std::string_view reason) override;
  void on_tool_signal(std::string_view kind, std::string_view message, double severity) override;
  void on_error(std::string_view message) override;
  void on_retry() override;
  void on_notice(std::string_view message) override;
  void on_stats(std::string_view title, const ui::StatsView& stats) override;
  void on_sub_agent_status(std::string_view job_id, std::string_view status, uint64_t input_tokens,
                           uint64_t output_tokens) override;
  void on_sub_agent_result(std::string_view job_id, std::string_view status,
                           std::string_view thinking, std::string_view text, uint64_t input_tokens,
                           uint64_t output_tokens) override;
  void on_prompt() override;
  void on_clear_line() override;

 private:
  mutable std::mutex mu_;  // guards active_; held only to copy or swap the reference
  TurnStreamRef active_;
  const std::shared_ptr<EventObserverHandle> observer_;
  std::atomic<uint64_t> seq_{1};  // numbers of events forwarded without an active turn
};

// Calls the operation of `sink` that matches the event's kind with views of its
// payload. Kinds 0 and 15 call nothing.
void replay_ui_event(ui::UiSink& sink, const UiEvent& event);

}  // namespace vesk::runtime
