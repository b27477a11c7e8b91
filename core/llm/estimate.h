// The request token estimate: roughly how many input tokens a request will cost,
// from the same wire projection as the request body, without a tokenizer.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string_view>

#include "core/base/error.h"
#include "core/llm/tool_definitions.h"
#include "core/session/stored_message.h"

namespace vesk::llm {

// The tile charge of one image of `width` x `height` pixels: the long side is
// scaled down to at most 2000, then the short side to at most 768, and the image
// costs 85 + 170 per 512-pixel tile.
uint64_t image_tile_tokens(uint32_t width, uint32_t height);

// ceil((M + T) / 3), where M is the byte length of the projected messages (system
// prompt first when not empty) and T that of the projected tool definitions, both
// written as compact JSON, plus image_tile_tokens for every "tool_attachment" part
// that the projection sends ("width"/"height" that are not non-negative integers
// count as 0; larger values by their low 32 bits). Sums saturate. The error is
// that of the projection.
Result<uint64_t> estimate_request_tokens(std::span<const nlohmann::json> messages,
                                         std::string_view system_prompt,
                                         std::span<const nlohmann::json> tools);
// The same for shared messages and definitions (the same number, from the texts they
// keep).
Result<uint64_t> estimate_request_tokens(std::span<const session::MessageRef> messages,
                                         std::string_view system_prompt,
                                         const ToolDefinitions& tools);

class WireMessages;  // core/llm/projection.h

// The same for messages already planned for the wire (the plan's messages and system
// prompt), without planning them again.
Result<uint64_t> estimate_request_tokens(const WireMessages& messages, const ToolDefinitions& tools);

}  // namespace vesk::llm
