#include "core/session/pairing.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <nlohmann/json.hpp>
#include <string_view>
#include <unordered_set>

#include "core/session/conversation.h"

namespace vesk::session {

namespace {

// The value of an element whose type has been checked (a default value otherwise).
template <class T>
T read_as(simdjson::dom::element element) {
  T value{};
  if (element.get(value) != simdjson::SUCCESS) return T{};
  return value;
}

// The value of the last field named `key` (a repeated key keeps its last value, as
// when the line is read into a JSON value), or an error element when absent.
std::optional<simdjson::dom::element> last_field(simdjson::dom::object object,
                                                 std::string_view key) {
  std::optional<simdjson::dom::element> found;
  for (simdjson::dom::key_value_pair field : object) {
    if (field.key == key) found = field.value;
  }
  return found;
}

std::optional<std::string_view> string_field(simdjson::dom::object object, std::string_view key) {
  auto value = last_field(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  const auto text = read_as<std::string_view>(*value);
  return text;
}

// Tool calls in order of first appearance, and the ids that results answer.
struct Pairing {
  std::vector<std::string> pending;
  std::unordered_set<std::string> pending_set;
  std::unordered_set<std::string> answered;

  void visit_message(simdjson::dom::element message) {
    if (!message.is_object()) return;
    const auto object = read_as<simdjson::dom::object>(message);
    auto content = last_field(object, "content");
    if (!content || !content->is_array()) return;
    const auto blocks = read_as<simdjson::dom::array>(*content);
    for (simdjson::dom::element block : blocks) {
      if (!block.is_object()) continue;
      const auto fields = read_as<simdjson::dom::object>(block);
      auto type = string_field(fields, "type");
      if (!type) continue;
      if (*type == "tool_result") {
        if (auto id = string_field(fields, "tool_use_id")) answered.emplace(*id);
      } else if (*type == "tool_use") {
        auto id = string_field(fields, "id");
        if (!id) continue;
        std::string key(*id);
        if (answered.contains(key) || pending_set.contains(key)) continue;
        pending_set.insert(key);
        pending.push_back(std::move(key));
      }
    }
  }
};

}  // namespace

std::vector<Json> synthetic_tool_results(std::span<const std::string> tool_use_ids) {
  std::vector<Json> blocks;
  blocks.reserve(tool_use_ids.size());
  for (const std::string& id : tool_use_ids) {
    blocks.push_back(tool_result_block(id, kSyntheticToolResultText, nullptr));
  }
  return blocks;
}

Status repair_tool_pairing(ConversationStore& store) {
  // Only the ids matter here, so the lines are scanned in place rather than turned
  // into values: start-up stays fast however long the conversation is.
  simdjson::dom::parser parser;
  Pairing pairing;
  const std::string& path = store.path();
  Status scanned = scan_jsonl_file(path, [&](const JsonlLine& line) -> Status {
    if (is_blank_line(line.bytes)) return {};
    auto parsed = parser.parse(line.bytes.data(), line.bytes.size(), false);
    if (parsed.error() == simdjson::SUCCESS) {
      pairing.visit_message(parsed.value_unsafe());
      return {};
    }
    // A complete line must be text; the torn remains of an interrupted append may
    // end inside a character and are skipped like any line that does not parse.
    if (line.terminated && !simdjson::validate_utf8(line.bytes.data(), line.bytes.size())) {
      return fail(Error("stream did not contain valid UTF-8")
                      .context(fmt::format("failed to read {} at line {}", path, line.number)));
    }
    return {};
  });
  if (!scanned) return scanned;

  std::vector<std::string> unanswered;
  for (std::string& id : pairing.pending) {
    if (!pairing.answered.contains(id)) unanswered.push_back(std::move(id));
  }
  if (unanswered.empty()) return {};

  Json message = Json::object();
  message["content"] = synthetic_tool_results(unanswered);
  message["role"] = "user";
  return store.append_conversation_line(message, false);
}

}  // namespace vesk::session
