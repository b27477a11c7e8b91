// The token estimate without a tokenizer: three bytes of compact JSON text count as one
// token. Every local estimate of a message, a request or a budget in bytes goes through
// here, so that they all count alike.
#pragma once

#include <cstdint>
#include <limits>

namespace vesk::base {

inline constexpr uint64_t kBytesPerToken = 3;

// ceil(bytes / 3).
constexpr uint64_t tokens_for_bytes(uint64_t bytes) noexcept {
  return bytes / kBytesPerToken + (bytes % kBytesPerToken != 0 ? 1 : 0);
}

// The bytes that make `tokens` tokens; the largest value when that does not fit.
constexpr uint64_t bytes_for_tokens(uint64_t tokens) noexcept {
  return tokens > std::numeric_limits<uint64_t>::max() / kBytesPerToken
             ? std::numeric_limits<uint64_t>::max()
             : tokens * kBytesPerToken;
}

}  // namespace vesk::base
