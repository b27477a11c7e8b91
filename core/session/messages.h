// Conversation messages and their content blocks.
//
// A message is a JSON object value (`nlohmann::json`, keys kept in ascending byte
// order), not a typed record: consumers look up the keys they need and ignore the
// rest. `conversation.jsonl` holds one message per line, written compactly by the
// conversation store. The builders below give every message and block the exact
// keys that the rest of the system and every later reader of the file rely on.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::session {

using Json = nlohmann::json;

// The formats an image attachment can have; written as "png", "jpeg", "gif", "webp".
enum class ImageFormat { Png, Jpeg, Gif, Webp };

// The text of a format as it appears in a "tool_attachment" block.
std::string_view image_format_name(ImageFormat format);

// An image that a tool call produced, stored in the image object store.
struct ImageAttachment {
  std::string object_id;  // "sha256:" + 64 lowercase hex digits
  std::string label;      // may be empty
  uint64_t bytes = 0;     // size of the stored image
  uint32_t width = 0;
  uint32_t height = 0;
  ImageFormat format = ImageFormat::Png;
};

// What the conversation needs of one tool result.
struct ToolResult {
  std::string tool_use_id;
  std::string content;
  // Stands in the conversation in place of `content` when not empty.
  std::string conversation_text;
  // The tool's metadata; null when the tool returned none. A held JSON null is
  // metadata too and is written as null.
  std::shared_ptr<const Json> metadata;
  std::optional<ImageAttachment> image;
};

// Content blocks, each with exactly its own keys.
Json text_block(std::string_view text);
Json thinking_block(std::string_view thinking);
Json tool_use_block(std::string_view id, Json input, std::string_view name);
// `metadata` null: no `_vesk` key.
Json tool_result_block(std::string_view tool_use_id, std::string_view content,
                       const Json* metadata);
Json tool_attachment_block(std::string_view tool_use_id, const ImageAttachment& image);

// {"content": text, "role": "user"}
Json user_prompt_message(std::string_view text);
// {"content": text, "internal": true, "role": "user"}
Json injected_notice_message(std::string_view text);
// {"_vesk": {"plan_transaction_id": id}, "content": text, "internal": true, "role": "user"}
Json plan_transition_message(std::string_view plan_transaction_id, std::string_view text);
// The `plan_transaction_id` text of the `_vesk` object of `object` (a message or a
// block), if it has one.
std::optional<std::string_view> plan_transaction_tag(const Json& object);
// {"_vesk": {"todo_revision": revision, "todo_state_kind": "sync"}, "content": text,
// "role": "user"} (no `internal` key).
Json todo_sync_message(uint64_t todo_revision, std::string_view text);
// {"content": [thinking, text, tool_use...], "role": "assistant"}: `tool_uses` are
// the response's "tool_use" blocks (tool_use_block) in call order. The thinking and
// text blocks are present even when empty.
Json assistant_message(std::string_view thinking, std::string_view text,
                       std::vector<Json> tool_uses);

// The blocks of one result: its "tool_result" block, then for an image attachment an
// optional "Image for {id}: {label}" text block and the "tool_attachment" block.
std::vector<Json> build_tool_result_blocks(const ToolResult& result);

// {"content": the blocks of every result in order, "role": "user"}.
Json build_tool_results_message(std::span<const ToolResult> results);

}  // namespace vesk::session
