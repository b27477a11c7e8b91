// Line diffs of a file's text before and after an edit: the coloured unified diff
// and the change numbers that the edit tools report to the model, over our own
// Myers line diff.
//
// A line ends after LF, after CR LF, or after a CR not followed by LF, and keeps its
// terminator; a last piece without one is a line too. Two lines are equal when
// their bytes, terminator included, are equal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::tools {

// One run of the line diff. Ranges are 0-based, end exclusive. An equal run has
// ranges of one length; a delete run an empty new range (its start is where the
// lines went missing in the new text); an insert run an empty old range; a replace
// run two non-empty ranges.
struct DiffRun {
  enum class Kind { kEqual, kDelete, kInsert, kReplace };
  Kind kind = Kind::kEqual;
  size_t old_start = 0, old_end = 0;
  size_t new_start = 0, new_end = 0;
  bool operator==(const DiffRun&) const = default;
};

// The lines of `text` as views into it, terminators kept.
std::vector<std::string_view> split_diff_lines(std::string_view text);

// Myers' line diff without a time limit: runs that cover both line lists completely
// and in order, with a minimal number of deleted plus inserted lines. Where deletions
// and insertions meet they form one replace run; equal runs never touch each other.
std::vector<DiffRun> diff_lines(const std::vector<std::string_view>& old_lines,
                                const std::vector<std::string_view>& new_lines);

// The first and the last changed line of the new text, counted from 1; (1, 1) when
// nothing changed.
struct ChangedLines {
  uint64_t first = 1;
  uint64_t last = 1;
  bool operator==(const ChangedLines&) const = default;
};

// The result of unified_diff.
struct DiffSummary {
  std::string text;            // the coloured diff, empty when the texts are equal
  uint64_t lines_added = 0;    // "+" rows in `text`
  uint64_t lines_removed = 0;  // "-" rows in `text`
  ChangedLines changed;        // what first_changed_line gives, from the same line diff
};

// The unified diff of `old_text` against `new_text` with 3 lines of context, headed
// "--- a/{path}" and "+++ b/{path}" (leading "/" of `path` removed). Removed rows are
// red, added rows green; context rows are uncoloured. Hunk headers count lines as patch
// tools do (a side without lines is "N,0", N the line before it), and a last line
// without a line break is followed by "\ No newline at end of file". Equal texts give an
// empty text.
DiffSummary unified_diff(std::string_view path, std::string_view old_text,
                         std::string_view new_text);

// The first and the last changed line of `new_text`; one line diff, like unified_diff's.
ChangedLines first_changed_line(std::string_view old_text, std::string_view new_text);

}  // namespace vesk::tools
