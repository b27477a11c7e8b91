// The wire projection: stored conversation messages (the session's own form, with
// "text", "thinking", "tool_use", "tool_result" and "tool_attachment" blocks and
// internal keys) become chat-completions messages, catalogue tool descriptions
// become function tools, and both go into the JSON body of one streaming request.
//
// Everything here is pure and deterministic: the same input always gives the same
// bytes. Objects that this module builds are written with their keys in ascending
// byte order; values copied from the stored messages keep their own content.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/config/enums.h"
#include "core/llm/tool_definitions.h"
#include "core/session/stored_message.h"

namespace vesk::llm {

using Json = nlohmann::json;

// What the provider adds to every request body.
struct ProviderRequestOptions {
  std::optional<std::string> reasoning_effort;  // sent as "reasoning_effort"
  bool include_usage = false;                   // "stream_options": {"include_usage": true}
  config::TokenParam token_param = config::TokenParam::MaxTokens;  // member of the limit
  std::optional<bool> parallel_tool_calls;                         // sent as "parallel_tool_calls"
};

// Further top-level body members by key; a null pointer stands for JSON null.
using ExtraBody = std::map<std::string, std::shared_ptr<const Json>>;

// Appends the compact JSON array of chat-completions messages projected from the
// stored messages, led by a system message when `system_prompt` is not empty:
// - an assistant message with a content array becomes {content, reasoning_content,
//   role, tool_calls}: text and thinking parts concatenated, "tool_use" parts as
//   function calls with their input as compact JSON text;
// - a user message with a non-empty content array becomes one "tool" message per
//   "tool_result" part, then one user message with the other parts, if any;
// - any other message is copied without its "_vesk" and "internal" keys.
// Tool calls that no "tool" message of the list answers are dropped (the key goes
// when none remains), and a "tool" message that stands away from the assistant
// message that made its call is moved up to the end of that message's tool
// messages, since chat-completions servers refuse a result that does not follow its
// call. Nothing else is reordered.
void append_wire_messages(std::string& out, std::span<const Json> messages,
                          std::string_view system_prompt);
// The same array for shared messages, with the same bytes: each message keeps the
// projection of its own parts (StoredMessage::derived), so a request only plans the
// answered calls and late results over them and writes what they keep.
void append_wire_messages(std::string& out, std::span<const session::MessageRef> messages,
                          std::string_view system_prompt);
// The byte length of that array, found without writing it.
size_t wire_messages_size(std::span<const session::MessageRef> messages,
                          std::string_view system_prompt);

// That array for shared messages, planned once: its byte length is known without
// writing it, and a request body written from it does not plan again. It keeps the
// messages and the system prompt it was planned from.
class WireMessages {
 public:
  WireMessages(session::MessageList messages, std::string system_prompt);
  WireMessages(const WireMessages&) = delete;
  WireMessages& operator=(const WireMessages&) = delete;
  ~WireMessages();

  const session::MessageList& messages() const;
  std::string_view system_prompt() const;
  // The byte length of the array (wire_messages_size).
  size_t size() const;
  // Appends the array (append_wire_messages).
  void append_to(std::string& out) const;
  // Whether this is the plan of `messages` (the same shared values, in order) led by
  // `system_prompt`.
  bool plans(std::span<const session::MessageRef> messages, std::string_view system_prompt) const;

 private:
  struct Impl;
  std::unique_ptr<const Impl> impl_;
};

// Appends the compact JSON array of function tools, one for each definition:
// objects with "type" "function" unchanged, anything else as {"type": "function",
// "function": {name, description, parameters}} with "parameters" from
// "input_schema", else "parameters", else {}.
void append_wire_tools(std::string& out, std::span<const Json> tools);
// The same from the text the shared definitions keep.
void append_wire_tools(std::string& out, const ToolDefinitions& tools);

// The compact JSON body of one streaming chat request: "model", "stream" true,
// "messages" (system prompt first when not empty), the token limit under the
// member that `options.token_param` names, "stream_options" / "reasoning_effort" /
// "parallel_tool_calls" as the options say, then every `extra_body` member except
// model, tools, stream, messages, max_tokens, tool_choice and
// max_completion_tokens (an extra member replaces one set above), and, only when
// `tools` is not empty, "tools" and the `tool_choice` (null: none). Keys are written
// in ascending byte order. Never fails on well-formed values.
Result<std::string> build_chat_request_body(std::string_view model, std::span<const Json> messages,
                                            std::span<const Json> tools,
                                            std::string_view system_prompt, int32_t max_tokens,
                                            const ProviderRequestOptions& options,
                                            const Json* tool_choice, const ExtraBody& extra_body);
// The same body for shared messages and definitions. With `planned` that plans these
// messages and system prompt (WireMessages::plans), the array is written from it.
Result<std::string> build_chat_request_body(std::string_view model,
                                            std::span<const session::MessageRef> messages,
                                            const ToolDefinitions& tools,
                                            std::string_view system_prompt, int32_t max_tokens,
                                            const ProviderRequestOptions& options,
                                            const Json* tool_choice, const ExtraBody& extra_body,
                                            const WireMessages* planned = nullptr);

}  // namespace vesk::llm
