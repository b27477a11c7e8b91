// What the locators of a Hashline operation mean against a file's lines (numbered
// from 1): anchor lookup, where a gap lands, and the line tests the edit engine uses
// to check and place bodies.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/tools/hashline.h"

namespace vesk::tools {

// The texts are equal after trimming white space at both ends.
bool anchors_equal(std::string_view line, std::string_view anchor);

// A numeric bound unchanged; an anchor as the number of the only line it equals.
// Fails with "Error: anchor line not found in {path}: {anchor}; ..." or "Error: anchor
// line is not unique in {path} ({n} matches): {anchor}; ...".
Result<uint64_t> resolve_anchor(std::span<const std::string> lines, const LineBound& bound,
                                std::string_view path);

// The run of spaces and tabs that begins `line`.
std::string_view leading_indent(std::string_view line);

// A line of closing delimiters only ("}", "});", "],"): trimmed, one trailing ";" or
// else "," removed, the rest non-empty and made of ")", "]" and "}".
bool is_structural_closer(std::string_view line);

// Not blank and not a structural closer.
bool is_content_row(std::string_view line);

// Openers minus closers over all lines, outside strings ("..." and '...' to the end
// of their line, `...` across lines, backslash escapes) and comments (// and /* */).
struct DelimiterBalance {
  int64_t parens = 0;
  int64_t brackets = 0;
  int64_t braces = 0;
  bool operator==(const DelimiterBalance&) const = default;
};
DelimiterBalance delimiter_balance(std::span<const std::string> lines);

// Where a gap's body goes: after line `index` (0 = before the first line). When an
// insertion after line N moved down past closing lines, `shifted_from` holds N.
struct GapLanding {
  uint64_t index = 0;
  std::optional<uint64_t> shifted_from;
  bool operator==(const GapLanding&) const = default;
};

// Resolves `gap` against the file's lines. An insertion after line N whose body is
// indented less than line N moves down past the closers that end N's inner blocks, as
// far as the body's indentation, unless a closer on the way is one of the `targeted`
// lines (those the section's operations change) or is indented outside the body.
// Fails with "Error: anchor line {N} is outside {path} ({count} lines)".
Result<GapLanding> resolve_gap(const GapPosition& gap, std::span<const std::string> body,
                               std::span<const std::string> file_lines,
                               const std::set<uint64_t>& targeted, std::string_view path);

// Refusals the edit engine builds from the values above.
std::string no_recoverable_filename_error(std::string_view path);
std::string missing_file_error(std::string_view path, std::string_view reason);
std::string tag_collision_error(std::string_view tag, std::string_view path);
std::string hashline_arguments_error(std::string_view reader_error);

}  // namespace vesk::tools
