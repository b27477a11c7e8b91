// Digests and encodings.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::hash {

// SHA-256 of `data` as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view data);
// SHA-256 of `data` as its 32 raw bytes.
std::array<uint8_t, 32> sha256(std::string_view data);

// Incremental SHA-256 for data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  // Returns the lowercase hex digest; the object must not be updated afterwards.
  std::string finish_hex();

 private:
  void* ctx_;
};

// SipHash-1-3 with both keys zero, fed in pieces (a file of any size is hashed as a
// stream, never loaded whole).
class SipHash13 {
 public:
  void update(std::string_view data);
  uint64_t finish() const;

 private:
  uint64_t v_[4] = {0x736f6d6570736575ULL, 0x646f72616e646f6dULL, 0x6c7967656e657261ULL,
                    0x7465646279746573ULL};
  uint64_t tail_ = 0;   // bytes not yet forming a whole word, little-endian
  uint64_t length_ = 0;  // bytes fed so far
};

// XXH32 with the given seed.
uint32_t xxh32(std::string_view data, uint32_t seed = 0);

// CRC-32 as PNG chunks and zip files use it (ISO 3309, reflected polynomial 0xEDB88320).
uint32_t crc32(std::string_view data);

// Standard base64 with padding.
std::string base64_encode(std::string_view data);
// Strict decoding: standard alphabet, required padding, no white space, unused bits of
// the last group zero; nullopt otherwise.
std::optional<std::string> base64_decode(std::string_view text);

// Lowercase hex of arbitrary bytes.
std::string hex_lower(std::string_view bytes);

}  // namespace vesk::hash
