#include "core/session/events.h"

#include <array>
#include <charconv>
#include <cmath>
#include <concepts>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/base/json.h"

namespace vesk::session {

// ---- JsonValue ---------------------------------------------------------------------------

namespace {
const nlohmann::json& null_json() {
  static const nlohmann::json kNull;
  return kNull;
}
}  // namespace

JsonValue::JsonValue() = default;
JsonValue::JsonValue(nlohmann::json value)
    : value_(value.is_null() ? nullptr : std::make_unique<nlohmann::json>(std::move(value))) {}
JsonValue::JsonValue(const JsonValue& other)
    : value_(other.value_ ? std::make_unique<nlohmann::json>(*other.value_) : nullptr) {}
JsonValue::JsonValue(JsonValue&& other) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this != &other) {
    value_ = other.value_ ? std::make_unique<nlohmann::json>(*other.value_) : nullptr;
  }
  return *this;
}
JsonValue& JsonValue::operator=(JsonValue&& other) noexcept = default;
JsonValue::~JsonValue() = default;

const nlohmann::json& JsonValue::get() const { return value_ ? *value_ : null_json(); }
bool JsonValue::operator==(const JsonValue& other) const { return get() == other.get(); }

namespace {

// ---- Field lists ---------------------------------------------------------------------------
// One function per kind and nested record, naming the fields in their declared order.
// A visitor gets `field(key, value)` for a key that is always written (a nullable value
// that is absent becomes null) and `optional(key, value)` for a key left out when absent.

template <class V>
void visit_fields(V& v, const EventToolStatus& s) {
  v.field("state", s.state);
  v.optional("reason", s.reason);
}
template <class V>
void visit_fields(V& v, const EventTodoItem& i) {
  v.field("id", i.id);
  v.field("content", i.content);
  v.field("status", i.status);
}
template <class V>
void visit_fields(V& v, const EventTodoChange& c) {
  v.field("change", c.change);
  v.optional("item", c.item);
  v.optional("id", c.id);
  v.optional("content", c.content);
}
template <class V>
void visit_fields(V& v, const EventTodoCounts& c) {
  v.field("pending", c.pending);
  v.field("in_progress", c.in_progress);
  v.field("completed", c.completed);
}
template <class V>
void visit_fields(V& v, const TodoPresentationData& d) {
  v.field("revision", d.revision);
  v.field("counts", d.counts);
  v.field("items", d.items);
  v.field("changes", d.changes);
}
template <class V>
void visit_fields(V& v, const PlanPresentationData& d) {
  v.field("transition", d.transition);
  v.field("content", d.content);
}
template <class V>
void visit_fields(V& v, const EventPresentation& p) {
  v.field("kind",
          std::string_view(std::holds_alternative<TodoPresentationData>(p) ? "todo" : "plan"));
  std::visit([&v](const auto& data) { v.field("data", data); }, p);
}
template <class V>
void visit_fields(V& v, const EventArtifactRef& a) {
  v.field("id", a.id);
  v.field("tool", a.tool);
  v.field("bytes", a.bytes);
  v.field("description", a.description);
}

template <class V>
void visit_fields(V& v, const SessionStartEvent& e) {
  v.field("session_id", e.session_id);
}
template <class V>
void visit_fields(V& v, const UserInputEvent& e) {
  v.optional("version", e.version);
  v.field("content", e.content);
}
template <class V>
void visit_fields(V& v, const RuntimeTurnStartedEvent& e) {
  v.field("turn_id", e.turn_id);
}
template <class V>
void visit_fields(V& v, const TurnStartEvent& e) {
  v.field("model", e.model);
  v.field("model_alias", e.model_alias);
  v.field("belief", e.belief);
  v.field("forced_model", e.forced_model);
}
template <class V>
void visit_fields(V& v, const ThinkingEvent& e) {
  v.optional("version", e.version);
  v.field("content", e.content);
}
template <class V>
void visit_fields(V& v, const TextEvent& e) {
  v.optional("version", e.version);
  v.field("content", e.content);
}
template <class V>
void visit_fields(V& v, const ToolCallEvent& e) {
  v.optional("version", e.version);
  v.field("name", e.name);
  v.field("id", e.id);
  v.field("input", e.input);
}
template <class V>
void visit_fields(V& v, const ToolResultEvent& e) {
  v.optional("version", e.version);
  v.field("tool_use_id", e.tool_use_id);
  v.field("name", e.name);
  v.field("content", e.content);
  v.field("status", e.status);
  v.field("exit_code", e.exit_code);
  v.field("result_kind", e.result_kind);
  v.field("presentation", e.presentation);
  v.field("artifacts", e.artifacts);
}
template <class V>
void visit_fields(V& v, const UsageEvent& e) {
  v.optional("version", e.version);
  v.field("input_tokens", e.input_tokens);
  v.field("output_tokens", e.output_tokens);
  v.field("cache_read_input_tokens", e.cache_read_input_tokens);
  v.field("cache_creation_input_tokens", e.cache_creation_input_tokens);
  v.optional("context_tokens", e.context_tokens);
  v.optional("max_context", e.max_context);
  v.field("kind", e.kind);
}
template <class V>
void visit_fields(V& v, const SignalEvent& e) {
  v.optional("version", e.version);
  v.field("signal_kind", e.signal_kind);
  v.field("severity", e.severity);
  v.field("source_tool", e.source_tool);
  v.field("exit_code", e.exit_code);
  v.field("matched_pattern", e.matched_pattern);
  v.field("message", e.message);
}
template <class V>
void visit_fields(V& v, const CompactEvent& e) {
  v.optional("version", e.version);
  v.field("trigger", e.trigger);
  v.field("result", e.result);
}
template <class V>
void visit_fields(V& v, const CompactionCheckEvent& e) {
  v.field("trigger", e.trigger);
  v.field("pressure_source", e.pressure_source);
  v.field("local_tokens", e.local_tokens);
  v.optional("provider_baseline_tokens", e.provider_baseline_tokens);
  v.optional("calibrated_tokens", e.calibrated_tokens);
  v.field("threshold_tokens", e.threshold_tokens);
  v.field("projection_generation", e.projection_generation);
}
template <class V>
void visit_fields(V& v, const TurnTrackingEvent& e) {
  v.optional("version", e.version);
  v.field("decision", e.decision);
  v.field("tool_call_count", e.tool_call_count);
  v.field("tool_error_count", e.tool_error_count);
  v.field("belief", e.belief);
  v.field("model", e.model);
}
template <class V>
void visit_fields(V& v, const TurnFinalEvent& e) {
  v.field("billing_turn_id", e.billing_turn_id);
  v.field("status", e.status);
  v.field("tool_call_count", e.tool_call_count);
  v.field("tool_error_count", e.tool_error_count);
  v.field("elapsed_ms", e.elapsed_ms);
  v.field("error", e.error);
  v.field("usage", e.usage);
}
template <class V>
void visit_fields(V& v, const TurnErrorEvent& e) {
  v.field("error", e.error);
  v.field("category", e.category);
  v.optional("severity", e.severity);
  v.optional("belief", e.belief);
  v.optional("model", e.model);
  v.optional("elapsed_ms", e.elapsed_ms);
  v.optional("idle_ms", e.idle_ms);
}
template <class V>
void visit_fields(V& v, const PrefixSnapshotEvent& e) {
  v.optional("version", e.version);
  v.field("fingerprint", e.fingerprint);
  v.field("dependency_fingerprint", e.dependency_fingerprint);
  v.field("system_prompt", e.system_prompt);
  v.field("tools_json", e.tools_json);
}
template <class V>
void visit_fields(V& v, const ToolSurfaceEvent& e) {
  v.field("role", e.role);
  v.field("filesystem_backend", e.filesystem_backend);
  v.field("active", e.active);
  v.field("hidden", e.hidden);
  v.field("surface_fingerprint", e.surface_fingerprint);
}
template <class V>
void visit_fields(V& v, const ToolCapabilityResolutionEvent& e) {
  v.field("bindings", e.bindings);
  v.field("capability_fingerprint", e.capability_fingerprint);
}
template <class V>
void visit_fields(V& v, const PromptWorkflowResolutionEvent& e) {
  v.field("active_workflows", e.active_workflows);
  v.field("workflow_fingerprint", e.workflow_fingerprint);
}
template <class V>
void visit_fields(V& v, const SubAgentEvent& e) {
  v.field("session_id", e.session_id);
  v.field("status", e.status);
  v.optional("input_tokens", e.input_tokens);
  v.optional("output_tokens", e.output_tokens);
}
template <class V>
void visit_fields(V& v, const ScavengeEvent& e) {
  v.field("note", e.note);
}
template <class V>
void visit_fields(V& v, const SignalRecoveryGuardEvent& e) {
  v.field("action", e.action);
  v.field("tool", e.tool);
  v.field("tool_use_id", e.tool_use_id);
  v.field("reason", e.reason);
  v.field("guard_blocks", e.guard_blocks);
}
template <class V>
void visit_fields(V& v, const SignalRollbackErrorEvent& e) {
  v.field("path", e.path);
  v.field("error", e.error);
}
template <class V>
void visit_fields(V& v, const SignalRollbackEvent& e) {
  v.field("files", e.files);
}
template <class V>
void visit_fields(V& v, const SignalReplanErrorEvent& e) {
  v.field("attempts", e.attempts);
  v.field("session_id", e.session_id);
  v.field("error", e.error);
}
template <class V>
void visit_fields(V& v, const SignalReplanEvent& e) {
  v.field("attempts", e.attempts);
  v.field("session_id", e.session_id);
  v.field("status", e.status);
  v.field("text_len", e.text_len);
}
template <class V>
void visit_fields(V& v, const SignalHandoverEvent& e) {
  v.field("belief", e.belief);
  v.field("edited_paths", e.edited_paths);
  v.field("evidence", e.evidence);
  v.field("options", e.options);
}
template <class V>
void visit_fields(V& v, const LlmWaitEvent& e) {
  v.field("phase", e.phase);
  v.field("elapsed_secs", e.elapsed_secs);
  v.field("idle_secs", e.idle_secs);
}
template <class V>
void visit_fields(V& v, const StopEvent& e) {
  v.field("reason", e.reason);
}
template <class V>
void visit_fields(V&, const RetryEvent&) {}
template <class V>
void visit_fields(V& v, const ErrorEvent& e) {
  v.optional("version", e.version);
  v.field("message", e.message);
}

// ---- Kind names ----------------------------------------------------------------------------

constexpr std::array<std::string_view, kSessionEventKindCount> kTypeNames{
    "session_start",
    "user_input",
    "runtime_turn_started",
    "turn_start",
    "thinking",
    "text",
    "tool_call",
    "tool_result",
    "usage",
    "signal",
    "compact",
    "compaction_check",
    "turn_tracking",
    "turn_final",
    "turn_error",
    "prefix_snapshot",
    "tool_surface",
    "tool_capability_resolution",
    "prompt_workflow_resolution",
    "sub_agent",
    "scavenge",
    "signal_recovery_guard",
    "signal_rollback_error",
    "signal_rollback",
    "signal_replan_error",
    "signal_replan",
    "signal_handover",
    "llm_wait",
    "stop",
    "retry",
    "error",
};

// ---- The two writers -----------------------------------------------------------------------

struct KeyProbe {
  template <class T>
  void field(std::string_view, const T&) {}
  template <class T>
  void optional(std::string_view, const std::optional<T>&) {}
};
// A type with a field list above: written as a nested object.
template <class T>
concept Record = requires(KeyProbe& p, const T& r) {
  visit_fields(p, r);
};

// Builds the JSON value; nlohmann::json objects keep their keys in byte order, which
// gives the sorted form at every level without further work.
class ValueOut {
 public:
  template <class T>
  void field(std::string_view key, const T& x) {
    obj_[std::string(key)] = value(x);
  }
  template <class T>
  void optional(std::string_view key, const std::optional<T>& x) {
    if (x) field(key, *x);
  }
  nlohmann::json take() && { return std::move(obj_); }

  static nlohmann::json value(std::string_view s) { return nlohmann::json(s); }
  static nlohmann::json value(const std::string& s) { return nlohmann::json(s); }
  template <std::integral I>
  static nlohmann::json value(I i) {
    if constexpr (std::is_signed_v<I>) {
      return nlohmann::json(static_cast<int64_t>(i));
    } else {
      return nlohmann::json(static_cast<uint64_t>(i));
    }
  }
  static nlohmann::json value(double d) {
    return std::isfinite(d) ? nlohmann::json(d) : nlohmann::json(nullptr);
  }
  static nlohmann::json value(const JsonValue& v) { return v.get(); }
  static nlohmann::json value(const UsageSummary& s) { return usage_summary_to_value(s); }
  template <class T>
  static nlohmann::json value(const std::optional<T>& x) {
    return x ? value(*x) : nlohmann::json(nullptr);
  }
  template <class T>
  static nlohmann::json value(const std::vector<T>& xs) {
    nlohmann::json a = nlohmann::json::array();
    a.get_ref<nlohmann::json::array_t&>().reserve(xs.size());
    for (const T& x : xs) a.push_back(value(x));
    return a;
  }
  template <Record T>
  static nlohmann::json value(const T& r) {
    ValueOut inner;
    visit_fields(inner, r);
    return std::move(inner).take();
  }

 private:
  nlohmann::json obj_ = nlohmann::json::object();
};

// Writes compact text with keys in declared order.
class TextOut {
 public:
  // `after_first` when the object already holds a member (the `type` key).
  TextOut(std::string& out, bool after_first) : out_(out), first_(!after_first) {}

  template <class T>
  void field(std::string_view key, const T& x) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += key;  // keys are plain ASCII names, nothing to escape
    out_ += "\":";
    write(x);
  }
  template <class T>
  void optional(std::string_view key, const std::optional<T>& x) {
    if (x) field(key, *x);
  }

 private:
  void write(std::string_view s) { out_ += json::quote(s); }
  void write(const std::string& s) { out_ += json::quote(s); }
  template <std::integral I>
  void write(I i) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, i);
    out_.append(buf, end);
  }
  void write(double d) { out_ += json::format_float(d); }  // "null" when not finite
  void write(const JsonValue& v) { json::dump_to(out_, v.get()); }
  void write(const UsageSummary& s) { out_ += write_usage_summary_json(s); }
  template <class T>
  void write(const std::optional<T>& x) {
    if (x) {
      write(*x);
    } else {
      out_ += "null";
    }
  }
  template <class T>
  void write(const std::vector<T>& xs) {
    out_ += '[';
    for (size_t i = 0; i < xs.size(); ++i) {
      if (i > 0) out_ += ',';
      write(xs[i]);
    }
    out_ += ']';
  }
  template <Record T>
  void write(const T& r) {
    out_ += '{';
    TextOut inner(out_, false);
    visit_fields(inner, r);
    out_ += '}';
  }

  std::string& out_;
  bool first_;
};

}  // namespace

std::string_view session_event_type_at(size_t index) {
  return index < kTypeNames.size() ? kTypeNames[index] : std::string_view();
}

std::string_view session_event_type(const SessionEvent& event) {
  return kTypeNames[event.payload.index()];
}

bool is_critical_session_event(const SessionEvent& event) {
  return std::visit(
      [](const auto& e) {
        using K = std::decay_t<decltype(e)>;
        return std::is_same_v<K, PrefixSnapshotEvent> ||
               std::is_same_v<K, SignalRollbackErrorEvent> ||
               std::is_same_v<K, SignalRollbackEvent> ||
               std::is_same_v<K, SignalReplanErrorEvent> || std::is_same_v<K, SignalReplanEvent> ||
               std::is_same_v<K, SignalHandoverEvent>;
      },
      event.payload);
}

Result<nlohmann::json> session_event_to_value(const SessionEvent& event) {
  try {
    ValueOut out;
    out.field("type", session_event_type(event));
    std::visit([&out](const auto& e) { visit_fields(out, e); }, event.payload);
    return std::move(out).take();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<std::string> serialize_session_event(const SessionEvent& event) {
  try {
    std::string text = "{\"type\":";
    text += json::quote(session_event_type(event));
    TextOut out(text, true);
    std::visit([&out](const auto& e) { visit_fields(out, e); }, event.payload);
    text += '}';
    return text;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace vesk::session
