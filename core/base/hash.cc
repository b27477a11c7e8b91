/*
 * Computes digests and checksums and converts bytes to hex and base64. SHA-256 comes from
 * libcrypto and XXH32 from xxHash, while CRC-32, base64 and SipHash-1-3 are worked out here. Both
 * ways to a SHA-256 hex string end in hex_lower, and the base64 decoder builds its table from the
 * encoder's alphabet, so the two cannot drift apart. The two incremental classes take their input
 * through update in order; finishing a Sha256 uses up its state, while SipHash13 finishes on a
 * copy.
 */
#include "core/base/hash.h"

// The plain SHA-256 functions are used rather than the digest interface: both cost the
// same at start (loading libcrypto is the cost), but the digest interface looks its
// implementation up on every call unless one is kept for the process, and its calls
// can fail where these cannot. OpenSSL 3 marks them deprecated in favour of that
// interface but keeps them in its stable ABI.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <xxhash.h>

#include <array>

namespace vesk::hash {
namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string hex_lower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Where char is signed, a byte such as 0xAB would be negative and index outside the digits; as
    // unsigned it gives 10 and 11, "ab".
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0xF];
  }
  return out;
}

std::array<uint8_t, 32> sha256(std::string_view data) {
  std::array<uint8_t, 32> out{};
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, data.data(), data.size());
  SHA256_Final(out.data(), &ctx);
  return out;
}

std::string sha256_hex(std::string_view data) {
  const auto md = sha256(data);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(md.data()), md.size()));
}

// The context is kept as a void pointer so that the header needs no OpenSSL types; each use has to
// cast it back.
Sha256::Sha256() : ctx_(new SHA256_CTX) { SHA256_Init(static_cast<SHA256_CTX*>(ctx_)); }

// The cast is needed: deleting through a void pointer is undefined.
Sha256::~Sha256() { delete static_cast<SHA256_CTX*>(ctx_); }

void Sha256::update(std::string_view data) {
  SHA256_Update(static_cast<SHA256_CTX*>(ctx_), data.data(), data.size());
}

// Call it once: SHA256_Final pads and consumes the context, so a second call would not give the
// digest again.
std::string Sha256::finish_hex() {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> md{};
  SHA256_Final(md.data(), static_cast<SHA256_CTX*>(ctx_));
  return hex_lower(std::string_view(reinterpret_cast<const char*>(md.data()), md.size()));
}

uint32_t xxh32(std::string_view data, uint32_t seed) {
  return XXH32(data.data(), data.size(), seed);
}

uint32_t crc32(std::string_view data) {
  // Built on the first call; C++ makes the initialisation of a local static safe when threads race
  // to it.
  static const std::array<uint32_t, 256> kTable = [] {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      // Divides by the reflected polynomial one bit at a time, lowest bit first. For n = 128,
      // seven shifts bring c to 1 and the eighth step gives 0xEDB88320.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[n] = c;
    }
    return table;
  }();
  // Starting from all ones makes leading zero bytes affect the result; with the final inversion,
  // empty input gives 0.
  uint32_t c = 0xFFFFFFFFu;
  for (char ch : data) c = kTable[(c ^ static_cast<uint8_t>(ch)) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::string base64_encode(std::string_view data) {
  std::string out;
  out.reserve(4 * ((data.size() + 2) / 3));
  size_t i = 0;
  const auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    // Takes six bits at a time from the top: "foo" is 0x666F6F, which splits into 25, 38, 61, 47,
    // or "Zm9v".
    for (int shift = 18; shift >= 0; shift -= 6) out += kBase64Alphabet[(v >> shift) & 0x3F];
  }
  // One or two bytes are left, and the missing ones count as zero bits: "f" becomes 0x660000,
  // digits 25 and 32, hence "Zg==".
  if (const size_t rest = data.size() - i; rest > 0) {
    const uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += kBase64Alphabet[v >> 18];
    out += kBase64Alphabet[(v >> 12) & 0x3F];
    out += rest == 2 ? kBase64Alphabet[(v >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  static constexpr auto kTable = [] {
    std::array<int8_t, 256> t{};
    // -1 marks bytes outside the alphabet, '=' among them, so padding that is not counted in `pad`
    // fails the lookup.
    t.fill(-1);
    for (int i = 0; i < 64; ++i)
      t[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<int8_t>(i);
    return t;
  }();
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    // Padding is recognised in the last group alone, so "Zg==Zg==" is refused at its first '='.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (int k = 0; k < 4 - pad; ++k) {
      const int8_t d = kTable[static_cast<unsigned char>(text[i + k])];
      if (d < 0) return std::nullopt;
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    // Moves the digits to the top of the 24 bits, as if the padding were zeros: "Zg==" gives 0x660
    // and then 0x660000, while "Zh==" gives 0x661000 and is refused below.
    v <<= 6 * pad;
    // Bits that the padding leaves unused must be zero, so every byte string has
    // exactly one accepted encoding.
    if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0)) return std::nullopt;
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

namespace {

// `b` must be from 1 to 63, since shifting a 64-bit value by 64 is undefined.
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// The order matters: later lines use words that earlier ones have just changed.
inline void sip_round(uint64_t (&v)[4]) {
  v[0] += v[1];
  v[1] = rotl(v[1], 13);
  v[1] ^= v[0];
  v[0] = rotl(v[0], 32);
  v[2] += v[3];
  v[3] = rotl(v[3], 16);
  v[3] ^= v[2];
  v[0] += v[3];
  v[3] = rotl(v[3], 21);
  v[3] ^= v[0];
  v[2] += v[1];
  v[1] = rotl(v[1], 17);
  v[1] ^= v[2];
  v[2] = rotl(v[2], 32);
}

// One round per word, the 1 in SipHash-1-3; the word goes in before the round and again after it.
inline void sip_compress(uint64_t (&v)[4], uint64_t m) {
  v[3] ^= m;
  sip_round(v);
  v[0] ^= m;
}

}  // namespace

// Between calls tail_ holds the last length_ % 8 bytes, first byte lowest, so the way the input is
// cut does not matter. After 5 bytes, a piece of 6 gives 3 to complete the word and leaves 3 in
// tail_.
void SipHash13::update(std::string_view data) {
  size_t i = 0;
  // Must be read before length_ grows, as it tells how full tail_ is now.
  size_t fill = length_ % 8;
  length_ += data.size();
  // Complete a partly filled word first.
  while (fill != 0 && i < data.size()) {
    tail_ |= static_cast<uint64_t>(static_cast<unsigned char>(data[i++])) << (8 * fill);
    if (++fill == 8) {
      sip_compress(v_, tail_);
      tail_ = 0;
      fill = 0;
    }
  }
  for (; i + 8 <= data.size(); i += 8) {
    uint64_t m = 0;
    for (int k = 0; k < 8; ++k) {
      m |= static_cast<uint64_t>(static_cast<unsigned char>(data[i + k])) << (8 * k);
    }
    sip_compress(v_, m);
  }
  // If bytes remain here, tail_ is zero: it was empty at the start or has just been compressed.
  for (size_t k = 0; i < data.size(); ++i, ++k) {
    tail_ |= static_cast<uint64_t>(static_cast<unsigned char>(data[i])) << (8 * k);
  }
}

uint64_t SipHash13::finish() const {
  uint64_t v[4] = {v_[0], v_[1], v_[2], v_[3]};
  // The tail fills at most seven bytes, so the top byte is free for the length modulo 256; 300
  // bytes would put 44 there.
  sip_compress(v, tail_ | (length_ << 56));
  v[2] ^= 0xff;
  for (int r = 0; r < 3; ++r) sip_round(v);
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

}  // namespace vesk::hash
