// The grep-style lines of one text: the line searcher and printer behind the `replace`
// edit mode's search and the resource search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/redact.h"
#include "core/tools/line_regex.h"
#include "core/tools/text_stream.h"

namespace vesk::tools {

struct GrepLines {
  std::string text;
  size_t matches = 0;
};

struct GrepLimits {
  size_t context = 0;              // lines shown before and after each match
  size_t max_matches = SIZE_MAX;   // matching lines searched for
  size_t output_limit = SIZE_MAX;  // the search ends once the text is longer than this
  size_t line_limit = SIZE_MAX;    // a longer line is shown cut (append_cut_line)
  const base::SecretMask* secrets = nullptr;  // kept whole by that cut; none when null
};

// A match as "{prefix}:{n}:{line}", a context line as "{prefix}-{n}-{line}" (a line
// longer than the line limit cut), "--" between groups that do not touch, each line
// ending with "\n"; at most
// `max_matches` matching lines (the context after the last one is still shown, a later
// match in it as a context line). When the text ended at a NUL byte and something
// matched, a last line warns that the binary file was cut. With context the stream is
// read twice: once for the matches, once for the lines around them.
GrepLines grep_lines(const LineRegex& regex, TextStream& text, std::string_view prefix,
                     const GrepLimits& limits);

}  // namespace vesk::tools
