/*
 * Parses the line-based edit language in which a "[PATH#TAG]" header opens a section and PUT, CUT,
 * REM and MV lines below it become that section's operations. The parser takes the input line by
 * line; a PUT ending in ":" stays pending while its body rows are collected, and the next
 * operation, header or end of input turns those rows into an insert or a replace. Small slips are
 * repaired and noted as warnings on the section, while anything else ends the whole parse with an
 * error that in most cases names the line. The header parser also serves on its own, to tell which
 * paths a tool call edits.
 */
#include "core/tools/hashline.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <utility>

#include "core/base/json_fields.h"
#include "core/base/text.h"
#include "core/tools/snapshot_text.h"

namespace vesk::tools {
namespace {

using Op = HashlineOperation;

// Each of these marks input that was repaired and accepted; input that cannot be repaired goes
// through refuse instead. The numbers in the texts are fixed examples, not those of the line at
// hand.
constexpr std::string_view kWarnCutSpace = "Normalized missing space: `CUT5.` parsed as `CUT 5.`";
constexpr std::string_view kWarnCutColon = "Ignored trailing `:` on CUT; CUT takes no body rows.";
constexpr std::string_view kWarnPutSpace = "Normalized missing space: `PUT2.` parsed as `PUT 2.`";
constexpr std::string_view kWarnBullets =
    "Auto-prefixed bare `- ` bullet row(s) as literal content. `-` rows never remove lines — "
    "the range does that; always prefix literal body rows with `+`: `+- item`.";
constexpr std::string_view kWarnMinusRows =
    "Ignored unified-diff `-old` row(s); the range already removes old content, so only `+new` "
    "rows were kept.";
constexpr std::string_view kWarnBareRows =
    "Auto-prefixed bare body row(s) with `+`. Body rows must be `+TEXT` literal lines.";
constexpr std::string_view kWarnEmptyPut =
    "Interpreted an empty `PUT` body as deletion. Use `CUT N.=M` or `CUT N*` for bodyless "
    "deletes.";

// The unexpected value converts to Status as well as to any Result, so every function here can
// return it directly.
std::unexpected<Error> refuse(std::string message) { return fail(std::move(message)); }

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Matches in any letter case and says nothing about what follows; the callers check the next
// character, so that a word like "PUTTY" is not taken for PUT.
bool starts_with_keyword(std::string_view t, std::string_view keyword) {
  return t.size() >= keyword.size() && text::ascii_iequals(t.substr(0, keyword.size()), keyword);
}

// "PUT"/"CUT" followed by white space, a digit, ":", "<" or ">".
bool is_put_or_cut(std::string_view t, std::string_view keyword) {
  // A bare "PUT" is no operation: inside a body it counts as a row, elsewhere it is refused as
  // unknown.
  if (!starts_with_keyword(t, keyword) || t.size() == keyword.size()) return false;
  const char c = t[keyword.size()];
  return is_ascii_space(c) || is_digit(c) || c == ':' || c == '<' || c == '>';
}

// "REM"/"MV" alone or followed by white space.
bool is_bare_keyword(std::string_view t, std::string_view keyword) {
  // "REM x" passes here too and so ends a body, but parse_operation accepts REM only when it
  // stands alone and refuses the rest.
  if (!starts_with_keyword(t, keyword)) return false;
  return t.size() == keyword.size() || is_ascii_space(t[keyword.size()]);
}

// Decides which lines end a body. It sees the trimmed line, so indentation does not shield a
// literal row such as "  cut 5"; a leading "+" does.
bool is_operation_line(std::string_view t) {
  return is_put_or_cut(t, "PUT") || is_put_or_cut(t, "CUT") || is_bare_keyword(t, "REM") ||
         is_bare_keyword(t, "MV");
}

// Outer quotes of a path (both the same, " or ') removed.
std::string_view unquote(std::string_view s) {
  // The size check keeps a lone quote character, which is its own front and back, from being cut
  // to a negative length.
  if (s.size() >= 2 && s.front() == s.back() && (s.front() == '"' || s.front() == '\'')) {
    return s.substr(1, s.size() - 2);
  }
  return s;
}

bool is_register_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' || c == '-';
}

// The target is a view into the parsed line and must not outlive it; the name is a copy because it
// goes into the operation.
struct TargetAndRegister {
  std::string_view target;
  std::optional<std::string> register_name;
};

// Splits a trailing " @name" off a locator.
Result<TargetAndRegister> parse_register_name(std::string_view text, uint64_t line) {
  // The last " @" splits, so "5.=8 @tmp" gives the target "5.=8" and the name "tmp". Without one
  // the whole text is the target.
  const size_t at = text.rfind(" @");
  if (at == std::string_view::npos) return TargetAndRegister{text::trim(text), std::nullopt};
  const std::string_view name = text::trim(text.substr(at + 2));
  bool valid = !name.empty() && name.size() <= kMaxRegisterNameLength;
  for (char c : name) valid = valid && is_register_char(c);
  if (!valid) {
    return refuse(
        fmt::format("Error: line {}: register names use 1-{} ASCII letters, digits, `_`, or `-`",
                    line, kMaxRegisterNameLength));
  }
  return TargetAndRegister{text::trim(text.substr(0, at)), std::string(name)};
}

// An optional "+" and ASCII digits, at least 1, fitting 64 bits.
Result<uint64_t> parse_line_number(std::string_view text, uint64_t line) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  uint64_t value = 0;
  bool ok = !digits.empty();
  for (char c : digits) ok = ok && is_digit(c);
  if (ok) {
    // from_chars takes no "+", which is why it was removed above. A number past 64 bits, such as
    // 18446744073709551616, sets an error code and is refused like a non-number.
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    ok = ec == std::errc() && end == digits.data() + digits.size();
  }
  if (!ok) {
    return refuse(fmt::format("Error: line {}: expected a positive line number, got {}", line,
                              json::debug_quote(text)));
  }
  if (value == 0) return refuse(fmt::format("Error: line {}: line numbers are one-based", line));
  return value;
}

// One side of a quoted anchor range: the text between its quotes, kept as written.
Result<std::string> parse_anchor_side(std::string_view side, uint64_t line) {
  side = text::trim(side);
  if (side.empty() || (side.front() != '\'' && side.front() != '"')) {
    return refuse(fmt::format("Error: line {}: anchor locator must start with ' or \" (got {})",
                              line, json::debug_quote(side)));
  }
  // The side ends at the next quote of the kind that opened it, so "it's" in double quotes keeps
  // its apostrophe.
  const size_t close = side.find(side.front(), 1);
  if (close == std::string_view::npos) {
    return refuse(fmt::format("Error: line {}: unterminated anchor locator {}", line,
                              json::debug_quote(side)));
  }
  const std::string_view anchor = side.substr(1, close - 1);
  // Blanks around the anchor text are kept in the result; trimming serves just to refuse an anchor
  // made of nothing else.
  if (text::trim(anchor).empty()) {
    return refuse(fmt::format("Error: line {}: anchor locator must not be empty", line));
  }
  return std::string(anchor);
}

// Length of the run of range separators (white space, "-", ".", "=", "…") that
// begins `s`.
size_t separator_run(std::string_view s) {
  // The separators may be mixed freely, so "5-8", "5..8", "5.=8" and "5 … 8" all give the same
  // range. The ellipsis is three bytes in UTF-8 and is skipped as a unit. A result of 0 means that
  // no separator was found.
  constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
  size_t i = 0;
  for (;;) {
    const std::string_view rest = s.substr(i);
    if (rest.empty()) return i;
    if (rest.front() == '-' || rest.front() == '.' || rest.front() == '=') {
      ++i;
    } else if (rest.starts_with(kEllipsis)) {
      i += kEllipsis.size();
    } else if (const size_t ws = rest.size() - text::trim_start(rest).size(); ws > 0) {
      i += ws;
    } else {
      return i;
    }
  }
}

// Reads the two forms of a range: 'start'..'end' gives a range of two texts, digits give a range
// of two line numbers, both inclusive. A single number N stands for N to N.
Result<LineRange> parse_anchor_range(std::string_view text, uint64_t line) {
  const std::string_view lead = text::trim_start(text);
  if (lead.starts_with('\'') || lead.starts_with('"')) {
    const std::string_view t = text::trim(text);
    // The separator is looked for without regard to the quotes, so an anchor that holds ".."
    // itself, as in 'a..b'..'c', is refused as having more than one.
    const size_t dots = t.find("..");
    if (dots == std::string_view::npos) {
      return refuse(fmt::format("Error: line {}: anchor locator must be 'start'..'end' (got {})",
                                line, json::debug_quote(t)));
    }
    const std::string_view after = t.substr(dots + 2);
    if (after.find("..") != std::string_view::npos) {
      return refuse(
          fmt::format("Error: line {}: anchor locator has more than one '..' separator", line));
    }
    auto start = parse_anchor_side(t.substr(0, dots), line);
    if (!start) return fail(std::move(start.error()));
    auto end = parse_anchor_side(after, line);
    if (!end) return fail(std::move(end.error()));
    return LineRange{std::move(*start), std::move(*end)};
  }

  const std::string_view t = text::trim(text);
  // The first number is cut off by its digits, so unlike the second it may not carry a "+".
  size_t digits = 0;
  while (digits < t.size() && is_digit(t[digits])) ++digits;
  if (digits == 0) {
    return refuse(fmt::format("Error: line {}: expected a positive line number, got {}", line,
                              json::debug_quote(t)));
  }
  auto start = parse_line_number(t.substr(0, digits), line);
  if (!start) return fail(std::move(start.error()));
  uint64_t end_value = *start;
  if (digits < t.size()) {
    // "5x" fails here as it has no separator, while "5-" passes here and fails below because no
    // number follows.
    const size_t run = separator_run(t.substr(digits));
    if (run == 0) {
      return refuse(fmt::format("Error: line {}: invalid range {}", line, json::debug_quote(t)));
    }
    auto end = parse_line_number(text::trim(t.substr(digits + run)), line);
    if (!end) return fail(std::move(end.error()));
    end_value = *end;
  }
  if (end_value < *start) {
    return refuse(
        fmt::format("Error: line {}: range start {} is after end {}", line, *start, end_value));
  }
  // The check above makes sure that the end is not below the start, so the unsigned difference
  // cannot wrap. It is one less than the number of lines: 5 to 8 differ by 3 and cover 4 lines,
  // hence the limit minus one.
  if (end_value - *start > kMaxHashlineRangeLines - 1) {
    return refuse(
        fmt::format("Error: line {}: range expands beyond {} lines", line, kMaxHashlineRangeLines));
  }
  return LineRange{*start, end_value};
}

// A decimal floating-point literal as a float parser reads it: optional sign, then
// digits with an optional fraction (or a fraction alone) and an optional exponent, or
// inf, infinity or nan in any letter case. Hexadecimal forms are not numbers here.
bool is_decimal_float(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  if (text::ascii_iequals(s, "inf") || text::ascii_iequals(s, "infinity") ||
      text::ascii_iequals(s, "nan")) {
    return true;
  }
  size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  // Digits on one side of the point are enough: "5." and ".5" are numbers, "." is not.
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

bool is_quoted_string(std::string_view s) {
  return s.size() >= 2 && s.front() == s.back() && (s.front() == '"' || s.front() == '\'');
}

// "- " and at least one more character, after leading white space.
bool is_bullet(std::string_view s) {
  s = text::trim_start(s);
  return s.starts_with("- ") && s.size() > 2;
}

// The text after "N:" of a row that reads like a numbered `Read` row, else nothing.
std::optional<std::string_view> numbered_text(std::string_view row) {
  // The text after the colon keeps its indentation: "12:    code" gives "    code", and "12:"
  // gives an empty text rather than nothing. The result is a view into `row`.
  const std::string_view s = text::trim_start(row);
  size_t digits = 0;
  while (digits < s.size() && is_digit(s[digits])) ++digits;
  if (digits == 0 || digits >= s.size() || s[digits] != ':') return std::nullopt;
  return s.substr(digits + 1);
}

// A plus row is stored without its "+", a minus or bare row as the whole line, and a blank row as
// an empty text.
struct BodyRow {
  enum class Kind { kPlus, kMinus, kBare, kBlank };
  Kind kind;
  std::string text;
};

// An Insert or Replace whose body rows are being collected.
struct PendingBody {
  // Says which of the two places below counts: `gap` for an insert, `range` for a replace.
  bool insert = false;
  GapPosition gap;
  LineRange range;
  // Kept because faults of the body come to light only when it ends, some lines after the PUT they
  // are reported for.
  uint64_t put_line = 0;
  std::vector<BodyRow> rows;
  // Blank lines seen since the last row. They turn into rows once another row follows, so blanks
  // between a body and the next operation are dropped.
  size_t pending_blanks = 0;
};

// Holds the state of one parse. A body can be pending only while a section is current, which
// finish_body relies on when it writes to that section. An instance serves for one run, since run
// moves the finished sections out.
class Parser {
 public:
  Result<std::vector<HashlineSection>> run(std::string_view input) {
    if (text::trim(input).empty()) return refuse("Error: hashline input must not be empty");
    // The lines and trimmed texts handed around below are views into this string, so it has to
    // live until the loop ends; what the operations keep is copied.
    const std::string normalized = normalize_newlines(input);
    std::string_view rest = normalized;
    uint64_t line_number = 0;
    bool more = true;
    while (more) {
      const size_t nl = rest.find('\n');
      const std::string_view line = rest.substr(0, nl);
      // The text after the last line break is a line as well, possibly an empty one, which does no
      // more than count as a blank.
      more = nl != std::string_view::npos;
      if (more) rest.remove_prefix(nl + 1);
      ++line_number;
      auto step = take_line(line, line_number);
      if (!step) return fail(std::move(step.error()));
      if (!*step) break;  // a stop line
    }
    // Needed after a stop line and at the end of the input alike, or the last body and its section
    // would be lost.
    if (auto st = close_section(); !st) return fail(std::move(st.error()));
    if (sections_.empty()) {
      return refuse("Error: hashline input did not contain a [PATH#TAG] section");
    }
    // These rules need the complete list of operations, so they are checked at the end and for
    // each section by itself. Two file operations are reported as such before the order is looked
    // at; MV followed by CUT fails on the order.
    for (const HashlineSection& s : sections_) {
      size_t file_ops = 0;
      for (const Op& op : s.operations) {
        file_ops +=
            std::holds_alternative<Op::Remove>(op.op) || std::holds_alternative<Op::Move>(op.op);
      }
      if (file_ops > 1) {
        return refuse(fmt::format("Error: section {} contains multiple file operations", s.path));
      }
      for (size_t i = 0; i + 1 < s.operations.size(); ++i) {
        const auto& op = s.operations[i].op;
        if (std::holds_alternative<Op::Remove>(op) || std::holds_alternative<Op::Move>(op)) {
          return refuse(
              fmt::format("Error: REM or MV must be the final operation in section {}", s.path));
        }
      }
    }
    return std::move(sections_);
  }

 private:
  // Handles one input line; false once a stop line ends the reading.
  Result<bool> take_line(std::string_view line, uint64_t number) {
    // The trimmed line decides what kind of line this is, while a body row is stored from the
    // untrimmed one so that its indentation survives. The order of the tests matters: headers and
    // operations are recognized even in the middle of a body.
    const std::string_view t = text::trim(line);
    if (t == "*** Begin Patch") return true;
    if (t == "*** End Patch" || t == "*** Abort") return false;
    // A literal body row that begins with "[" needs its "+", or it is read as a header. For such a
    // line the header parser gives either a header or an error, so the inner optional is set.
    if (t.starts_with('[')) {
      auto header = parse_hashline_header(t, number);
      if (!header) return fail(std::move(header.error()));
      // The old section must be closed before `current_` is replaced, because its pending body and
      // warnings still go into it.
      if (auto st = close_section(); !st) return fail(std::move(st.error()));
      current_ = HashlineSection{(*header)->path, (*header)->tag, {}, {}};
      return true;
    }
    if (is_operation_line(t)) return operation_line(t, number);
    if (t.empty()) {
      if (pending_) ++pending_->pending_blanks;
      return true;
    }
    // Lines of other patch formats are sent on even while a body is open, so that they are refused
    // instead of becoming content.
    if (t.starts_with("@@") || t.starts_with("***") ||
        (t.size() > 10 && t.starts_with("diff --git "))) {
      return operation_line(t, number);
    }
    if (pending_) {
      add_body_row(line);
      return true;
    }
    // Comes after the body test on purpose: outside a body a "#" line is skipped as a comment,
    // inside one it is content, such as a heading.
    if (t.starts_with('#')) return true;
    return operation_line(t, number);
  }

  Result<bool> operation_line(std::string_view t, uint64_t number) {
    // The pending body is appended first, which keeps the operations in the order of the input.
    if (auto st = finish_body(); !st) return fail(std::move(st.error()));
    if (auto st = parse_operation(t, number); !st) return fail(std::move(st.error()));
    return true;
  }

  void add_body_row(std::string_view line) {
    // Blank lines held back so far now prove to be inside the body: "+a", two blank lines and "+b"
    // make four rows. Blanks between the PUT line and the first row count too.
    for (; pending_->pending_blanks > 0; --pending_->pending_blanks) {
      pending_->rows.push_back({BodyRow::Kind::kBlank, ""});
    }
    // Looks at the untrimmed line, so " +x" with a leading space is a bare row and keeps its plus
    // sign.
    if (line.starts_with('+')) {
      pending_->rows.push_back({BodyRow::Kind::kPlus, std::string(line.substr(1))});
    } else if (line.starts_with('-')) {
      pending_->rows.push_back({BodyRow::Kind::kMinus, std::string(line)});
    } else {
      pending_->rows.push_back({BodyRow::Kind::kBare, std::string(line)});
    }
  }

  Status append(Op op) {
    current_->operations.push_back(std::move(op));
    // Counts the operations of one section, not of the whole input, and exactly the maximum is
    // still accepted.
    if (current_->operations.size() > kMaxHashlineOperations) {
      return refuse("Error: too many hashline operations");
    }
    return {};
  }

  Status close_section() {
    if (auto st = finish_body(); !st) return st;
    if (current_) {
      // A header without operations leaves no section behind, so input made of nothing but headers
      // ends in the error about a missing section.
      if (!current_->operations.empty()) sections_.push_back(std::move(*current_));
      current_.reset();
    }
    return {};
  }

  // Expects a trimmed line and no pending body. Lines that are no operation at all arrive here as
  // well, to get the error message that fits them best.
  Status parse_operation(std::string_view t, uint64_t number) {
    if (!current_) {
      if (t.starts_with('@')) {
        return refuse("Error: legacy @PATH#TAG headers are unsupported; use [PATH#TAG]");
      }
      return refuse(
          fmt::format("Error: line {}: hashline input must begin with [PATH#TAG]", number));
    }
    if (t.starts_with("@@")) {
      return refuse(
          fmt::format("Error: line {}: unified-diff hunk header is not valid in hashline", number));
    }
    if (t.starts_with("***") || (t.size() > 10 && t.starts_with("diff --git "))) {
      return refuse(fmt::format(
          "Error: line {}: apply_patch/unified-diff syntax is not valid in hashline", number));
    }
    if (text::ascii_iequals(t, "REM")) return append(Op{Op::Remove{}});
    if (is_bare_keyword(t, "MV")) {
      // Quotes are removed before the check, so an empty pair of quotes is refused like a missing
      // destination.
      const std::string_view dest = unquote(text::trim(t.substr(2)));
      if (dest.empty()) {
        return refuse(fmt::format("Error: line {}: MV requires a destination path", number));
      }
      return append(Op{Op::Move{std::string(dest)}});
    }
    if (is_put_or_cut(t, "CUT")) return parse_cut(t, number);
    if (is_put_or_cut(t, "PUT")) return parse_put(t, number);
    // Reached when no body is open, for example by a "+" row below a CUT.
    if (t.starts_with('+')) {
      return refuse(fmt::format(
          "Error: line {}: payload line has no preceding hunk header; CUT/register/file "
          "operations take no body rows",
          number));
    }
    return refuse(
        fmt::format("Error: line {}: unknown hashline operation {}; expected PUT, CUT, REM, or MV",
                    number, json::debug_quote(t)));
  }

  Status parse_cut(std::string_view t, uint64_t number) {
    // The fourth character exists, since is_put_or_cut requires one after the keyword.
    if (!is_ascii_space(t[3])) current_->warnings.emplace_back(kWarnCutSpace);
    std::string_view rest = text::trim(t.substr(3));
    // The colon has to go before the register is split off, or it would end up in the name and
    // make it invalid, as in "CUT 5.=8 @tmp:".
    if (rest.ends_with(':')) {
      rest = text::trim(rest.substr(0, rest.size() - 1));
      current_->warnings.emplace_back(kWarnCutColon);
    }
    auto split = parse_register_name(rest, number);
    if (!split) return fail(std::move(split.error()));
    auto range = parse_anchor_range(split->target, number);
    if (!range) return fail(std::move(range.error()));
    return append(Op{Op::Cut{std::move(*range), std::move(split->register_name)}});
  }

  Status parse_put(std::string_view t, uint64_t number) {
    if (!is_ascii_space(t[3])) current_->warnings.emplace_back(kWarnPutSpace);
    std::string_view rest = text::trim(t.substr(3));
    // The colon chooses the meaning: with it, body rows follow and no register may be named;
    // without it, the text comes from a register. A gap may leave the register unnamed, a range
    // must name it.
    const bool colon = rest.ends_with(':');
    if (colon) rest = text::trim(rest.substr(0, rest.size() - 1));
    auto split = parse_register_name(rest, number);
    if (!split) return fail(std::move(split.error()));
    const std::string_view target = split->target;
    const auto no_body_rows = [number] {
      return refuse(fmt::format("Error: line {}: register PUT takes no body rows", number));
    };

    std::optional<GapPosition> gap;
    // The gap forms are ">$" for the end of the file, ">N" for after line N and "<N" for before
    // it. "<1" becomes the head position, which like the tail carries no line number but 0.
    if (target == ">$") {
      gap = GapPosition{GapPosition::Kind::kTail, 0};
    } else if (target.starts_with('<') || target.starts_with('>')) {
      auto n = parse_line_number(text::trim(target.substr(1)), number);
      if (!n) return fail(std::move(n.error()));
      if (target.front() == '>') {
        gap = GapPosition{GapPosition::Kind::kAfter, *n};
      } else if (*n == 1) {
        gap = GapPosition{GapPosition::Kind::kHead, 0};
      } else {
        gap = GapPosition{GapPosition::Kind::kBefore, *n};
      }
    }
    if (gap) {
      if (!colon) return append(Op{Op::Paste{*gap, std::move(split->register_name)}});
      if (split->register_name) return no_body_rows();
      // Nothing is appended yet; finish_body builds the operation once the rows are known.
      pending_.emplace();
      pending_->insert = true;
      pending_->gap = *gap;
      pending_->put_line = number;
      return {};
    }

    auto range = parse_anchor_range(target, number);
    if (!range) return fail(std::move(range.error()));
    if (colon) {
      if (split->register_name) return no_body_rows();
      pending_.emplace();
      pending_->range = std::move(*range);
      pending_->put_line = number;
      return {};
    }
    if (split->register_name) {
      return append(Op{Op::Paste{std::move(*range), std::move(split->register_name)}});
    }
    return refuse(
        fmt::format("Error: line {}: span PUT without a body must name a register", number));
  }

  // Turns the collected rows of the pending operation into its body and appends it.
  Status finish_body() {
    if (!pending_) return {};
    // The body is moved out and the slot cleared before any check can return, so that no body is
    // handled twice.
    PendingBody body = std::move(*pending_);
    pending_.reset();
    std::vector<BodyRow>& rows = body.rows;
    auto& warnings = current_->warnings;

    bool has_minus = false, all_minus_bullets = true, has_plus = false, plus_bullet = false;
    bool has_bare = false;
    for (const BodyRow& r : rows) {
      if (r.kind == BodyRow::Kind::kMinus) {
        has_minus = true;
        all_minus_bullets = all_minus_bullets && is_bullet(r.text);
      } else if (r.kind == BodyRow::Kind::kPlus) {
        has_plus = true;
        // The "+" is already gone from the stored text, so "+- item" shows up here as the bullet
        // "- item".
        plus_bullet = plus_bullet || is_bullet(r.text);
      } else if (r.kind == BodyRow::Kind::kBare) {
        has_bare = true;
      }
    }
    bool bullets_converted = false;
    if (has_minus) {
      // Minus rows that all look like bullets are content if no plus row is present or some plus
      // row is a bullet too. "- a" next to "+b" fits neither this case nor the next and is
      // refused, because it could be a list item or a removal.
      if (all_minus_bullets && (!has_plus || plus_bullet)) {
        for (BodyRow& r : rows) {
          if (r.kind == BodyRow::Kind::kMinus) r.kind = BodyRow::Kind::kBare;
        }
        bullets_converted = true;
        warnings.emplace_back(kWarnBullets);
      } else if (!all_minus_bullets && has_plus) {
        // Here at least one minus row is no bullet and plus rows are present, as in "-old" and
        // "+new". The plus rows alone make the new content.
        std::erase_if(rows, [](const BodyRow& r) { return r.kind == BodyRow::Kind::kMinus; });
        warnings.emplace_back(kWarnMinusRows);
      } else {
        return refuse(fmt::format(
            "Error: line {}: `-` rows are not valid hashline body rows; use `+- item` for "
            "Markdown bullets",
            body.put_line));
      }
    }

    // Rows copied from `Read` output ("12:    code") lose their numbers, unless every
    // one of them reads like data ("1: 2", "2: \"a\"").
    bool all_numbered = true, any_bare = false, any_code = false;
    // Plus and blank rows take no part in this test. One bare row without a number settles that
    // nothing is stripped, so the loop can stop there.
    for (const BodyRow& r : rows) {
      if (r.kind != BodyRow::Kind::kBare) continue;
      any_bare = true;
      const auto numbered = numbered_text(r.text);
      if (!numbered) {
        all_numbered = false;
        break;
      }
      // Trailing commas are dropped so that an entry such as 1: "a", still reads as data. A single
      // row whose value is neither quoted nor a number is enough to have the numbers removed from
      // all bare rows.
      std::string_view value = text::trim(*numbered);
      while (value.ends_with(',')) value.remove_suffix(1);
      value = text::trim(value);
      if (!is_quoted_string(value) && !is_decimal_float(value)) any_code = true;
    }
    if (any_bare && all_numbered && any_code) {
      for (BodyRow& r : rows) {
        // The optional is set because every bare row passed the same test above. The new string is
        // built before the assignment replaces the text that the view points into.
        if (r.kind == BodyRow::Kind::kBare) r.text = std::string(*numbered_text(r.text));
      }
    }
    // Uses the flag taken before bullets were turned into bare rows, and stays silent after such a
    // conversion because that already gave its own warning.
    if (has_bare && !bullets_converted) warnings.emplace_back(kWarnBareRows);

    std::vector<std::string> lines;
    lines.reserve(rows.size());
    for (BodyRow& r : rows) lines.push_back(std::move(r.text));

    if (body.insert) {
      // Blank lines alone also end here, since they become rows only when another row follows
      // them.
      if (lines.empty()) {
        return refuse(fmt::format("Error: line {}: PUT insert promises body rows", body.put_line));
      }
      return append(Op{Op::Insert{body.gap, std::move(lines)}});
    }
    // An empty replace is accepted as a deletion of its range, unlike an empty insert, which would
    // do nothing.
    if (lines.empty()) warnings.emplace_back(kWarnEmptyPut);
    return append(Op{Op::Replace{std::move(body.range), std::move(lines)}});
  }

  std::vector<HashlineSection> sections_;
  std::optional<HashlineSection> current_;
  std::optional<PendingBody> pending_;
};

}  // namespace

Result<std::vector<HashlineSection>> parse_hashline(std::string_view text) {
  return Parser().run(text);
}

// Expects a trimmed line and has three outcomes: nothing when it does not begin with "[", an error
// when it does but is malformed, and otherwise the header. "[*** Update File: src/a.cc#1a2b]"
// loses its stars and envelope words and gives the path "src/a.cc" and the tag "1A2B".
Result<std::optional<HashlineHeader>> parse_hashline_header(std::string_view trimmed,
                                                            uint64_t line_number) {
  if (!trimmed.starts_with('[')) return std::optional<HashlineHeader>();
  if (trimmed.size() < 2 || !trimmed.ends_with(']')) {
    return refuse(fmt::format("Error: line {}: malformed [PATH#TAG] header", line_number));
  }
  std::string_view inner = text::trim(trimmed.substr(1, trimmed.size() - 2));
  while (inner.starts_with('*')) inner.remove_prefix(1);
  inner = text::trim_start(inner);
  // Envelope words that models copy from other patch formats carry no meaning.
  for (std::string_view prefix :
       {"Update File:", "Update:", "Add File:", "Delete File:", "Move to:"}) {
    if (starts_with_keyword(inner, prefix)) {
      inner = text::trim_start(inner.substr(prefix.size()));
      break;
    }
  }
  // Splitting at the last "#" leaves any earlier one in the path, where the check below refuses
  // it.
  const size_t hash = inner.rfind('#');
  if (hash == std::string_view::npos) {
    return refuse(
        fmt::format("Error: line {}: header must include a four-hex snapshot tag", line_number));
  }
  const std::string_view path = unquote(text::trim(inner.substr(0, hash)));
  if (path.empty()) return refuse(fmt::format("Error: line {}: header path is empty", line_number));
  if (path.find('#') != std::string_view::npos) {
    return refuse(fmt::format("Error: line {}: header path may not contain '#'", line_number));
  }
  // Taken without trimming, so a space between "#" and the tag makes it too long and is refused.
  const std::string_view tag = inner.substr(hash + 1);
  bool hex = tag.size() == 4;
  for (char c : tag) {
    hex = hex && (is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
  }
  if (!hex) {
    return refuse(
        fmt::format("Error: line {}: snapshot tag must contain exactly four hexadecimal characters",
                    line_number));
  }
  // Stored in upper case, so that tags written in either case compare equal.
  std::string upper(tag);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return HashlineHeader{std::string(path), std::move(upper)};
}

std::optional<HashlineHeader> parse_hashline_header_line(std::string_view line) {
  // The error is dropped together with its message, so the line number 0 does not show anywhere.
  auto header = parse_hashline_header(text::trim(line), 0);
  if (!header || !*header) return std::nullopt;
  return std::move(**header);
}

std::vector<std::string> edited_paths_of_tool_call(std::string_view tool_name,
                                                   const ToolCallTextArgs& args) {
  std::vector<std::string> paths;
  if (tool_name != "Write" && tool_name != "Edit") return paths;
  // A "path" argument settles the answer and the input is not looked at.
  if (auto it = args.find("path"); it != args.end()) {
    paths.push_back(it->second);
    return paths;
  }
  if (tool_name != "Edit") return paths;
  const auto input = args.find("input");
  if (input == args.end()) return paths;
  std::string_view rest = input->second;
  // Each line is judged by itself, without the parser's state, so paths are found even in input
  // that does not parse as a whole. A path with two headers is listed twice.
  for (;;) {
    const size_t nl = rest.find('\n');
    if (auto header = parse_hashline_header_line(rest.substr(0, nl))) {
      paths.push_back(std::move(header->path));
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return paths;
}

}  // namespace vesk::tools
