// Hand-made images for tests: the smallest byte strings whose structure a header
// probe accepts (the pixel data itself is never decoded).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/hash.h"

namespace vesk::test_support {

inline std::string be32_bytes(uint32_t v) {
  std::string s;
  for (int sh = 24; sh >= 0; sh -= 8) s.push_back(static_cast<char>((v >> sh) & 0xFF));
  return s;
}

// One PNG chunk: length, type, data and the CRC of type and data.
inline std::string png_chunk(std::string_view type, std::string_view data) {
  const std::string body = std::string(type) + std::string(data);
  return be32_bytes(static_cast<uint32_t>(data.size())) + body + be32_bytes(hash::crc32(body));
}

// A PNG of `w` x `h` 8-bit RGB pixels: the signature, IHDR, one IDAT chunk (zeros, which
// no header check decodes) and IEND, `size` bytes long (at least 57).
inline std::string png_bytes(uint32_t w, uint32_t h, size_t size = 57) {
  const std::string head =
      std::string("\x89PNG\r\n\x1a\n", 8) +
      png_chunk("IHDR", be32_bytes(w) + be32_bytes(h) + std::string("\x08\x02\x00\x00\x00", 5));
  const size_t fixed = head.size() + 2 * 12;
  return head + png_chunk("IDAT", std::string(size > fixed ? size - fixed : 0, '\0')) +
         png_chunk("IEND", "");
}

// SOI, an APP0 segment, a baseline frame header with three components, a scan header,
// two bytes of scan data and EOI.
inline std::string jpeg_bytes(uint16_t w, uint16_t h) {
  std::string s("\xFF\xD8\xFF\xE0\x00\x04" "ab" "\xFF\xC0\x00\x11\x08", 13);
  for (uint16_t v : {h, w}) {
    s.push_back(static_cast<char>(v >> 8));
    s.push_back(static_cast<char>(v & 0xFF));
  }
  s += std::string("\x03\x01\x11\x00\x02\x11\x00\x03\x11\x00", 10);
  s += std::string("\xFF\xDA\x00\x0C\x03\x01\x00\x02\x11\x03\x11\x00\x3F\x00", 14);
  return s + std::string("\x00\x00\xFF\xD9", 4);
}

// A GIF89a of `w` x `h` pixels: the logical screen without a colour table, one image
// descriptor, its code size, one data sub-block and the trailer.
inline std::string gif_bytes(uint16_t w, uint16_t h) {
  std::string size;
  for (uint16_t v : {w, h}) {
    size.push_back(static_cast<char>(v & 0xFF));
    size.push_back(static_cast<char>(v >> 8));
  }
  return "GIF89a" + size + std::string("\0\0\0", 3) + std::string("\x2C\0\0\0\0", 5) + size +
         std::string("\0\x02\x02\x44\x01\0\x3B", 7);
}

}  // namespace vesk::test_support
