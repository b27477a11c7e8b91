/*
 * Computes SHA-256 digests over a request's prefix and its messages. Each digest has one overload
 * for raw JSON and one for the shared stored forms; both prefix overloads end in `digest_of`,
 * which fixes the byte layout.
 */
#include "core/llm/request_digest.h"

#include <nlohmann/json.hpp>

#include "core/base/hash.h"
#include "core/base/json_writer.h"

namespace vesk::llm {
using Json = nlohmann::json;

namespace {

// The zero bytes mark where one part ends: without them "ab" then "c" would hash like "a" then
// "bc". An empty `third` still adds its zero byte, so it differs from an absent one.
std::string digest_of(std::string_view system_prompt, std::string_view tool_array,
                      std::optional<std::string_view> third) {
  hash::Sha256 sha;
  sha.update(system_prompt);
  // The length is given because a view built from the bare literal would stop at the zero and be
  // empty.
  sha.update(std::string_view("\0", 1));
  sha.update(tool_array);
  if (third) {
    sha.update(std::string_view("\0", 1));
    sha.update(*third);
  }
  return sha.finish_hex();
}

}  // namespace

std::string prefix_digest(std::string_view system_prompt, std::span<const Json> tools,
                          std::optional<std::string_view> third) {
  return digest_of(system_prompt, ToolDefinitions(std::vector<Json>(tools.begin(), tools.end())).compact_text(),
                   third);
}

std::string prefix_digest(std::string_view system_prompt, const ToolDefinitions& tools,
                          std::optional<std::string_view> third) {
  return digest_of(system_prompt, tools.compact_text(), third);
}

std::vector<std::array<uint8_t, 32>> digest_messages(std::span<const Json> messages) {
  std::vector<std::array<uint8_t, 32>> out;
  out.reserve(messages.size());
  std::string text;
  for (const Json& message : messages) {
    // The buffer is reused between messages and emptied so that each digest covers one message
    // alone.
    text.clear();
    json::dump_to(text, message);
    out.push_back(hash::sha256(text));
  }
  return out;
}

std::vector<std::array<uint8_t, 32>> digest_messages(std::span<const session::MessageRef> messages) {
  std::vector<std::array<uint8_t, 32>> out;
  out.reserve(messages.size());
  for (const session::MessageRef& message : messages) out.push_back(message->digest());
  return out;
}

}  // namespace vesk::llm
