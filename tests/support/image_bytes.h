// Hand-made image headers for tests: just enough bytes for a header probe to read
// the format and pixel size.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

namespace vesk::test_support {

inline std::string be32_bytes(uint32_t v) {
  std::string s;
  for (int sh = 24; sh >= 0; sh -= 8) s.push_back(static_cast<char>((v >> sh) & 0xFF));
  return s;
}

// A PNG signature and IHDR chunk, padded with zeros to `size` bytes (at least 37).
inline std::string png_bytes(uint32_t w, uint32_t h, size_t size = 37) {
  std::string s = std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16) + be32_bytes(w) + be32_bytes(h);
  s.resize(std::max<size_t>(size, s.size() + 13), '\0');
  return s;
}

// SOI, an APP0 segment, then a baseline frame header.
inline std::string jpeg_bytes(uint16_t w, uint16_t h) {
  std::string s("\xFF\xD8\xFF\xE0\x00\x04" "ab" "\xFF\xC0\x00\x11\x08", 13);
  s.push_back(static_cast<char>(h >> 8));
  s.push_back(static_cast<char>(h & 0xFF));
  s.push_back(static_cast<char>(w >> 8));
  s.push_back(static_cast<char>(w & 0xFF));
  return s + std::string(12, '\0');
}

// A GIF89a header with the logical screen size.
inline std::string gif_bytes(uint16_t w, uint16_t h) {
  std::string s = "GIF89a";
  s += static_cast<char>(w & 0xFF);
  s += static_cast<char>(w >> 8);
  s += static_cast<char>(h & 0xFF);
  s += static_cast<char>(h >> 8);
  return s + std::string(20, '\0');
}

}  // namespace vesk::test_support
