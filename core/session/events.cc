/*
 * Turns session events into JSON in two forms: a JSON value with sorted keys, and compact text
 * with keys in declared order. Macro-built field lists describe the members of an event or nested
 * record once, and both writers walk those same lists as visitors, so a member added to a list
 * reaches both outputs. The public functions write the type name first, then visit the active
 * payload alternative, recursing into records, vectors and optionals. That name comes from a table
 * indexed by the variant's position, so table and variant must keep the same order.
 */
#include "core/session/events.h"

#include <array>
#include <charconv>
#include <cmath>
#include <concepts>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/base/json_writer.h"

namespace vesk::session {

// ---- JsonValue ---------------------------------------------------------------------------

namespace {
const nlohmann::json& null_json() {
  // Built on first call and kept until the program ends, so get() can hand out a reference to it
  // from a JsonValue that owns nothing.
  static const nlohmann::json kNull;
  return kNull;
}
}  // namespace

JsonValue::JsonValue() = default;
// JSON null is stored as an empty pointer, so a default-constructed value and one built from null
// are the same state. The null test runs before the move, as the condition of ?: is evaluated
// first.
JsonValue::JsonValue(nlohmann::json value)
    : value_(value.is_null() ? nullptr : std::make_unique<nlohmann::json>(std::move(value))) {}
JsonValue::JsonValue(const JsonValue& other)
    : value_(other.value_ ? std::make_unique<nlohmann::json>(*other.value_) : nullptr) {}
// Leaves the source with an empty pointer, so a moved-from value reads as null.
JsonValue::JsonValue(JsonValue&& other) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this != &other) {
    // The deep copy is complete before the old value is released, so if copying throws, this
    // object keeps what it had.
    value_ = other.value_ ? std::make_unique<nlohmann::json>(*other.value_) : nullptr;
  }
  return *this;
}
JsonValue& JsonValue::operator=(JsonValue&& other) noexcept = default;
JsonValue::~JsonValue() = default;

const nlohmann::json& JsonValue::get() const { return value_ ? *value_ : null_json(); }
// Compares through get(), so two empty values are equal and contents are compared rather than
// pointers.
bool JsonValue::operator==(const JsonValue& other) const { return get() == other.get(); }

// Takes its argument by value so that elements can be moved out instead of copied. Null gives an
// empty list, [1, null] gives two entries with the second reading as null, and any other
// non-array, such as 5 or an object, becomes a single entry.
std::vector<JsonValue> json_values(nlohmann::json array) {
  std::vector<JsonValue> out;
  if (array.is_array()) {
    out.reserve(array.size());
    for (nlohmann::json& element : array) out.emplace_back(std::move(element));
  } else if (!array.is_null()) {
    out.emplace_back(std::move(array));
  }
  return out;
}

namespace {

// ---- Field lists ---------------------------------------------------------------------------
// One line per kind and nested record, naming the fields in their declared order; every
// JSON key is its member's name. A visitor gets `field(key, value)` for a key that is
// always written (a nullable value that is absent becomes null) and `optional(key, value)`
// for a key left out when absent.

#define VESK_FIELDS(Type, ...)             \
  template <class V>                       \
  void visit_fields(V& v, const Type& e) { \
    (void)v;                               \
    (void)e;                               \
    __VA_ARGS__;                           \
  }
// F(state) becomes v.field("state", e.state), so renaming a member also renames its JSON key. The
// commas between list entries turn into comma operators, which run left to right and thereby fix
// the key order of the text form. O needs a std::optional member, because the visitors' optional()
// accepts nothing else; F takes an optional too, and then writes null when it is empty.
#define F(member) v.field(#member, e.member)
#define O(member) v.optional(#member, e.member)

VESK_FIELDS(EventToolStatus, F(state), O(reason))
VESK_FIELDS(EventTodoItem, F(id), F(content), F(status))
VESK_FIELDS(EventTodoChange, F(change), O(item), O(id), O(content))
VESK_FIELDS(EventTodoCounts, F(pending), F(in_progress), F(completed))
VESK_FIELDS(TodoPresentationData, F(revision), F(counts), F(items), F(changes))
VESK_FIELDS(PlanPresentationData, F(transition), F(content))
VESK_FIELDS(EventArtifactRef, F(id), F(tool), F(bytes), F(description))

VESK_FIELDS(SessionStartEvent, F(session_id))
VESK_FIELDS(UserInputEvent, O(version), F(content))
VESK_FIELDS(RuntimeTurnStartedEvent, F(turn_id))
VESK_FIELDS(TurnStartEvent, F(model), F(model_alias), F(belief), F(forced_model))
VESK_FIELDS(ThinkingEvent, O(version), F(content))
VESK_FIELDS(TextEvent, O(version), F(content))
VESK_FIELDS(ToolCallEvent, O(version), F(name), F(id), F(input))
VESK_FIELDS(ToolResultEvent, O(version), F(tool_use_id), F(name), F(content), F(status),
            F(exit_code), F(result_kind), F(presentation), F(artifacts))
VESK_FIELDS(UsageEvent, O(version), F(input_tokens), F(output_tokens), F(cache_read_input_tokens),
            F(cache_creation_input_tokens), O(context_tokens), O(max_context), F(kind))
VESK_FIELDS(SignalEvent, O(version), F(signal_kind), F(severity), F(source_tool), F(exit_code),
            F(matched_pattern), F(message))
VESK_FIELDS(CompactEvent, O(version), F(trigger), F(result))
VESK_FIELDS(CompactionCheckEvent, F(trigger), F(pressure_source), F(local_tokens),
            O(provider_baseline_tokens), O(calibrated_tokens), F(threshold_tokens),
            F(projection_generation))
VESK_FIELDS(TurnTrackingEvent, O(version), F(decision), F(tool_call_count), F(tool_error_count),
            F(belief), F(model))
VESK_FIELDS(TurnFinalEvent, F(billing_turn_id), F(status), F(tool_call_count), F(tool_error_count),
            F(elapsed_ms), F(error), F(usage))
VESK_FIELDS(TurnErrorEvent, F(error), F(category), O(severity), O(belief), O(model), O(elapsed_ms),
            O(idle_ms))
VESK_FIELDS(PrefixSnapshotEvent, O(version), F(fingerprint), F(dependency_fingerprint),
            F(system_prompt), F(tools_json))
VESK_FIELDS(ToolSurfaceEvent, F(role), F(filesystem_backend), F(active), F(hidden),
            F(surface_fingerprint))
VESK_FIELDS(ToolCapabilityResolutionEvent, F(bindings), F(capability_fingerprint))
VESK_FIELDS(PromptWorkflowResolutionEvent, F(active_workflows), F(workflow_fingerprint))
VESK_FIELDS(SubAgentEvent, F(session_id), F(status), O(input_tokens), O(output_tokens))
VESK_FIELDS(ScavengeEvent, F(note))
VESK_FIELDS(SignalRecoveryGuardEvent, F(action), F(tool), F(tool_use_id), F(reason),
            F(guard_blocks))
VESK_FIELDS(SignalRollbackErrorEvent, F(path), F(error))
VESK_FIELDS(SignalRollbackEvent, F(files))
VESK_FIELDS(SignalReplanErrorEvent, F(attempts), F(session_id), F(error))
VESK_FIELDS(SignalReplanEvent, F(attempts), F(session_id), F(status), F(text_len))
VESK_FIELDS(SignalHandoverEvent, F(belief), F(edited_paths), F(evidence), F(options))
VESK_FIELDS(LlmWaitEvent, F(phase), F(elapsed_secs), F(idle_secs))
VESK_FIELDS(StopEvent, F(reason))
VESK_FIELDS(RetryEvent, (void)0)
VESK_FIELDS(ErrorEvent, O(version), F(message))

#undef O
#undef F
#undef VESK_FIELDS

// A presentation is {"kind": "todo" | "plan", "data": {...}}.
template <class V>
void visit_fields(V& v, const EventPresentation& p) {
  v.field("kind",
          std::string_view(std::holds_alternative<TodoPresentationData>(p) ? "todo" : "plan"));
  std::visit([&v](const auto& data) { v.field("data", data); }, p);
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
  // Both bodies are empty because this visitor exists for the check in Record, where the call is
  // tested for validity and never run.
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
    // Assigning by key means a repeated key replaces the earlier value, whereas the text writer
    // would emit it twice. A field list must therefore not use "type", which the public functions
    // write first.
    obj_[std::string(key)] = value(x);
  }
  template <class T>
  void optional(std::string_view key, const std::optional<T>& x) {
    // An empty optional leaves no key at all; a present one is unwrapped, so the value is written
    // without a trace of the optional.
    if (x) field(key, *x);
  }
  // Moves the object out, so it is callable on an rvalue only and the builder is spent afterwards.
  nlohmann::json take() && { return std::move(obj_); }

  static nlohmann::json value(std::string_view s) { return nlohmann::json(s); }
  static nlohmann::json value(const std::string& s) { return nlohmann::json(s); }
  template <std::integral I>
  static nlohmann::json value(I i) {
    // Widens to 64 bits while keeping signedness, so large unsigned values do not turn negative.
    if constexpr (std::is_signed_v<I>) {
      return nlohmann::json(static_cast<int64_t>(i));
    } else {
      return nlohmann::json(static_cast<uint64_t>(i));
    }
  }
  static nlohmann::json value(double d) {
    // JSON has no NaN or infinity, so these become null, as they do in the text writer.
    return std::isfinite(d) ? nlohmann::json(d) : nlohmann::json(nullptr);
  }
  static nlohmann::json value(const JsonValue& v) { return v.get(); }
  // UsageSummary has no field list here and goes through its own converter; the text writer
  // likewise calls a dedicated function.
  static nlohmann::json value(const UsageSummary& s) { return usage_summary_to_value(s); }
  template <class T>
  static nlohmann::json value(const std::optional<T>& x) {
    return x ? value(*x) : nlohmann::json(nullptr);
  }
  template <class T>
  static nlohmann::json value(const std::vector<T>& xs) {
    nlohmann::json a = nlohmann::json::array();
    // nlohmann::json offers no reserve of its own, so the underlying array is reached to allocate
    // once before the loop.
    a.get_ref<nlohmann::json::array_t&>().reserve(xs.size());
    for (const T& x : xs) a.push_back(value(x));
    return a;
  }
  template <Record T>
  static nlohmann::json value(const T& r) {
    // Each nested record gets a fresh builder, so its keys land in their own object and not in the
    // parent's.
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
    // The comma goes before a member, not after it, so an omitted optional never leaves a stray
    // one. With after_first set, the very first field already gets a comma.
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
    // A 64-bit integer needs at most 20 characters, as in -9223372036854775808, so 24 always
    // suffice and ec is not checked. std::to_chars adds no terminator, hence the append up to end.
    // Its bool overload is deleted, so a bool field will not compile without a write() of its own.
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
    // Shares the output string but starts its own comma state, so the first nested key has no
    // comma before it and the parent's state is untouched.
    TextOut inner(out_, false);
    visit_fields(inner, r);
    out_ += '}';
  }

  // Held by reference: the string must outlive the writer, and nested writers append to the same
  // one.
  std::string& out_;
  bool first_;
};

}  // namespace

std::string_view session_event_type_at(size_t index) {
  // An index past the table gives an empty view instead of failing.
  return index < kTypeNames.size() ? kTypeNames[index] : std::string_view();
}

std::string_view session_event_type(const SessionEvent& event) {
  // Requires a payload that holds a value, since a valueless variant's index lies outside the
  // table and is not checked here.
  return kTypeNames[event.payload.index()];
}

bool is_critical_session_event(const SessionEvent& event) {
  return std::visit(
      [](const auto& e) {
        using K = std::decay_t<decltype(e)>;
        // Decided by type at compile time. A kind not named here is not critical, including
        // SignalEvent and SignalRecoveryGuardEvent, so a new critical kind must be added by hand.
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
    // Written first but sorted with the rest: a text event without a version yields the keys
    // content, type here, and type, content in serialize_session_event.
    out.field("type", session_event_type(event));
    std::visit([&out](const auto& e) { visit_fields(out, e); }, event.payload);
    return std::move(out).take();
  } catch (const std::exception& e) {
    // Exceptions derived from std::exception become a failed result carrying their message; the
    // partly built object is discarded.
    return fail(e.what());
  }
}

Result<std::string> serialize_session_event(const SessionEvent& event) {
  try {
    std::string text = "{\"type\":";
    text += json::quote(session_event_type(event));
    // The type key is already in the text, so the writer is told to begin with a comma. A retry
    // event has no fields and ends up as {"type":"retry"}.
    TextOut out(text, true);
    std::visit([&out](const auto& e) { visit_fields(out, e); }, event.payload);
    text += '}';
    return text;
  } catch (const std::exception& e) {
    // The partial text is local to the try block, so a caller never receives a half-written
    // object.
    return fail(e.what());
  }
}

}  // namespace vesk::session
