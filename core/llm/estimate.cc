/*
 * Estimates a request's input tokens from the byte size of its wire text plus a tile charge for
 * images. Each public overload obtains the message bytes in its own way, by writing the text,
 * asking for its size or reading a finished plan, and all meet in estimate_of. That function adds
 * the tool bytes, converts the sum to tokens and adds image_charge.
 */
#include "core/llm/estimate.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "core/base/token_estimate.h"
#include "core/llm/projection.h"

namespace vesk::llm {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Compares against the room left above a, since a + b itself would wrap before it could be tested.
uint64_t saturating_add(uint64_t a, uint64_t b) { return b > kMax - a ? kMax : a + b; }

// The unsigned test comes first because is_number_integer is also true for unsigned values, and
// one above the int64 range would turn negative if read as signed. The second branch serves values
// stored as signed but not negative.
uint32_t side(const Json& part, std::string_view key) {
  const auto it = part.find(key);
  if (it == part.end()) return 0;
  if (it->is_number_unsigned()) return static_cast<uint32_t>(it->get<uint64_t>());
  if (it->is_number_integer() && it->get<int64_t>() >= 0) {
    return static_cast<uint32_t>(it->get<int64_t>());
  }
  return 0;
}

bool is_type(const Json& part, std::string_view type) {
  if (!part.is_object()) return false;
  const auto it = part.find("type");
  return it != part.end() && it->is_string() && it->get_ref<const std::string&>() == type;
}

const Json& value_of(const Json& m) { return m; }
const Json& value_of(const session::MessageRef& m) { return m->value(); }
// True only means the content must be scanned. Shared messages answer from has_attachment(), which
// lets image_charge skip them without touching their JSON.
bool may_hold_attachment(const Json&) { return true; }
bool may_hold_attachment(const session::MessageRef& m) { return m->has_attachment(); }

// The projection sends the attachments of every message with a content array
// except assistant messages (whose parts become text), in the same parts.
template <class Message>
uint64_t image_charge(std::span<const Message> messages) {
  uint64_t total = 0;
  for (const Message& message : messages) {
    if (!may_hold_attachment(message)) continue;
    const Json& m = value_of(message);
    if (!m.is_object()) continue;
    const auto content = m.find("content");
    if (content == m.end() || !content->is_array()) continue;
    const auto role = m.find("role");
    // Only an explicit "assistant" is skipped; a message whose role is absent or not a string is
    // still charged.
    if (role != m.end() && role->is_string() &&
        role->get_ref<const std::string&>() == "assistant") {
      continue;
    }
    for (const Json& part : *content) {
      if (is_type(part, "tool_attachment")) {
        total = saturating_add(total, image_tile_tokens(side(part, "width"), side(part, "height")));
      }
    }
  }
  return total;
}

}  // namespace

// The order of the two steps matters, as the second works on sides already reduced by the first.
// For 2000 x 769 the first does nothing, the second gives 1997 x 768, and 4 x 2 tiles cost 85 +
// 170 * 8 = 1445.
uint64_t image_tile_tokens(uint32_t width, uint32_t height) {
  uint64_t long_side = std::max(width, height);
  uint64_t short_side = std::min(width, height);
  if (long_side > 2000) {
    const double scaled = static_cast<double>(short_side) * 2000.0 / static_cast<double>(long_side);
    // 3000 x 1 scales to a short side of 0.67, which would truncate to 0 and lose all tiles; the
    // floor of 1 keeps 4 x 1.
    short_side = static_cast<uint64_t>(std::max(scaled, 1.0));
    long_side = 2000;
  }
  if (short_side > 768) {
    long_side = static_cast<uint64_t>(static_cast<double>(long_side) * 768.0 /
                                      static_cast<double>(short_side));
    short_side = 768;
  }
  // Adding 511 rounds up: 512 gives one tile, 513 gives two. A zero side gives no tiles, leaving
  // the base 85.
  return 85 + 170 * ((long_side + 511) / 512) * ((short_side + 511) / 512);
}

namespace {

// Writes the whole projection just to measure it; plain JSON keeps no text to reuse.
uint64_t wire_bytes(std::span<const Json> messages, std::string_view system_prompt) {
  std::string text;
  append_wire_messages(text, messages, system_prompt);
  return text.size();
}

uint64_t wire_bytes(std::span<const session::MessageRef> messages, std::string_view system_prompt) {
  return wire_messages_size(messages, system_prompt);
}

uint64_t tool_bytes(std::span<const Json> tools) {
  std::string text;
  append_wire_tools(text, tools);
  return text.size();
}

uint64_t tool_bytes(const ToolDefinitions& tools) { return tools.wire_text().size(); }

// Bytes are summed before conversion so that rounding up happens once: 58 + 2 bytes make 20
// tokens, where separate rounding would make 20 + 1.
template <class Message, class Tools>
uint64_t estimate_of(std::span<const Message> messages, uint64_t message_bytes, const Tools& tools) {
  const uint64_t total_bytes = saturating_add(message_bytes, tool_bytes(tools));
  const uint64_t text_charge = base::tokens_for_bytes(total_bytes);
  return saturating_add(text_charge, image_charge(messages));
}

template <class Message, class Tools>
uint64_t estimate_tokens(std::span<const Message> messages, std::string_view system_prompt,
                         const Tools& tools) {
  return estimate_of(messages, wire_bytes(messages, system_prompt), tools);
}

}  // namespace

Result<uint64_t> estimate_request_tokens(std::span<const Json> messages,
                                         std::string_view system_prompt,
                                         std::span<const Json> tools) {
  return estimate_tokens(messages, system_prompt, tools);
}

Result<uint64_t> estimate_request_tokens(std::span<const session::MessageRef> messages,
                                         std::string_view system_prompt,
                                         const ToolDefinitions& tools) {
  return estimate_tokens(messages, system_prompt, tools);
}

// Here messages.size() is the byte length of the planned text, not a message count. It is passed
// as message_bytes, while messages.messages() is walked only for image charges.
Result<uint64_t> estimate_request_tokens(const WireMessages& messages, const ToolDefinitions& tools) {
  return estimate_of(std::span<const session::MessageRef>(messages.messages()), messages.size(),
                     tools);
}

}  // namespace vesk::llm
