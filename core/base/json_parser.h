// Parsing JSON text with the positions and messages of a strict record reader.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/json_types.h"

namespace vesk::json {

// Strict parsing of one JSON document: no text after the value (white space aside),
// duplicate object keys refused ("duplicate field `x`"), nesting of 128 arrays/objects
// or more refused ("recursion limit exceeded"; 127 levels are accepted). Error messages
// follow the form "{what} at line {l} column {c}", where the column counts the bytes of
// the line up to and including the offending one ("EOF while parsing a value at line 1
// column 0" for empty input, "trailing characters at line 1 column 3" for "1 x").
// Integers that fit u64 or i64 stay integers ("-0" and the others become doubles);
// numbers with a fraction or exponent are doubles; a double that overflows is "number
// out of range". Strings must be valid UTF-8 ("invalid unicode code point") and may not
// hold lone surrogate escapes ("lone leading surrogate in hex escape").
Result<Json> parse_strict(std::string_view text);
Result<OrderedJson> parse_strict_ordered(std::string_view text);

// Lenient parsing (last duplicate wins); otherwise the same rules and messages.
Result<Json> parse(std::string_view text);
Result<OrderedJson> parse_ordered(std::string_view text);

// Lenient parsing that also names, in `first_duplicate`, the first key given twice
// within one object (the first repetition met in document order, at any depth), for
// readers that refuse it in their own words once the rest is known to be JSON (tool
// arguments). `first_duplicate` stays empty when no key repeats.
Result<Json> parse_noting_duplicates(std::string_view text,
                                     std::optional<std::string>& first_duplicate);

// For a decimal number text (optional "-", digits, fraction, exponent) whose value a
// double cannot hold: true when it is too large, false when too small (it reads as
// zero). Decided by the value, mantissa and exponent together.
bool number_text_overflows(std::string_view num);

}  // namespace vesk::json
