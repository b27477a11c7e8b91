#include "core/session/pairing.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/base/simdjson_read.h"
#include "core/session/messages.h"
#include "core/session/jsonl_record.h"

namespace vesk::session {

namespace {

// A text field as a JSON value of the line would hold it: a repeated key keeps its
// last value, and a value that is not a string counts as absent.
void take_string(simdjson::dom::element value, std::optional<std::string_view>& out) {
  out =
      value.is_string() ? std::optional(base::read_checked<std::string_view>(value)) : std::nullopt;
}

// The key of an answer's `_vesk` object that records that its calls run.
constexpr std::string_view kCallsRunKey = "tool_calls_run";

// Whether `meta`, an answer's `_vesk` value, holds the record that its calls run.
bool records_calls_run(simdjson::dom::element meta) {
  if (!meta.is_object()) return false;
  bool run = false;
  for (simdjson::dom::key_value_pair field : base::read_checked<simdjson::dom::object>(meta)) {
    if (field.key == kCallsRunKey) run = field.value.is_bool() && base::read_checked<bool>(field.value);
  }
  return run;
}

// Tool calls in order, and which of them results answer. Ids repeat: some servers
// number the calls of every answer from the same first id, and a hostile one may give
// two calls of one answer the same id. A result answers the nearest earlier call of its
// id that no result has answered yet (as the request is built), so each call is
// answered once, and a result before any call of its id answers none.
struct Pairing {
  std::vector<std::string> calls;
  std::vector<bool> answered;
  std::vector<bool> started;  // its answer holds the record that its calls run
  std::unordered_map<std::string, std::vector<size_t>> open;  // by id, calls not answered

  void visit_message(simdjson::dom::element message) {
    if (!message.is_object()) return;
    std::optional<simdjson::dom::element> content;
    bool run = false;
    for (simdjson::dom::key_value_pair field : base::read_checked<simdjson::dom::object>(message)) {
      if (field.key == "content") {
        content = field.value;
      } else if (field.key == "_vesk") {
        run = records_calls_run(field.value);
      }
    }
    if (!content || !content->is_array()) return;
    for (simdjson::dom::element block : base::read_checked<simdjson::dom::array>(*content)) {
      if (!block.is_object()) continue;
      // One pass over the block's fields picks up everything the pairing looks at.
      std::optional<std::string_view> type, id, tool_use_id;
      for (simdjson::dom::key_value_pair field : base::read_checked<simdjson::dom::object>(block)) {
        if (field.key == "type") {
          take_string(field.value, type);
        } else if (field.key == "id") {
          take_string(field.value, id);
        } else if (field.key == "tool_use_id") {
          take_string(field.value, tool_use_id);
        }
      }
      if (!type) continue;
      if (*type == "tool_result") {
        if (!tool_use_id) continue;
        const auto it = open.find(std::string(*tool_use_id));
        if (it == open.end() || it->second.empty()) continue;
        answered[it->second.back()] = true;
        it->second.pop_back();
      } else if (*type == "tool_use") {
        if (!id) continue;
        open[std::string(*id)].push_back(calls.size());
        calls.emplace_back(*id);
        answered.push_back(false);
        started.push_back(run);
      }
    }
  }
};

// The reason of a failed write without the path it names: the system's text for its
// error, else the message's last part ("failed to write {path}: {reason}").
std::string write_failure_reason(const Error& why) {
  if (why.os_error() != 0) return std::strerror(why.os_error());
  const std::string& message = why.chain().back();
  const size_t colon = message.rfind(": ");
  return colon == std::string::npos ? message : message.substr(colon + 2);
}

// The repair with `text` for every call no result answers, or, when it is null, the text
// its answer's record calls for.
Status repair(ConversationStore& store, std::optional<std::string_view> text) {
  // Only the ids matter here, so the lines are scanned in place rather than turned
  // into values: start-up stays fast however long the conversation is.
  JsonlRecordParser parser;
  Pairing pairing;
  const std::string& path = store.path();
  Status scanned = scan_jsonl_file(store.file_ops(), path, [&](const JsonlLine& line) -> Status {
    if (is_blank_line(line.bytes)) return {};
    auto parsed = parser.parse(line.bytes, /*padded=*/true);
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

  Json::array_t blocks;
  for (size_t i = 0; i < pairing.calls.size(); ++i) {
    if (pairing.answered[i]) continue;
    const std::string_view said =
        text ? *text : pairing.started[i] ? kStartedToolResultText : kSyntheticToolResultText;
    blocks.push_back(tool_result_block(pairing.calls[i], said, nullptr));
  }
  if (blocks.empty()) return {};

  Json message = Json::object();
  message["content"] = std::move(blocks);
  message["role"] = "user";
  return store.append_conversation_line(message, false);
}

}  // namespace

std::vector<Json> synthetic_tool_results(std::span<const std::string> tool_use_ids,
                                         std::string_view text) {
  std::vector<Json> blocks;
  blocks.reserve(tool_use_ids.size());
  for (const std::string& id : tool_use_ids) blocks.push_back(tool_result_block(id, text, nullptr));
  return blocks;
}

Json with_tool_calls_run_record(Json assistant_message) {
  Json& meta = assistant_message["_vesk"];
  if (!meta.is_object()) meta = Json::object();
  meta[std::string(kCallsRunKey)] = true;
  return assistant_message;
}

Status append_lost_tool_results(ConversationStore& store,
                                std::span<const std::string> tool_use_ids, const Error& why) {
  if (tool_use_ids.empty()) return {};
  Json message = Json::object();
  message["content"] = synthetic_tool_results(
      tool_use_ids, fmt::format("{}{}", kLostToolResultText, write_failure_reason(why)));
  message["role"] = "user";
  return store.append_conversation_line(message, false);
}

Status repair_tool_pairing(ConversationStore& store) { return repair(store, std::nullopt); }

Status repair_tool_pairing(ConversationStore& store, std::string_view text) {
  return repair(store, text);
}

}  // namespace vesk::session
