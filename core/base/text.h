// Text helpers over UTF-8 byte strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace vesk::text {

// Success, or "{what} contains a NUL byte" when `text` holds one. For every text that
// reaches a system call, a command or a check made before either: a NUL would cut off
// what follows it there, so what runs would not be what was checked or reported.
Status refuse_nul_byte(std::string_view text, std::string_view what);

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlongs).
bool is_valid_utf8(std::string_view bytes);

// Decodes `bytes` as UTF-8, replacing each maximal invalid subsequence with one
// U+FFFD (the WHATWG / Unicode "substitution of maximal subparts" rule).
std::string lossy_utf8(std::string_view bytes);

// Strips leading and trailing characters with the Unicode White_Space property.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// The pieces of `s` between runs of White_Space characters, empty pieces dropped,
// joined with one space ("  a \n b " -> "a b").
std::string join_words(std::string_view s);

// ASCII-only case folding; other bytes are kept as they are.
std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);
// Full Unicode lowercasing of every character, without the context-dependent rules
// (a final capital sigma becomes "σ"); invalid bytes become U+FFFD.
std::string unicode_lower(std::string_view s);

// Number of Unicode scalar values; each maximal invalid subsequence counts as one
// character (as lossy_utf8 would replace it), so char_count(s) == char_count(lossy_utf8(s)).
size_t char_count(std::string_view s);

// Largest index <= `index` that starts a character (or is s.size()).
size_t floor_char_boundary(std::string_view s, size_t index);

// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view prefix_bytes(std::string_view s, size_t max_bytes);

// The first `max_chars` characters of `s` (all of it when shorter), counted as char_count does.
std::string_view prefix_chars(std::string_view s, size_t max_chars);

// One character decoded at a byte index: the scalar value (U+FFFD when invalid), its
// length in bytes (the maximal invalid subsequence when invalid) and whether it was valid.
struct DecodedChar {
  char32_t code_point;
  uint8_t length;
  bool valid;
};
// nullopt when `index` >= s.size().
std::optional<DecodedChar> decode_char(std::string_view s, size_t index);

// The character set of names made from user text (session names, directory slugs):
// each character is kept when it is an ASCII letter or digit, "-", "." or "_", and
// becomes one "-" otherwise, however many bytes it takes (a byte that begins no
// valid character counts as one, as decode_char reads it).
std::string map_name_chars(std::string_view s);

// UTF-8 encoding of one scalar value; surrogates and values above U+10FFFF give U+FFFD.
std::string from_code_point(char32_t c);
void append_code_point(std::string& out, char32_t c);

// The decimal text with "," between groups of three digits (1234567 -> "1,234,567").
std::string format_thousands(uint64_t n);
// `text` with every occurrence of `from` replaced by `to`, left to right (unchanged when
// `from` is empty).
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// `text` with "&", "<" and ">" written as XML entities, and '"' as "&quot;" when
// `quotes` is set (attribute values).
std::string xml_escape(std::string_view text, bool quotes);

// ---- Text bound for a terminal -------------------------------------------------------

// Where strip_control_sequences stands inside a control sequence it is removing, kept
// from one piece of a stream to the next so that a sequence split across pieces is
// removed whole.
struct StripState {
  enum class Phase : uint8_t { Ground, Escape, Csi, Osc, OscEscape, Charset };
  Phase phase = Phase::Ground;
  uint64_t count = 0;     // characters consumed inside the current sequence
  bool after_cr = false;  // the last character kept was a carriage return
};

// What strip_control_sequences makes of line breaks and tabs.
enum class LineBreaks : uint8_t {
  // Running text: line feeds and tabs stay; a carriage return becomes a line feed
  // (carriage return and line feed together one), so that no text returns to the
  // start of a line to overwrite what is shown there.
  Keep,
  // One-line fields (titles, table cells, tool-call summaries): carriage returns,
  // line feeds and tabs each become one space (carriage return and line feed
  // together one), so that a field never opens a line or shifts a column.
  Flatten,
};

// What the terminal shows of the character `c` of a text (`valid`: it was valid UTF-8; an
// invalid byte reads as U+FFFD) where `state` stands, and `state` moved past it, as
// strip_control_sequences with LineBreaks::Keep treats it: the character shown in its
// place (itself, a line feed for a carriage return, U+FFFD for an invalid byte), or
// nothing when it is dropped (a control character, a byte of an escape sequence, a
// bidirectional control, the line feed of a carriage return and line feed).
std::optional<char32_t> shown_char(char32_t c, bool valid, StripState& state);

// `text` made safe to write to a terminal: escape sequences (CSI, OSC, character-set
// designations; an unterminated one ends after 4096 characters, an OSC also at a line
// break, which is kept), every other C0 and C1
// control character, and the Unicode bidirectional controls (U+061C, U+200E, U+200F,
// U+202A..U+202E, U+2066..U+2069) are removed; line breaks and tabs as `breaks` says;
// invalid UTF-8 becomes U+FFFD. `state` carries a sequence across calls.
std::string strip_control_sequences(std::string_view text, StripState& state,
                                    LineBreaks breaks = LineBreaks::Keep);
// The same for a whole text on its own.
std::string strip_control_sequences(std::string_view text, LineBreaks breaks = LineBreaks::Keep);

// True when `s` begins with / ends with the given text.
inline bool starts_with(std::string_view s, std::string_view p) { return s.starts_with(p); }
inline bool ends_with(std::string_view s, std::string_view p) { return s.ends_with(p); }

}  // namespace vesk::text
