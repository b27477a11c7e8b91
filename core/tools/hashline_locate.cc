/*
 * Turns the line numbers, anchor texts and gaps of an edit into positions in a file held as a span
 * of lines. Numbers count from 1, so line n is element n - 1, while a gap's landing counts the
 * lines that stay above the new text. The small line tests feed each other: a row that is neither
 * blank nor a lone closer is content, and gap resolution measures a body's indentation on content
 * rows alone. Lookups that fail return an error naming the path, and nothing here changes the
 * lines or keeps state between calls.
 */
#include "core/tools/hashline_locate.h"

#include <fmt/format.h>

#include "core/base/json_fields.h"
#include "core/base/text.h"

namespace vesk::tools {
namespace {

bool is_blank(std::string_view line) { return text::trim(line).empty(); }

}  // namespace

bool anchors_equal(std::string_view line, std::string_view anchor) {
  return text::trim(line) == text::trim(anchor);
}

Result<uint64_t> resolve_anchor(std::span<const std::string> lines, const LineBound& bound,
                                std::string_view path) {
  // A number is returned without a range check, so 99 comes back even for a four-line file; the
  // code that uses it has to compare it with the line count.
  if (const auto* number = std::get_if<uint64_t>(&bound)) return *number;
  const std::string& anchor = std::get<std::string>(bound);
  uint64_t found = 0;
  size_t matches = 0;
  // The scan goes on after the first match because the error for a repeated anchor reports how
  // many lines matched.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (anchors_equal(lines[i], anchor)) {
      if (matches++ == 0) found = i + 1;
    }
  }
  if (matches == 0) {
    return failf(
        "Error: anchor line not found in {}: {}; re-Read the file and copy the exact line text",
        path, json::debug_quote(anchor));
  }
  if (matches > 1) {
    return failf(
        "Error: anchor line is not unique in {} ({} matches): {}; use a longer line that appears "
        "exactly once",
        path, matches, json::debug_quote(anchor));
  }
  return found;
}

std::string_view leading_indent(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
  return line.substr(0, n);
}

bool is_structural_closer(std::string_view line) {
  std::string_view t = text::trim(line);
  // At most one mark is removed, so "});" passes while "};," keeps its semicolon and fails.
  if (t.ends_with(';') || t.ends_with(',')) t.remove_suffix(1);
  // A lone ";" is empty by now, and the search below would find no foreign character in it and
  // accept it.
  if (t.empty()) return false;
  return t.find_first_not_of(")]}") == std::string_view::npos;
}

bool is_content_row(std::string_view line) {
  return !is_blank(line) && !is_structural_closer(line);
}

// One pass whose comment and backtick states outlive the line, so a block opened on one line hides
// delimiters on the next. Only net counts are kept: ")(" gives 0 for parens, and a surplus of
// closers gives a negative number.
DelimiterBalance delimiter_balance(std::span<const std::string> lines) {
  DelimiterBalance b;
  bool in_block_comment = false, in_backtick = false;
  for (const std::string& line : lines) {
    const size_t n = line.size();
    size_t i = 0;
    while (i < n) {
      if (in_block_comment) {
        const size_t end = line.find("*/", i);
        if (end == std::string::npos) break;
        in_block_comment = false;
        i = end + 2;
        continue;
      }
      const char c = line[i];
      if (in_backtick) {
        // Skipping two characters keeps an escaped backtick from ending the literal; a backslash
        // at the end of a line moves i past n, which just ends the line.
        if (c == '\\') {
          i += 2;
        } else {
          if (c == '`') in_backtick = false;
          ++i;
        }
        continue;
      }
      if (c == '/' && i + 1 < n && line[i + 1] == '/') break;
      if (c == '/' && i + 1 < n && line[i + 1] == '*') {
        in_block_comment = true;
        i += 2;
        continue;
      }
      if (c == '"' || c == '\'') {
        // Ends at the same quote or, unclosed, at the end of the line.
        ++i;
        while (i < n && line[i] != c) i += line[i] == '\\' ? 2 : 1;
        ++i;
        continue;
      }
      if (c == '`') {
        in_backtick = true;
      } else if (c == '(') {
        ++b.parens;
      } else if (c == ')') {
        --b.parens;
      } else if (c == '[') {
        ++b.brackets;
      } else if (c == ']') {
        --b.brackets;
      } else if (c == '{') {
        ++b.braces;
      } else if (c == '}') {
        --b.braces;
      }
      ++i;
    }
  }
  return b;
}

// Head, tail and before-gaps are settled directly; only an insertion after a line can move. Each
// doubt about the move gives back the unshifted landing rather than an error. In an empty file
// head and tail both land at 0, while every numbered gap is refused.
Result<GapLanding> resolve_gap(const GapPosition& gap, std::span<const std::string> body,
                               std::span<const std::string> file_lines,
                               const std::set<uint64_t>& targeted, std::string_view path) {
  const uint64_t count = file_lines.size();
  const auto outside = [&](uint64_t n) {
    return failf("Error: anchor line {} is outside {} ({} lines)", n, path, count);
  };
  switch (gap.kind) {
    case GapPosition::Kind::kHead:
      return GapLanding{0, std::nullopt};
    case GapPosition::Kind::kTail:
      return GapLanding{count, std::nullopt};
    case GapPosition::Kind::kBefore:
      if (gap.line == 0 || gap.line - 1 >= count) return outside(gap.line);
      return GapLanding{gap.line - 1, std::nullopt};
    case GapPosition::Kind::kAfter:
      break;
  }
  const uint64_t n = gap.line;
  if (n == 0 || n > count) return outside(n);
  const GapLanding unshifted{n, std::nullopt};

  // The body's own indentation: the shortest indent of its content rows, which every
  // other content row's indent must extend.
  std::optional<std::string_view> base;
  for (const std::string& row : body) {
    if (!is_content_row(row)) continue;
    const std::string_view indent = leading_indent(row);
    if (!base || indent.size() < base->size()) base = indent;
  }
  if (!base) return unshifted;
  // Indents are compared as prefixes, not widths, since a tab and two spaces have no common order.
  // One row that departs from the base cancels the move.
  for (const std::string& row : body) {
    if (is_content_row(row) && !leading_indent(row).starts_with(*base)) return unshifted;
  }
  const std::string_view anchor_indent = leading_indent(file_lines[n - 1]);
  // Only an anchor line strictly deeper than the body sits in blocks the body may leave; at equal
  // depth the body already belongs right after it.
  if (!anchor_indent.starts_with(*base) || anchor_indent.size() <= base->size()) return unshifted;

  // Walk down past the closers of the blocks that line N sits in.
  uint64_t landing = n;
  for (uint64_t j = n + 1;; ++j) {
    while (j <= count && is_blank(file_lines[j - 1])) ++j;
    // A line that is no closer ends the walk but keeps the closers already passed.
    if (j > count || !is_structural_closer(file_lines[j - 1])) break;
    const std::string_view indent = leading_indent(file_lines[j - 1]);
    // This drops the whole move, including closers already accepted, instead of stopping halfway.
    if (!indent.starts_with(*base) || targeted.contains(j)) return unshifted;
    landing = j;
    if (indent.size() == base->size() || j == count) break;
  }
  if (landing == n) return unshifted;
  return GapLanding{landing, n};
}

std::string no_recoverable_filename_error(std::string_view path) {
  return fmt::format("Error: {} has no recoverable filename", path);
}

std::string missing_file_error(std::string_view path, std::string_view reason) {
  return fmt::format("Error: {} does not exist and {}", path, reason);
}

std::string tag_collision_error(std::string_view tag, std::string_view path) {
  return fmt::format("Error: tag #{} collides with unobserved content for {}; re-read the file",
                     tag, path);
}

std::string hashline_arguments_error(std::string_view reader_error) {
  // Doubled braces print as single ones in fmt, so only the last pair takes an argument.
  return fmt::format(
      "Error: Hashline Edit accepts only {{\"input\": \"[PATH#TAG]...\"}}; legacy path/patch and "
      "old_string/new_string inputs are unsupported: {}",
      reader_error);
}

}  // namespace vesk::tools
