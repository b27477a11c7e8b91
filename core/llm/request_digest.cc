#include "core/llm/request_digest.h"

#include <nlohmann/json.hpp>

#include "core/base/hash.h"
#include "core/base/json_writer.h"

namespace vesk::llm {
namespace {

using Json = nlohmann::json;

std::array<uint8_t, 32> hex_to_digest(std::string_view hex) {
  std::array<uint8_t, 32> out{};
  auto nibble = [](char c) -> uint8_t {
    return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  };
  for (size_t i = 0; i < out.size() && 2 * i + 1 < hex.size(); ++i) {
    out[i] = static_cast<uint8_t>((nibble(hex[2 * i]) << 4) | nibble(hex[2 * i + 1]));
  }
  return out;
}

}  // namespace

std::string prefix_digest(std::string_view system_prompt, std::span<const Json> tools,
                          std::optional<std::string_view> third) {
  hash::Sha256 sha;
  sha.update(system_prompt);
  sha.update(std::string_view("\0", 1));
  std::string defs = "[";
  for (size_t i = 0; i < tools.size(); ++i) {
    if (i > 0) defs += ',';
    json::dump_to(defs, tools[i]);
  }
  defs += ']';
  sha.update(defs);
  if (third) {
    sha.update(std::string_view("\0", 1));
    sha.update(*third);
  }
  return sha.finish_hex();
}

std::vector<std::array<uint8_t, 32>> digest_messages(std::span<const Json> messages) {
  std::vector<std::array<uint8_t, 32>> out;
  out.reserve(messages.size());
  std::string text;
  for (const Json& message : messages) {
    text.clear();
    json::dump_to(text, message);
    out.push_back(hex_to_digest(hash::sha256_hex(text)));
  }
  return out;
}

}  // namespace vesk::llm
