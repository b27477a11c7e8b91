// Digests of a request's parts: the request prefix (system prompt and tool definitions,
// optionally one more text) and one digest per message. Requests are compared by these
// instead of by copies of their (possibly large) contents.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/llm/tool_definitions.h"
#include "core/session/stored_message.h"

namespace vesk::llm {

// SHA-256 (64 lowercase hex digits) of the system prompt, a zero byte and the tool
// definitions as one compact JSON array with keys in ascending byte order; when `third`
// is given, a further zero byte and that text.
std::string prefix_digest(std::string_view system_prompt, std::span<const nlohmann::json> tools,
                          std::optional<std::string_view> third = std::nullopt);
// The same from the compact text the shared definitions keep.
std::string prefix_digest(std::string_view system_prompt, const ToolDefinitions& tools,
                          std::optional<std::string_view> third = std::nullopt);

// One SHA-256 (raw bytes) per message of its compact JSON text, in order.
std::vector<std::array<uint8_t, 32>> digest_messages(std::span<const nlohmann::json> messages);
// The same from the digests the shared messages keep.
std::vector<std::array<uint8_t, 32>> digest_messages(std::span<const session::MessageRef> messages);

}  // namespace vesk::llm
