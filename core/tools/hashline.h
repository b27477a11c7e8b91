// The Hashline edit text: the `input` of `Edit` in the hashline edit mode. One or more
// sections, each opened by a "[PATH#TAG]" header that quotes a header the session
// printed, followed by line operations on that file:
//
//   PUT N.=M:   replace lines N..M by the "+" body rows that follow (empty: delete)
//   PUT >N:     insert the body rows after line N ("<N" before it, ">$" at the end)
//   PUT >N @r   paste register r there (no name: the anonymous register)
//   CUT N.=M    cut lines N..M, optionally into a register ("CUT 3 @r")
//   REM         remove the file;  MV DEST  move it
//
// Ranges may also be anchored on quoted line texts ('start'..'end'). The parser only
// reads the text: it resolves no path and looks up no snapshot. It tolerates the
// slips models make (a missing space after the keyword, bare or numbered body rows,
// Markdown bullets) with a warning on the section, and refuses neighbouring formats
// (unified diffs, apply_patch envelopes, legacy headers) with a message that names
// the input line and says what to do.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/error.h"

namespace vesk::tools {

// Limits of one section and one numeric range.
inline constexpr size_t kMaxHashlineOperations = 10000;
inline constexpr uint64_t kMaxHashlineRangeLines = 100000;
inline constexpr size_t kMaxRegisterNameLength = 64;

// A line number (counted from 1) or an anchor: the exact text written between the
// quotes, matched against file lines after trimming.
using LineBound = std::variant<uint64_t, std::string>;

// A numeric range has start <= end and spans at most kMaxHashlineRangeLines lines.
struct LineRange {
  LineBound start;
  LineBound end;
  bool operator==(const LineRange&) const = default;
};

struct GapPosition {
  enum class Kind {
    kHead,    // before line 1 ("<1")
    kTail,    // after the last line (">$")
    kBefore,  // before line `line` ("<N", N >= 2)
    kAfter,   // after line `line` (">N", N >= 1)
  };
  Kind kind = Kind::kHead;
  uint64_t line = 0;  // N for kBefore and kAfter, else 0
  bool operator==(const GapPosition&) const = default;
};

struct HashlineOperation {
  // PUT range: with body rows; an empty body deletes the range.
  struct Replace {
    LineRange range;
    std::vector<std::string> body;
    bool operator==(const Replace&) const = default;
  };
  // CUT range, optionally into a named register.
  struct Cut {
    LineRange range;
    std::optional<std::string> register_name;
    bool operator==(const Cut&) const = default;
  };
  // PUT gap: with a non-empty body.
  struct Insert {
    GapPosition gap;
    std::vector<std::string> body;
    bool operator==(const Insert&) const = default;
  };
  // PUT gap or range without body: the register's lines (anonymous when unnamed; a
  // range target always names one).
  struct Paste {
    std::variant<GapPosition, LineRange> target;
    std::optional<std::string> register_name;
    bool operator==(const Paste&) const = default;
  };
  // REM
  struct Remove {
    bool operator==(const Remove&) const = default;
  };
  // MV destination (unquoted, not resolved)
  struct Move {
    std::string destination;
    bool operator==(const Move&) const = default;
  };

  std::variant<Replace, Cut, Insert, Paste, Remove, Move> op;
  bool operator==(const HashlineOperation&) const = default;
};

struct HashlineSection {
  std::string path;  // as written in the header, prefix and quotes removed; not resolved
  std::string tag;   // four hexadecimal digits, letters upper case
  std::vector<HashlineOperation> operations;  // input order, at most kMaxHashlineOperations
  std::vector<std::string> warnings;          // in the order they arose
};

// The sections of a Hashline text (at least one, none without operations), or the
// refusal ("Error: ..."; most name the input line, counted from 1 after line-break
// normalisation).
Result<std::vector<HashlineSection>> parse_hashline(std::string_view text);

struct HashlineHeader {
  std::string path;
  std::string tag;
  bool operator==(const HashlineHeader&) const = default;
};

// One trimmed line as a "[PATH#TAG]" header: nothing when it does not begin with "[",
// the header, or the refusal naming `line_number`.
Result<std::optional<HashlineHeader>> parse_hashline_header(std::string_view trimmed,
                                                            uint64_t line_number);

// The header on `line` (trimmed first); nothing both for a line that is no header and
// for a malformed one. Used to find the paths an Edit input names.
std::optional<HashlineHeader> parse_hashline_header_line(std::string_view line);

// The text arguments of one tool call, by key.
using ToolCallTextArgs = std::map<std::string, std::string, std::less<>>;

// The paths one tool call edits: `Write`'s `path`; `Edit`'s `path` (the replace form)
// or else the path of every header line of its `input`, in text order (repeats kept);
// nothing for other tools or calls without these arguments.
std::vector<std::string> edited_paths_of_tool_call(std::string_view tool_name,
                                                   const ToolCallTextArgs& args);

}  // namespace vesk::tools
