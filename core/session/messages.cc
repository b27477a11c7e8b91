#include "core/session/messages.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace vesk::session {

std::string_view image_format_name(ImageFormat format) {
  switch (format) {
    case ImageFormat::Png:
      return "png";
    case ImageFormat::Jpeg:
      return "jpeg";
    case ImageFormat::Gif:
      return "gif";
    case ImageFormat::Webp:
      return "webp";
  }
  // Reached only when `format` holds a value outside the enumerators. With no default case, a
  // compiler can warn when a new enumerator is left out of the switch.
  return "png";
}

// Keys are set one by one; nlohmann::json keeps objects sorted by key bytes, so the
// order written to the file does not depend on the order below.
Json text_block(std::string_view text) {
  Json block = Json::object();
  block["text"] = text;
  block["type"] = "text";
  return block;
}

Json thinking_block(std::string_view thinking) {
  Json block = Json::object();
  block["thinking"] = thinking;
  block["type"] = "thinking";
  return block;
}

Json tool_use_block(std::string_view id, Json input, std::string_view name) {
  Json block = Json::object();
  block["id"] = id;
  block["input"] = std::move(input);
  block["name"] = name;
  block["type"] = "tool_use";
  return block;
}

Json tool_result_block(std::string_view tool_use_id, std::string_view content,
                       const Json* metadata) {
  Json block = Json::object();
  // The metadata is copied into the block, so the caller's object is neither changed nor needed
  // afterwards.
  if (metadata != nullptr) block["_vesk"] = *metadata;
  block["content"] = content;
  block["tool_use_id"] = tool_use_id;
  block["type"] = "tool_result";
  return block;
}

Json tool_attachment_block(std::string_view tool_use_id, const ImageAttachment& image) {
  Json block = Json::object();
  block["bytes"] = image.bytes;
  block["format"] = image_format_name(image.format);
  block["height"] = image.height;
  block["tool_use_id"] = tool_use_id;
  block["type"] = "tool_attachment";
  block["url"] = "image://" + image.object_id;
  block["width"] = image.width;
  return block;
}

Json user_prompt_message(std::string_view text) {
  Json message = Json::object();
  message["content"] = text;
  message["role"] = "user";
  return message;
}

Json injected_notice_message(std::string_view text) {
  Json message = user_prompt_message(text);
  message["internal"] = true;
  return message;
}

Json plan_transition_message(std::string_view plan_transaction_id, std::string_view text) {
  Json message = injected_notice_message(text);
  message["_vesk"] = Json::object();
  message["_vesk"]["plan_transaction_id"] = plan_transaction_id;
  return message;
}

// The view points into the string held by `object`, so it is valid only while that object lives
// and the string is unchanged. A wrong type at any level gives nullopt, not an exception; an empty
// tag string still counts as present.
std::optional<std::string_view> plan_transaction_tag(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  const auto meta = object.find("_vesk");
  if (meta == object.end() || !meta->is_object()) return std::nullopt;
  const auto tag = meta->find("plan_transaction_id");
  if (tag == meta->end() || !tag->is_string()) return std::nullopt;
  return std::string_view(tag->get_ref<const std::string&>());
}

Json todo_sync_message(uint64_t todo_revision, std::string_view text) {
  Json message = user_prompt_message(text);
  message["_vesk"] = Json::object();
  message["_vesk"]["todo_revision"] = todo_revision;
  message["_vesk"]["todo_state_kind"] = "sync";
  return message;
}

Json assistant_message(std::string_view thinking, std::string_view text,
                       std::vector<Json> tool_uses) {
  Json::array_t content;
  // Room for the two fixed blocks plus the calls: two calls make four elements.
  content.reserve(2 + tool_uses.size());
  content.push_back(thinking_block(thinking));
  content.push_back(text_block(text));
  for (Json& block : tool_uses) content.push_back(std::move(block));
  Json message = Json::object();
  message["content"] = std::move(content);
  message["role"] = "assistant";
  return message;
}

namespace {

void append_result_blocks(const ToolResult& result, Json::array_t& out) {
  // Both branches are lvalues of the same type, so the reference binds to the chosen member
  // without a copy.
  const std::string& text =
      result.conversation_text.empty() ? result.content : result.conversation_text;
  out.push_back(tool_result_block(result.tool_use_id, text, result.metadata.get()));
  if (!result.image) return;
  if (!result.image->label.empty()) {
    out.push_back(
        text_block(fmt::format("Image for {}: {}", result.tool_use_id, result.image->label)));
  }
  out.push_back(tool_attachment_block(result.tool_use_id, *result.image));
}

}  // namespace

std::vector<Json> build_tool_result_blocks(const ToolResult& result) {
  Json::array_t blocks;
  append_result_blocks(result, blocks);
  return blocks;
}

Json build_tool_results_message(std::span<const ToolResult> results) {
  // An array_t becomes a JSON array even when empty, so no results gives "content":[]; a default
  // Json would be written as null.
  Json::array_t blocks;
  // A lower bound: an image adds one block to its result, or two with a label.
  blocks.reserve(results.size());
  for (const ToolResult& result : results) append_result_blocks(result, blocks);
  Json message = Json::object();
  message["content"] = std::move(blocks);
  message["role"] = "user";
  return message;
}

}  // namespace vesk::session
