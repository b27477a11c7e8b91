// Text helpers over UTF-8 byte strings.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::text {

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlongs).
bool is_valid_utf8(std::string_view bytes);

// Decodes `bytes` as UTF-8, replacing each maximal invalid subsequence with one
// U+FFFD (the WHATWG / Unicode "substitution of maximal subparts" rule).
std::string lossy_utf8(std::string_view bytes);

// Strips leading and trailing characters with the Unicode White_Space property.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// ASCII-only case folding; other bytes are kept as they are.
std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);

// Number of Unicode scalar values in well-formed UTF-8 (invalid bytes count one each).
size_t char_count(std::string_view s);

// Largest index <= `index` that starts a character (or is s.size()).
size_t floor_char_boundary(std::string_view s, size_t index);

// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view prefix_bytes(std::string_view s, size_t max_bytes);

// The first `max_chars` characters of `s` (all of it when shorter).
std::string_view prefix_chars(std::string_view s, size_t max_chars);

// True when `s` begins with / ends with the given text.
inline bool starts_with(std::string_view s, std::string_view p) { return s.starts_with(p); }
inline bool ends_with(std::string_view s, std::string_view p) { return s.ends_with(p); }

}  // namespace vesk::text
