/*
 * Turns the text of one request into an SdkRequest, then tests the values in it. Reading is driven
 * by tables of Field entries: each entry pairs a key with a closure that converts the JSON value
 * and writes it through a reference into the request being filled, so the tables live only as long
 * as the call that builds them. The first failure ends the read, and its message travels up
 * through Status or Result to parse_sdk_request, which adds the prefix and drops the half-filled
 * request. Ranges and names are judged separately by check_sdk_request, so a wrong type is
 * reported before a wrong value.
 */
#include "cli/sdk_request.h"

#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "core/base/json_fields.h"
#include "core/base/json_parser.h"
#include "core/base/text.h"

namespace vesk::cli {
namespace {

using nlohmann::json;
namespace vj = vesk::json;

// ---- Typed conversions with the request reader's messages ----

template <class T>
Result<T> read_int(const json& v, std::string_view expected) {
  // is_number_integer is also true for unsigned values, so the unsigned case has to come first: a
  // number above the int64 maximum would otherwise be read as a negative one.
  if (v.is_number_unsigned()) {
    const uint64_t n = v.get<uint64_t>();
    // The limit is widened to uint64_t rather than the number narrowed. 300 read as uint8_t is
    // compared with 255 and refused, where a cast first would have turned it into 44.
    if (n > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      return fail(fmt::format("invalid value: integer `{}`, expected {}", n, expected));
    }
    return static_cast<T>(n);
  }
  if (v.is_number_integer()) {
    const int64_t n = v.get<int64_t>();
    // An unsigned T accepts nothing stored as signed, so -1 for a u8 goes straight to the failure
    // below. A signed T takes the value if it lies between its limits.
    if constexpr (std::is_signed_v<T>) {
      if (n >= std::numeric_limits<T>::min() && n <= std::numeric_limits<T>::max()) {
        return static_cast<T>(n);
      }
    }
    return fail(fmt::format("invalid value: integer `{}`, expected {}", n, expected));
  }
  // Strings, booleans, null and floating point numbers end here. 1.0 is refused like 1.5, because
  // the stored kind counts and not the value.
  return fail(vj::invalid_type(v, expected));
}

// Integers are accepted too and converted, so a threshold may be written as 1 or as 1.0.
Result<double> read_f64(const json& v) {
  if (v.is_number()) return v.get<double>();
  return fail(vj::invalid_type(v, "f64"));
}

// One item that is not accepted as a string fails the whole list. An empty array gives an empty
// vector, which the optional member then holds as a set value, unlike an absent key.
Result<std::vector<std::string>> read_strings(const json& v) {
  if (!v.is_array()) return fail(vj::invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  for (const json& item : v) {
    auto s = vj::as_string(item);
    if (!s) return fail(std::move(s.error()));
    out.push_back(std::move(*s));
  }
  return out;
}

// Finds the word's index in `words` and returns the entry of `values` at that index, so `values`
// must be at least as long and in the same order. The match is exact, case included: "Hashline" is
// not "hashline". Callers name E explicitly because it can't be deduced from a plain array passed
// as a span.
template <class E>
Result<E> read_word(const json& v, std::span<const std::string_view> words,
                    std::span<const E> values) {
  if (!v.is_string()) return fail(vj::invalid_type(v, "string or map"));
  // get_ref throws on a value of another type, so the string test above must stay ahead of it.
  const std::string& word = v.get_ref<const std::string&>();
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] == word) return values[i];
  }
  return fail(vj::unknown_variant(word, words));
}

// One key of a record: how to read its value (null already filtered out when the
// record leaves null fields unset).
struct Field {
  // A view, not a copy: the text must outlive the table. The tables here use string literals.
  std::string_view key;
  std::function<Status(const json&)> read;
};

// Reads a record: an object whose keys, visited in ascending byte order, are all
// known (`ignore_unknown` skips the others); null values leave their field unset
// unless `null_unset` is false (then the field's reader sees them).
Status read_record(const json& v, std::string_view name, std::span<const Field> fields,
                   bool ignore_unknown = false, bool null_unset = true) {
  if (!v.is_object()) return fail(vj::invalid_type(v, fmt::format("struct {}", name)));
  // Collected in table order, which is the order in which the unknown-field message lists them.
  // Reordering a table changes that text.
  std::vector<std::string_view> names;
  for (const Field& f : fields) names.push_back(f.key);
  // With two faulty keys, the one that sorts first is reported, wherever it stands in the input: a
  // bad `max_tokens` wins over a bad `max_turns`.
  for (const auto& [key, value] : v.items()) {
    const Field* field = nullptr;
    for (const Field& f : fields) {
      if (f.key == key) field = &f;
    }
    if (field == nullptr) {
      if (ignore_unknown) continue;
      return fail(vj::unknown_field(key, names));
    }
    // Comes after the lookup, so a null under an unknown key is still refused when unknown keys
    // are not ignored.
    if (value.is_null() && null_unset) continue;
    // Fields stored before the failure keep their new values, so a caller must not use the target
    // after an error.
    if (auto ok = field->read(value); !ok) return ok;
  }
  // Only keys that are present are visited. A missing key is no error here, and a caller that
  // needs one has to test for it.
  return {};
}

// A field that stores the converted value into an optional member.
template <class T, class Read>
Field into(std::string_view key, std::optional<T>& out, Read read) {
  // The closure keeps a reference to `out`, so the Field must not outlive the object that holds
  // the member. `out` is assigned only after a successful conversion and is otherwise left as it
  // was.
  return {key, [&out, read](const json& v) -> Status {
            auto r = read(v);
            if (!r) return fail(std::move(r.error()));
            out = std::move(*r);
            return {};
          }};
}

// A member of the options that is itself a record (null refused).
Field record(std::string_view key, std::string_view name, std::vector<Field> fields) {
  // The nested table moves into the closure, which then owns it. read_record runs with its
  // defaults here: unknown keys are refused and null fields inside the member are skipped. A null
  // member itself fails the object test, giving for example "invalid type: null, expected struct
  // SdkToolOptions".
  return {key, [name, fields = std::move(fields)](const json& v) -> Status {
            return read_record(v, name, fields);
          }};
}

// The second argument is the type name shown in messages. These readers enforce just the range of
// the type: kU8 lets 0 and 255 through and kI32 lets -1 through, and check_sdk_request narrows
// them afterwards.
const auto kI32 = [](const json& v) { return read_int<int32_t>(v, "i32"); };
const auto kU8 = [](const json& v) { return read_int<uint8_t>(v, "u8"); };
const auto kU64 = [](const json& v) { return read_int<uint64_t>(v, "u64"); };
const auto kBool = [](const json& v) { return vj::as_bool(v); };
const auto kString = [](const json& v) { return vj::as_string(v); };

// Each word list is paired by position with the value array after it, so an entry must be added,
// moved or removed in both. The order of the words is also the order shown in the unknown-variant
// message.
constexpr std::string_view kEditModes[] = {"hashline", "replace"};
constexpr config::EditMode kEditModeValues[] = {config::EditMode::Hashline, config::EditMode::Replace};
constexpr std::string_view kPolicies[] = {"off", "evidence", "state_ops", "restart", "full"};
constexpr config::SignalPolicy kPolicyValues[] = {
    config::SignalPolicy::Off, config::SignalPolicy::Evidence, config::SignalPolicy::StateOps,
    config::SignalPolicy::Restart, config::SignalPolicy::Full};
constexpr std::string_view kDiscovery[] = {"defaults", "runtime_only", "explicit_only"};
constexpr prompt::SkillDiscoveryPolicy kDiscoveryValues[] = {
    prompt::SkillDiscoveryPolicy::Defaults, prompt::SkillDiscoveryPolicy::RuntimeOnly,
    prompt::SkillDiscoveryPolicy::ExplicitOnly};
constexpr std::string_view kLayouts[] = {"project", "home", "direct", "isolated"};
constexpr session::SessionLayout kLayoutValues[] = {
    session::SessionLayout::Project, session::SessionLayout::Home, session::SessionLayout::Direct,
    session::SessionLayout::Isolated};
constexpr std::string_view kExposures[] = {"model_discoverable", "model_addressable", "host_only"};
constexpr capabilities::SkillExposure kExposureValues[] = {
    capabilities::SkillExposure::ModelDiscoverable, capabilities::SkillExposure::ModelAddressable,
    capabilities::SkillExposure::HostOnly};

// Builds one skill from an array item. Keys outside the table are ignored and absent ones leave
// the member as constructed. A missing name or content is therefore no error here; the empty text
// is refused later by check_sdk_request.
Result<prompt::RuntimeSkill> read_inline_skill(const json& v) {
  prompt::RuntimeSkill skill;
  // Makes a reader that writes to one string of `skill`. The readers refer to this local object,
  // so they must not leave the function.
  const auto text = [](std::string& out) {
    return [&out](const json& v) -> Status {
      if (v.is_null()) return fail(vj::invalid_type(v, "a string"));
      auto s = vj::as_string(v);
      if (!s) return fail(std::move(s.error()));
      out = std::move(*s);
      return {};
    };
  };
  // Needed before the loop, because items() also walks arrays, with the indexes as keys. An array
  // would match no field and pass as an empty skill.
  if (!v.is_object()) return fail(vj::invalid_type(v, "struct SdkInlineSkill"));
  // read_record is not used for this table, since it has one null rule for a whole record and here
  // the rule differs by key.
  const Field fields[] = {
      {"name", text(skill.name)},
      {"description", text(skill.description)},
      {"content", text(skill.content)},
      {"exposure",
       [&skill](const json& w) -> Status {
         auto e = read_word<capabilities::SkillExposure>(w, kExposures, kExposureValues);
         if (!e) return fail(std::move(e.error()));
         skill.exposure = *e;
         return {};
       }},
      {"revision",
       [&skill](const json& w) -> Status {
         auto s = vj::as_string(w);
         if (!s) return fail(std::move(s.error()));
         skill.revision = std::move(*s);
         return {};
       }},
  };
  // Null is refused for the three texts, so they are read before the null filter.
  for (const auto& [key, value] : v.items()) {
    for (const Field& f : fields) {
      if (f.key != key) continue;
      const bool nullable = key == "exposure" || key == "revision";
      // A null exposure or revision ends the search for this key and leaves the member at its
      // initial value.
      if (value.is_null() && nullable) break;
      // The function returns a Result and the reader a Status, so the error is moved over into the
      // other type.
      if (auto ok = f.read(value); !ok) return fail(std::move(ok.error()));
    }
  }
  return skill;
}

// Reads the `options` object, whose members are records of their own. Most values go to r.options;
// inline skills, the discovery policy and the session layout are members of the request itself.
Status read_options(const json& v, SdkRequest& r) {
  SdkSettingOptions& o = r.options;
  // Kept in the order in which an unknown key's message lists the fields.
  const std::vector<Field> tools = {
      into("tool_timeout", o.tool_timeout, kI32),
      into("tool_timeout_max", o.tool_timeout_max, kI32),
      into("sub_agent_timeout", o.sub_agent_timeout, kI32),
      into("enabled_tools", o.enabled_tools, read_strings),
      into("edit_mode", o.edit_mode,
           [](const json& w) { return read_word<config::EditMode>(w, kEditModes, kEditModeValues); }),
      into("edit_fuzzy_match", o.edit_fuzzy_match, kBool),
      into("edit_fuzzy_threshold", o.edit_fuzzy_threshold, read_f64),
      into("edit_enforce_seen_lines", o.edit_enforce_seen_lines, kBool),
      into("skills", o.skills, read_strings),
      {"inline_skills",
       [&r](const json& w) -> Status {
         // Skills are appended one by one, which keeps the array order that check_sdk_request
         // later follows. A bad item stops the loop with the earlier ones already added.
         if (!w.is_array()) return fail(vj::invalid_type(w, "a sequence"));
         for (const json& item : w) {
           auto skill = read_inline_skill(item);
           if (!skill) return fail(std::move(skill.error()));
           r.inline_skills.push_back(std::move(*skill));
         }
         return {};
       }},
      {"skill_discovery_policy",
       [&r](const json& w) -> Status {
         // This member is not an optional, so into() does not fit. An absent or null key leaves it
         // at Defaults.
         auto p = read_word<prompt::SkillDiscoveryPolicy>(w, kDiscovery, kDiscoveryValues);
         if (!p) return fail(std::move(p.error()));
         r.skill_discovery_policy = *p;
         return {};
       }},
  };
  // Members are visited by key, not in this order: context, generation, output, provider, session,
  // signal, tools. A fault in `context` is thus reported before one in `tools`. The `session_id`
  // inside `session` goes to option_session_id and stays apart from the top-level one.
  const std::vector<Field> members = {
      record("provider", "SdkProviderOptions", {into("model", o.model, kString)}),
      record("generation", "SdkGenerationOptions",
             {into("max_tokens", o.max_tokens, kI32), into("max_turns", o.max_turns, kI32),
              into("llm_first_event_timeout", o.llm_first_event_timeout, kI32),
              into("llm_idle_timeout", o.llm_idle_timeout, kI32),
              into("llm_wait_heartbeat", o.llm_wait_heartbeat, kI32)}),
      record("context", "SdkContextOptions",
             {into("max_context", o.max_context, kU64),
              into("context_compact_pct", o.context_compact_pct, kU8),
              into("context_reserve_tokens", o.context_reserve_tokens, kU64),
              into("context_compact_tail_tokens", o.context_compact_tail_tokens, kU64),
              into("context_compact_max_output_tokens", o.context_compact_max_output_tokens, kI32),
              into("context_compact_input_reduction", o.context_compact_input_reduction, kBool)}),
      record("tools", "SdkToolOptions", tools),
      record("session", "SdkSessionOptions",
             {into("session_id", o.option_session_id, kString),
              {"session_layout",
               [&r](const json& w) -> Status {
                 auto l = read_word<session::SessionLayout>(w, kLayouts, kLayoutValues);
                 if (!l) return fail(std::move(l.error()));
                 r.session_layout = *l;
                 return {};
               }}}),
      record("output", "SdkOutputOptions",
             {into("verbose", o.verbose, kBool), into("stream_events", o.stream_events, kBool)}),
      record("signal", "SdkSignalOptions",
             {into("policy", o.signal_policy, [](const json& w) {
               return read_word<config::SignalPolicy>(w, kPolicies, kPolicyValues);
             })}),
  };
  // A null member is refused by its record reader (an absent one leaves it unset).
  return read_record(v, "SdkOptions", members, /*ignore_unknown=*/false, /*null_unset=*/false);
}

// Reads the top level. Unlike the records inside `options`, it skips unknown keys, and a null
// version, session_id or mission counts as absent.
Status read_request(const json& v, SdkRequest& r) {
  const Field fields[] = {
      into("version", r.version, [](const json& w) { return read_int<uint32_t>(w, "u32"); }),
      {"prompt",
       [&r](const json& w) -> Status {
         // Has no type test of its own: get would throw on anything but a string, and
         // parse_sdk_request has made sure of that before calling.
         r.prompt = w.get<std::string>();
         return {};
       }},
      into("session_id", r.options.session_id, kString),
      into("mission", r.options.mission, kString),
      {"options", [&r](const json& w) { return read_options(w, r); }},
  };
  // read_record would skip a null here as an unset field, so it is refused beforehand. This also
  // puts it ahead of faults in other keys, such as a version of the wrong type.
  if (v.contains("options") && v["options"].is_null()) {
    return fail(vj::invalid_type(v["options"], "struct SdkOptions"));
  }
  return read_record(v, "SdkRequest", fields, /*ignore_unknown=*/true);
}

}  // namespace

std::optional<std::string> invalid_sdk_name_error(std::string_view label, std::string_view name) {
  // Trimming is used just to compare lengths: a shorter result means white space at an end. The
  // name is reported untrimmed, so " lead" shows two spaces after the colon.
  const bool bad = name.empty() || text::trim(name).size() != name.size() || name.starts_with('.') ||
                   name.find_first_of("/\\") != std::string_view::npos ||
                   name.find("..") != std::string_view::npos;
  if (!bad) return std::nullopt;
  return fmt::format("invalid SDK request: invalid {} name: {}", label, name);
}

std::string oversized_sdk_request_error() {
  return fmt::format("invalid SDK request: request exceeds the {} byte limit", kMaxSdkRequestBytes);
}

// Covers syntax, structure and types only. A returned request still has to go through
// check_sdk_request before its values can be relied on.
std::variant<SdkRequest, std::string> parse_sdk_request(std::string_view input) {
  auto parsed = vj::parse(input);
  if (!parsed) return fmt::format("invalid SDK request JSON: {}", parsed.error().message());
  const nlohmann::json& v = *parsed;
  // An input that is not an object, such as ["x"], gets the same message as a missing prompt. The
  // contains test must come before the v["prompt"] below, because `v` is const and a const lookup
  // requires the key to exist.
  if (!v.is_object() || !v.contains("prompt")) {
    return std::string("invalid SDK request: missing required field prompt");
  }
  if (!v["prompt"].is_string()) return std::string("invalid SDK request: prompt must be a string");
  SdkRequest request;
  if (auto ok = read_request(v, request); !ok) {
    return fmt::format("invalid SDK request: {}", ok.error().message());
  }
  return request;
}

// Returns at the first failure, so the order of the tests decides which message a request with
// several faults gets. The version comes first, ahead of all option values.
std::optional<std::string> check_sdk_request(const SdkRequest& r) {
  const SdkSettingOptions& o = r.options;
  // False for an unset field, so absent options pass. It serves the fields read as signed; those
  // read as unsigned are compared with 0 directly.
  const auto below = [](const auto& field, auto limit) { return field && *field < limit; };
  if (r.version && *r.version != kSdkProtocolVersion) {
    return fmt::format("unsupported SDK protocol version: {}, expected {}", *r.version,
                       kSdkProtocolVersion);
  }
  if (o.model && text::trim(*o.model).empty()) return "invalid SDK request: model must not be empty";
  if (below(o.max_tokens, 1)) return "invalid SDK request: max_tokens must be greater than 0";
  if (below(o.max_turns, 1)) return "invalid SDK request: max_turns must be greater than 0";
  // Sees 0 to 255 at most, since the u8 reader has refused larger numbers: 101 fails here, 300
  // failed while reading.
  if (o.context_compact_pct && (*o.context_compact_pct == 0 || *o.context_compact_pct > 100)) {
    return "invalid SDK request: context_compact_pct must be between 1 and 100";
  }
  if (o.context_reserve_tokens && *o.context_reserve_tokens == 0) {
    return "invalid SDK request: context_reserve_tokens must be greater than 0";
  }
  if (o.context_compact_tail_tokens && *o.context_compact_tail_tokens == 0) {
    return "invalid SDK request: context_compact_tail_tokens must be greater than 0";
  }
  if (below(o.context_compact_max_output_tokens, 1)) {
    return "invalid SDK request: context_compact_max_output_tokens must be greater than 0";
  }
  if (below(o.tool_timeout, 1)) return "invalid SDK request: tool_timeout must be greater than 0";
  if (below(o.tool_timeout_max, 5)) return "invalid SDK request: tool_timeout_max must be at least 5";
  if (below(o.sub_agent_timeout, 1)) {
    return "invalid SDK request: sub_agent_timeout must be greater than 0";
  }
  if (below(o.llm_first_event_timeout, 1)) {
    return "invalid SDK request: llm_first_event_timeout must be greater than 0";
  }
  if (below(o.llm_idle_timeout, 1)) {
    return "invalid SDK request: llm_idle_timeout must be greater than 0";
  }
  // The limit is 0 and not 1, so zero is accepted and -1 is not.
  if (below(o.llm_wait_heartbeat, 0)) {
    return "invalid SDK request: llm_wait_heartbeat must be zero or greater";
  }
  if (o.skills) {
    for (const std::string& name : *o.skills) {
      if (auto e = invalid_sdk_name_error("skill", name)) return e;
    }
  }
  // Each skill is checked completely before the next, so blank content in the first is reported
  // ahead of a bad name in the second.
  for (const prompt::RuntimeSkill& skill : r.inline_skills) {
    if (auto e = invalid_sdk_name_error("inline skill", skill.name)) return e;
    if (text::trim(skill.content).empty()) {
      return fmt::format("invalid SDK request: inline skill '{}' content must be non-empty",
                         skill.name);
    }
  }
  // Options without a test above pass with whatever their reader accepted; a max_context of 0 is
  // one example.
  return std::nullopt;
}

}  // namespace vesk::cli
