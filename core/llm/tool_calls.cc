#include "core/llm/tool_calls.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/json_parser.h"
#include "core/base/json_writer.h"
#include "core/base/text.h"

namespace vesk::llm {

namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string flatten_arg(const nlohmann::json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>();
  if (v.is_null()) return "null";
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return json::dump(v);
}

// Removes every comma that stands outside a string and is followed, white space
// and further such commas aside, by "}" or "]". This is the fixed point of
// repeatedly replacing ",(\s*[}\]])" by its group, except that text inside
// strings is left alone: a `Write` whose content holds "[1, 2,]" keeps it.
std::string drop_commas_before_closers(std::string_view s) {
  // closer_after[i]: the first byte after i that is neither white space nor a
  // comma closes an object or array.
  std::vector<bool> closer_after(s.size(), false);
  bool next_is_closer = false;
  for (size_t i = s.size(); i-- > 0;) {
    closer_after[i] = next_is_closer;
    const char c = s[i];
    if (c == ',' || is_ascii_space(c)) continue;
    next_is_closer = (c == '}' || c == ']');
  }
  std::string out;
  out.reserve(s.size());
  bool in_string = false;
  bool escaped = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (escaped) {
      escaped = false;
    } else if (in_string) {
      if (c == '"') in_string = false;
      if (c == '\\') escaped = true;
    } else if (c == '"') {
      in_string = true;
    } else if (c == ',' && closer_after[i]) {
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// Four bytes to each of `max_tokens` tokens, at least `floor`; a limit whose four-fold
// does not fit a size is no limit at all.
size_t four_bytes_a_token(int64_t max_tokens, size_t floor) {
  const uint64_t tokens = max_tokens > 0 ? static_cast<uint64_t>(max_tokens) : 0;
  if (tokens > std::numeric_limits<size_t>::max() / 4) return std::numeric_limits<size_t>::max();
  return std::max<size_t>(static_cast<size_t>(tokens) * 4, floor);
}

}  // namespace

size_t max_tool_arguments_bytes(int64_t max_tokens) {
  return four_bytes_a_token(max_tokens, kMinToolArgumentsBytes);
}

size_t max_response_text_bytes(int64_t max_tokens) {
  return four_bytes_a_token(max_tokens, kMinResponseTextBytes);
}

Status set_tool_call_text(std::string& field, std::string_view value, size_t limit,
                          size_t& total) {
  if (value.size() > field.size()) {
    const size_t grow = value.size() - field.size();
    if (grow > limit || total > limit - grow) {
      return fail(fmt::format("tool calls exceed the {} byte limit", limit));
    }
    total += grow;
  } else {
    total -= std::min(total, field.size() - value.size());
  }
  field.assign(value);
  return {};
}

Status append_tool_arguments(ToolCallAccumulator& call, std::string_view piece, size_t limit,
                             size_t& total) {
  if (piece.size() > limit || total > limit - piece.size()) {
    return fail(fmt::format("tool call arguments exceed the {} byte limit", limit));
  }
  call.arguments += piece;
  total += piece.size();
  return {};
}

Result<ToolCall> build_tool_call(std::string_view name, std::string_view id,
                                 std::string_view arguments) {
  std::string_view trimmed = text::trim(arguments);
  if (trimmed.empty()) trimmed = "{}";
  std::optional<std::string> duplicate;
  auto parsed = json::parse_noting_duplicates(trimmed, duplicate);
  if (!parsed) {
    return failf(ErrorKind::InvalidInput, "parse tool input: {}", parsed.error().message());
  }
  if (!parsed->is_object()) return fail(ErrorKind::InvalidInput, "tool input must be object");
  ToolCall call;
  call.name = std::string(name);
  call.id = std::string(id);
  for (const auto& [key, value] : parsed->items()) {
    call.args.emplace_hint(call.args.end(), key, flatten_arg(value));
  }
  call.input = std::make_shared<const nlohmann::json>(std::move(*parsed));
  call.duplicate_field = std::move(duplicate);
  return call;
}

void replace_tool_input(ToolCall& call, nlohmann::json input) {
  call.args.clear();
  for (const auto& [key, value] : input.items()) {
    call.args.emplace_hint(call.args.end(), key, flatten_arg(value));
  }
  call.input = std::make_shared<const nlohmann::json>(std::move(input));
}

RepairedArguments repair_tool_arguments(std::string_view arguments) {
  std::vector<char> stack;
  bool in_string = false;
  bool escaped = false;
  size_t end = 0;  // one past the last byte that is not ASCII white space
  for (size_t i = 0; i < arguments.size(); ++i) {
    const char c = arguments[i];
    if (!is_ascii_space(c)) end = i + 1;
    if (escaped) {
      escaped = false;
      continue;
    }
    if (in_string) {
      if (c == '"') {
        in_string = false;
        if (!stack.empty()) stack.pop_back();
      } else if (c == '\\') {
        escaped = true;
      }
      continue;
    }
    switch (c) {
      case '"':
        stack.push_back('"');
        in_string = true;
        break;
      case '{':
      case '[':
        stack.push_back(c);
        break;
      case '}':
      case ']':
        if (!stack.empty()) stack.pop_back();
        break;
      default:
        break;
    }
  }

  RepairedArguments result;
  result.closed_cut_off = in_string || !stack.empty();
  std::string out = drop_commas_before_closers(arguments.substr(0, end));
  // A trailing comma or colon inside a cut-off string is data, not syntax.
  if (!in_string) {
    if (!out.empty() && out.back() == ',') out.pop_back();
    size_t last = out.size();
    while (last > 0 && is_ascii_space(out[last - 1])) --last;
    if (last > 0 && out[last - 1] == ':') out += " null";
  }
  if (in_string) {
    out.push_back('"');
    if (!stack.empty()) stack.pop_back();
  }
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
    out.push_back(*it == '{' ? '}' : *it == '[' ? ']' : '"');
  }
  result.text = std::move(out);
  return result;
}

namespace {

// The call for one accumulator: built directly, else repaired, else the empty
// object with a note. Fails only when even "{}" cannot be built.
Result<ToolCall> ready_call(const ToolCallAccumulator& acc) {
  auto built = build_tool_call(acc.name, acc.id, acc.arguments);
  if (built) return built;
  const Error first = std::move(built.error());

  if (!json::parse(acc.arguments)) {
    RepairedArguments repaired = repair_tool_arguments(acc.arguments);
    if (repaired.text != acc.arguments && json::parse(repaired.text)) {
      auto rebuilt = build_tool_call(acc.name, acc.id, repaired.text);
      if (rebuilt) {
        rebuilt->repaired = repaired.closed_cut_off;
        return rebuilt;
      }
    }
  }

  auto fallback = build_tool_call(acc.name, acc.id, "{}");
  if (!fallback) return fallback;
  fallback->note = first.full();
  return fallback;
}

}  // namespace

Status flush_tool_calls(ToolCallAccumulators& accumulators, const EventSink& sink) {
  for (auto& [index, acc] : accumulators) {
    if (acc.name.empty()) continue;
    auto call = ready_call(acc);
    if (!call) return fail(std::move(call.error()));
    if (auto sent = sink(StreamEvent{std::move(*call)}); !sent) return sent;
    acc.id.clear();
    acc.name.clear();
    acc.arguments.clear();
  }
  return {};
}

}  // namespace vesk::llm
