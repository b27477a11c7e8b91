/*
 * Rewrites a file's text by one section's line operations, and can also tell whether a text
 * already shows their result. Application runs in three passes: resolve every range against the
 * original lines and mark them in `targeted`, sum the section's effect on delimiters, then run the
 * operations in input order. That last pass changes no line; it collects new rows in a map keyed
 * by the number of original lines standing before them. Replacement bodies first go through
 * heuristics for lost indentation, restated neighbours and dropped closers, which may alter the
 * body or un-mark lines. A final sweep merges the unmarked lines with the collected rows.
 */
#include "core/tools/hashline_apply.h"

#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>

#include "core/tools/hashline_locate.h"
#include "core/tools/snapshot_text.h"

namespace vesk::tools {
namespace {

using Rows = std::vector<std::string>;

DelimiterBalance operator+(DelimiterBalance a, const DelimiterBalance& b) {
  a.parens += b.parens;
  a.brackets += b.brackets;
  a.braces += b.braces;
  return a;
}

DelimiterBalance operator-(DelimiterBalance a, const DelimiterBalance& b) {
  a.parens -= b.parens;
  a.brackets -= b.brackets;
  a.braces -= b.braces;
  return a;
}

bool is_zero(const DelimiterBalance& b) { return b == DelimiterBalance{}; }

DelimiterBalance balance_of(std::span<const std::string> rows) { return delimiter_balance(rows); }

// Lines first..last (counted from 1) of `lines`.
std::span<const std::string> line_span(const Rows& lines, uint64_t first, uint64_t last) {
  // An empty span for an inverted pair; otherwise `first` must be at least 1 and `last` at most
  // the line count, since neither is checked here.
  if (last < first) return {};
  return std::span<const std::string>(lines).subspan(first - 1, last - first + 1);
}

// All leading white-space characters.
std::string_view leading_space(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' ||
                          s[i] == '\v' || s[i] == '\f')) {
    ++i;
  }
  return s.substr(0, i);
}

std::string_view strip_leading_space(std::string_view s) {
  return s.substr(leading_space(s).size());
}

std::string_view trim_right(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n' || s.back() == '\v' || s.back() == '\f')) {
    s.remove_suffix(1);
  }
  return s;
}

bool is_blank(std::string_view s) { return strip_leading_space(s).empty(); }

// What the repair steps share during one application. The members are references to the caller's
// locals, so erasing from `targeted` here makes the caller's final sweep keep that line.
struct ReplaceContext {
  const Rows& lines;
  std::set<uint64_t>& targeted;
  const std::optional<DelimiterBalance>& section_balance;
  std::vector<std::string>& notes;
};

// Re-indents a body typed without its block's indentation when its structural rows
// show one consistent missing prefix.
void auto_indent(uint64_t start, uint64_t end, Rows& body, ReplaceContext& rc) {
  const uint64_t range_len = end - start + 1;
  // Rows are paired with range lines by position, so the two counts must be equal. The line above
  // the range is read as well, which requires `start` to be at least 2.
  if (start < 2 || body.size() != range_len || body.empty()) return;
  const std::string& above = rc.lines[start - 2];
  const std::string_view above_trimmed = trim_right(above);
  if (above_trimmed.empty() || above_trimmed.back() != '{') return;
  const size_t above_indent = leading_indent(above).size();
  // The range must open deeper than the `{` line above it while the body does not. Otherwise the
  // body already carries indentation of its own and is left as typed.
  if (leading_space(rc.lines[start - 1]).size() <= above_indent) return;
  if (leading_space(body[0]).size() > above_indent) return;

  std::optional<std::string> surplus;
  uint64_t pairs = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    const std::string& line = rc.lines[start - 1 + i];
    // Only rows whose text equals the old line apart from leading space are evidence of the
    // missing prefix; changed rows say nothing about it.
    if (is_blank(line) || strip_leading_space(line) != strip_leading_space(body[i])) continue;
    const std::string_view line_indent = leading_indent(line);
    const std::string_view body_indent = leading_indent(body[i]);
    // The row's indent must be the tail of the line's indent, so that the rest is a prefix that
    // can be put in front. With 8 spaces in the file and 4 in the body, the surplus is 4 spaces. A
    // pair that does not fit, or that yields another surplus, cancels the whole repair.
    if (!line_indent.ends_with(body_indent)) return;
    const std::string here(line_indent.substr(0, line_indent.size() - body_indent.size()));
    if (surplus && *surplus != here) return;
    surplus = here;
    ++pairs;
  }
  // At least two pairs are needed, and they must make up more than half of the body: a body of 3
  // rows needs 2 pairs, one of 4 rows needs 3.
  if (!surplus || surplus->empty() || pairs < 2 || body.size() >= 2 * pairs) return;
  for (std::string& row : body) {
    // Blank rows stay as they are, so the repair adds no trailing white space.
    if (!is_blank(row)) row = *surplus + row;
  }
  rc.notes.emplace_back(
      "Auto-indented a replacement body to match unchanged structural rows in its source range.");
}

enum class Side { kLeading, kTrailing };

// The outcome of the replacement procedure's repair steps.
enum class Repair { kDone, kKeptClosers };

// Drops an echo one line short of the range, or refuses it when the body could not be
// the full content of the widened range. kKeptClosers: the rule does not apply.
Result<Repair> one_line_short(uint64_t start, uint64_t end, Side side, size_t k, Rows& body,
                              ReplaceContext& rc) {
  const uint64_t range_len = end - start + 1;
  const bool leading = side == Side::kLeading;
  const auto echo = leading ? std::span<const std::string>(body).first(k)
                            : std::span<const std::string>(body).last(k);
  // Dropping the echo must leave the delimiter balance unchanged and at least one row in the body.
  // When a condition fails, the body is untouched and the caller goes on to the closer check.
  if (range_len < 2 || !is_zero(balance_of(echo)) || k >= body.size()) {
    return Repair::kKeptClosers;
  }
  // Without its echo the body must still have at least as many rows as the range. For range 10..12
  // and an echo of 1 row, 4 body rows pass, while 3 are refused because only 2 would remain for 3
  // lines.
  if (body.size() < k + range_len) {
    return failf(
        "`PUT {}.={}:` rejected: the body {} the {} line(s) just {} the range, but is too short "
        "to be the full final content of the widened range — applying it as-is or auto-repairing "
        "would delete range line(s) the body never restates. Re-issue with the range covering "
        "exactly the lines that change and the body as their complete final content: drop the "
        "restated keeper from the body, or widen the range to consume it.",
        start, end, leading ? "opens by restating" : "ends by restating", k,
        leading ? "above" : "below");
  }
  // The rows are removed in place, so spans taken over `body` before this point, `echo` included,
  // must not be used afterwards.
  if (leading) {
    body.erase(body.begin(), body.begin() + static_cast<ptrdiff_t>(k));
  } else {
    body.resize(body.size() - k);
  }
  rc.notes.push_back(fmt::format(
      "Auto-repaired a replacement boundary echo at line {}: dropped {} {} payload line(s) "
      "identical to the surviving line(s) just {} the range. The range was one line short of "
      "the content you retyped — issue the payload as the final content for the selected range "
      "only, and widen the range to consume any keeper you restate.",
      start, k, leading ? "leading" : "trailing", leading ? "above" : "below"));
  return Repair::kDone;
}

// True when the imbalance of one delimiter kind does not grow in magnitude, whatever its sign.
bool within(int64_t after, int64_t before) { return std::llabs(after) <= std::llabs(before); }

// Keeps structural closing lines at the end of the range that the body dropped without
// restating, when that restores the balance.
Status keep_closers(uint64_t start, uint64_t end, const Rows& body, DelimiterBalance d,
                    ReplaceContext& rc) {
  // `d` shrinks as closers are kept; the original imbalance is still needed for the comparison
  // with the whole section.
  const DelimiterBalance original = d;
  std::vector<uint64_t> kept;
  // Walks upward from the end of the range, stopping at the first line that is not a structural
  // closer or once the balance is restored. If a deleted `}` counts -1 and the body has none, `d`
  // starts at +1 and keeping that line brings it to 0.
  for (uint64_t line = end; line >= start && !is_zero(d); --line) {
    const std::string& text = rc.lines[line - 1];
    if (!is_structural_closer(text)) break;
    const DelimiterBalance c = balance_of(line_span(rc.lines, line, line));
    const DelimiterBalance next = d + c;
    // A closer is kept only if it worsens no delimiter kind. One that would is passed over, and
    // the walk continues above it.
    if (within(next.parens, d.parens) && within(next.brackets, d.brackets) &&
        within(next.braces, d.braces)) {
      kept.push_back(line);
      d = next;
    }
    if (line == start) break;
  }
  // Nothing is changed unless the kept lines restore the balance completely and the section's
  // total is known. It is unknown when the section contains a paste.
  if (kept.empty() || !is_zero(d) || !rc.section_balance) return {};
  const DelimiterBalance& s = *rc.section_balance;
  // The section as a whole must lean the same way at least as far as this replacement does. If
  // this range leaves +1 brace and another operation contributes -1, the section sums to 0, so the
  // deletion is deliberate and the closer must go.
  const auto covers = [](int64_t want, int64_t have) {
    return want == 0 ||
           ((want > 0) == (have > 0) && have != 0 && std::llabs(have) >= std::llabs(want));
  };
  if (!covers(original.parens, s.parens) || !covers(original.brackets, s.brackets) ||
      !covers(original.braces, s.braces)) {
    return {};
  }
  // `kept` was filled from the bottom up, so its front is the lowest kept line. The body lands
  // above the kept closers, which is clear only if some row is indented deeper than that line; an
  // empty body therefore ends in the refusal as well.
  const size_t closer_indent = leading_indent(rc.lines[kept.front() - 1]).size();
  bool deeper = false;
  for (const std::string& row : body) {
    if (!is_blank(row) && leading_indent(row).size() > closer_indent) deeper = true;
  }
  if (!deeper) {
    return failf(
        "`PUT {}.={}:` rejected: replacing a structural closer with content at the closer's own "
        "indentation is unsafe because whether it belongs before or after the closer is "
        "ambiguous",
        start, end);
  }
  // Un-marking is what keeps these lines: the sweep writes them after the body, which is keyed to
  // the line before the range.
  for (uint64_t line : kept) rc.targeted.erase(line);
  rc.notes.push_back(fmt::format(
      "Auto-repaired a delimiter-balance mismatch in the replacement at line {}: kept {} "
      "structural closing line(s) the range deleted without restating. Issue the payload as the "
      "final desired content only — never restate or omit a closing bracket bordering the range.",
      start, kept.size()));
  return {};
}

// Drops `k` echo rows whose balance is exactly the body's surplus.
Rows drop_duplicated(uint64_t start, Side side, size_t k, Rows body, ReplaceContext& rc) {
  const bool leading = side == Side::kLeading;
  rc.notes.push_back(fmt::format(
      "Auto-repaired a delimiter-balance mismatch in the replacement at line {}: dropped {} "
      "duplicated {} payload line(s) already present {} the range. Issue the payload as the "
      "final desired content only — never restate or omit a closing bracket bordering the range.",
      start, k, leading ? "leading" : "trailing", leading ? "above" : "below"));
  if (leading) return Rows(body.begin() + static_cast<ptrdiff_t>(k), body.end());
  body.resize(body.size() - k);
  return body;
}

// The rows that replace lines start..end, after the automatic repairs.
Result<Rows> replacement_rows(uint64_t start, uint64_t end, Rows body, ReplaceContext& rc) {
  const uint64_t n = rc.lines.size();
  auto_indent(start, end, body, rc);
  const size_t b = body.size();
  const auto range = line_span(rc.lines, start, end);

  size_t lead = 0;
  for (size_t k = std::min<uint64_t>(start - 1, b); k >= 1; --k) {
    bool eq = true;
    for (size_t i = 0; i < k && eq; ++i) eq = body[i] == rc.lines[start - 1 - k + i];
    if (eq) {
      lead = k;
      break;
    }
  }
  size_t trail = 0;
  for (size_t k = std::min<uint64_t>(n - end, b); k >= 1; --k) {
    bool eq = true;
    for (size_t i = 0; i < k && eq; ++i) eq = body[b - k + i] == rc.lines[end + i];
    if (eq) {
      trail = k;
      break;
    }
  }
  const std::span<const std::string> all(body);
  const DelimiterBalance body_balance = balance_of(all);
  const DelimiterBalance range_balance = balance_of(range);

  // Echoes on both sides are dropped together only if a row remains between them, and if they are
  // balanced in themselves or account for the body's whole difference from the range.
  if (lead > 0 && trail > 0 && lead + trail < b) {
    const DelimiterBalance e = balance_of(all.first(lead)) + balance_of(all.last(trail));
    if (is_zero(e) || body_balance == range_balance + e) {
      rc.notes.push_back(fmt::format(
          "Auto-repaired a replacement boundary echo at line {}: dropped {} leading and {} "
          "trailing payload line(s) already present outside the range. Issue the payload as the "
          "final desired content for the selected range only — never restate unchanged lines "
          "bordering the range.",
          start, lead, trail));
      return Rows(body.begin() + static_cast<ptrdiff_t>(lead),
                  body.end() - static_cast<ptrdiff_t>(trail));
    }
  }

  // Positive or negative per delimiter kind: what the body adds compared with the lines it
  // replaces. This is measured before any echo is dropped.
  const DelimiterBalance d = body_balance - range_balance;
  std::optional<std::pair<Side, size_t>> short_side;
  // A balanced body with an echo on one side only may be a range chosen too short. With echoes on
  // both sides that were not dropped above, no side is singled out and the body stays as written.
  if (is_zero(d)) {
    if ((lead > 0) != (trail > 0)) {
      short_side = lead > 0 ? std::pair{Side::kLeading, lead} : std::pair{Side::kTrailing, trail};
    }
  } else if (trail > 0 && balance_of(all.last(trail)) == d) {
    return drop_duplicated(start, Side::kTrailing, trail, std::move(body), rc);
  } else if (trail > 0 && lead == 0) {
    short_side = std::pair{Side::kTrailing, trail};
  } else if (lead > 0 && balance_of(all.first(lead)) == d) {
    return drop_duplicated(start, Side::kLeading, lead, std::move(body), rc);
  } else if (lead > 0 && trail == 0) {
    short_side = std::pair{Side::kLeading, lead};
  }
  if (short_side) {
    auto repaired = one_line_short(start, end, short_side->first, short_side->second, body, rc);
    if (!repaired) return fail(std::move(repaired.error()));
    // Once an echo has been dropped, the closer check is skipped, because `d` no longer describes
    // a decision still open for this body.
    if (*repaired == Repair::kDone) return body;
  }
  if (auto st = keep_closers(start, end, body, d, rc); !st) return fail(std::move(st.error()));
  return body;
}

// Both ends are inclusive and count from 1.
struct ResolvedRange {
  uint64_t start = 0;
  uint64_t end = 0;
};

// Turns numbers or quoted texts into line numbers. It checks neither the order of the ends nor the
// file's bounds; callers must do so before they use the result as indices.
Result<ResolvedRange> resolve_range(const Rows& lines, const LineRange& range,
                                    std::string_view path) {
  auto start = resolve_anchor(lines, range.start, path);
  if (!start) return fail(std::move(start.error()));
  auto end = resolve_anchor(lines, range.end, path);
  if (!end) return fail(std::move(end.error()));
  return ResolvedRange{*start, *end};
}

// The range an operation targets, pointing into `op` itself. Null for operations without one,
// which includes a paste into a gap.
const LineRange* range_of(const HashlineOperation& op) {
  if (const auto* r = std::get_if<HashlineOperation::Replace>(&op.op)) return &r->range;
  if (const auto* c = std::get_if<HashlineOperation::Cut>(&op.op)) return &c->range;
  if (const auto* p = std::get_if<HashlineOperation::Paste>(&op.op)) {
    return std::get_if<LineRange>(&p->target);
  }
  return nullptr;
}

// The rows a paste puts in, as they stand in `registers`.
Result<const Rows*> paste_content(const HashlineOperation::Paste& paste,
                                  HashlineRegisters& registers) {
  // Named registers are looked up independently of the count of unlabeled cuts, and pasting one
  // does not reset that count.
  if (paste.register_name) {
    const auto it = registers.named.find(*paste.register_name);
    if (it == registers.named.end()) {
      return failf("Error: unknown Hashline register @{}", *paste.register_name);
    }
    return &it->second;
  }
  // The count covers unlabeled cuts since the last anonymous paste. CUT, PUT, CUT, PUT works
  // because it goes 1, 0, 1, 0; CUT, CUT, PUT is refused at 2.
  if (registers.unlabeled_cuts >= 2) {
    return fail(
        "Error: anonymous PUT is ambiguous after multiple CUT operations; name the register");
  }
  if (registers.anonymous.empty()) {
    return fail("Error: anonymous PUT requires a prior unlabeled CUT in this Edit call");
  }
  // Only the count is reset. The rows stay in the register, so a further anonymous paste gets them
  // again. The returned pointer refers to the register and must be used before a later cut
  // overwrites it.
  registers.unlabeled_cuts = 0;
  return &registers.anonymous;
}

}  // namespace

// Line numbers in all operations refer to `content` as given, not to the result of earlier
// operations. `registers` belongs to the caller and is updated while the operations run, so cuts
// made before a failing operation remain in it.
Result<AppliedSection> apply_hashline_operations(std::string_view path, std::string_view content,
                                                 const std::vector<HashlineOperation>& operations,
                                                 HashlineRegisters& registers,
                                                 uint64_t max_bytes) {
  const Rows lines = split_normalized_lines(content);
  const uint64_t n = lines.size();

  // Pass 1: every range resolved and targeted once, before anything is applied.
  std::vector<std::optional<ResolvedRange>> ranges(operations.size());
  // Complete before any operation is applied, so gap landings also take account of ranges that
  // appear later in the input.
  std::set<uint64_t> targeted;
  for (size_t i = 0; i < operations.size(); ++i) {
    const LineRange* range = range_of(operations[i]);
    if (!range) continue;
    auto r = resolve_range(lines, *range, path);
    if (!r) return fail(std::move(r.error()));
    if (r->start > r->end) {
      return failf("Error: anchor range start line {} is after end line {}", r->start, r->end);
    }
    // Must come before the marking loop and the passes below, which index `lines` with these
    // numbers unchecked.
    if (r->start < 1 || r->end > n) {
      return failf("Error: range {}.={} is outside {} ({} lines)", r->start, r->end, path, n);
    }
    for (uint64_t line = r->start; line <= r->end; ++line) {
      if (!targeted.insert(line).second) {
        return failf("Error: anchor line {} is already targeted by another hunk", line);
      }
    }
    ranges[i] = *r;
  }

  // Pass 2: what the whole section does to the delimiter balance, when it can be known.
  std::optional<DelimiterBalance> section_balance = DelimiterBalance{};
  for (size_t i = 0; i < operations.size() && section_balance; ++i) {
    const auto& op = operations[i].op;
    if (const auto* r = std::get_if<HashlineOperation::Replace>(&op)) {
      *section_balance = *section_balance + balance_of(r->body) -
                         balance_of(line_span(lines, ranges[i]->start, ranges[i]->end));
    } else if (std::holds_alternative<HashlineOperation::Cut>(op)) {
      *section_balance =
          *section_balance - balance_of(line_span(lines, ranges[i]->start, ranges[i]->end));
    } else if (const auto* ins = std::get_if<HashlineOperation::Insert>(&op)) {
      *section_balance = *section_balance + balance_of(ins->body);
    } else if (std::holds_alternative<HashlineOperation::Paste>(op)) {
      // A paste's rows depend on the registers at the time it runs, so the total cannot be known
      // here. Leaving it empty ends the loop and disables the closer repair for the section.
      section_balance.reset();
    }
  }

  // Pass 3: application.
  AppliedSection out;
  std::map<uint64_t, std::vector<Rows>> insertions;
  uint64_t pasted = 0;  // bytes of the pasted rows kept, one line break each included
  ReplaceContext rc{lines, targeted, section_balance, out.notes};
  for (size_t i = 0; i < operations.size(); ++i) {
    const auto& op = operations[i].op;
    if (const auto* r = std::get_if<HashlineOperation::Replace>(&op)) {
      auto rows = replacement_rows(ranges[i]->start, ranges[i]->end, r->body, rc);
      if (!rows) return fail(std::move(rows.error()));
      // The old lines are already marked for removal, so an empty body needs no entry.
      if (!rows->empty()) insertions[ranges[i]->start - 1].push_back(std::move(*rows));
    } else if (const auto* c = std::get_if<HashlineOperation::Cut>(&op)) {
      // The copy comes from the original lines, never from rows inserted by this section.
      const auto cut = line_span(lines, ranges[i]->start, ranges[i]->end);
      Rows copied(cut.begin(), cut.end());
      if (c->register_name) {
        registers.named[*c->register_name] = std::move(copied);
      } else {
        registers.anonymous = std::move(copied);
        ++registers.unlabeled_cuts;
      }
    } else if (const auto* ins = std::get_if<HashlineOperation::Insert>(&op)) {
      auto landing = resolve_gap(ins->gap, ins->body, lines, targeted, path);
      if (!landing) return fail(std::move(landing.error()));
      if (landing->shifted_from) {
        out.notes.push_back(
            fmt::format("shifted PUT > landing from line {} to structural closer line {}",
                        *landing->shifted_from, landing->index));
      }
      insertions[landing->index].push_back(ins->body);
    } else if (const auto* paste = std::get_if<HashlineOperation::Paste>(&op)) {
      uint64_t key = 0;
      std::optional<GapPosition> gap;
      if (ranges[i]) {
        auto again = resolve_range(lines, std::get<LineRange>(paste->target), path);
        if (!again) return fail(std::move(again.error()));
        // The pasted rows take the place of the range: they go before its first line, and its own
        // lines are already marked.
        key = again->start - 1;
      } else {
        gap = std::get<GapPosition>(paste->target);
      }
      // The rows must be fetched before the gap is resolved, because the landing depends on them.
      auto found = paste_content(*paste, registers);
      if (!found) return fail(std::move(found.error()));
      const Rows& rows = **found;
      if (gap) {
        auto landing = resolve_gap(*gap, rows, lines, targeted, path);
        if (!landing) return fail(std::move(landing.error()));
        if (landing->shifted_from) {
          out.notes.push_back(fmt::format("shifted register PUT landing from line {} to {}",
                                          *landing->shifted_from, landing->index));
        }
        key = landing->index;
      }
      // Once the limit is passed, later operations still run for their errors and register
      // changes, but add no more pasted rows. Skipping empty content also keeps `pasted` above
      // zero, so the subtraction below cannot wrap.
      if (rows.empty() || out.oversized) continue;
      // Rows of 3 and 4 bytes count as 4 + 5 = 9, and less one that is the 8 bytes they take when
      // joined. The sum runs over all pastes of the section.
      for (const std::string& row : rows) pasted += row.size() + 1;
      // The text holds every pasted row and a line break between each two.
      out.oversized = pasted - 1 > max_bytes;
      if (!out.oversized) insertions[key].push_back(rows);
    }
  }
  if (out.oversized) return out;

  // One sweep over the lines and the insertion keys in ascending order.
  std::string text;
  // Tracks whether a row has been written. Testing `text` for emptiness would not do, since the
  // first row may itself be empty.
  bool first = true;
  const auto emit = [&](std::string_view row) {
    if (!first) text += '\n';
    text += row;
    first = false;
  };
  auto next = insertions.begin();
  for (uint64_t k = 0; k <= n; ++k) {
    if (next != insertions.end() && next->first == k) {
      for (const Rows& rows : next->second) {
        for (const std::string& row : rows) emit(row);
      }
      ++next;
    }
    if (k < n && !targeted.contains(k + 1)) emit(lines[k]);
  }
  // Any row, even a single empty one, is a line and keeps the file's final line break:
  // replacing a file's only line by an empty row leaves one empty line, not an empty
  // file. Only a result without rows is the empty text.
  if (!first && content.ends_with('\n')) text += '\n';
  out.text = std::move(text);
  return out;
}

// Compares each body with the lines where it would now stand, taking line numbers as written and
// not adjusting them for other operations in the list. Only inserts and replacements can be
// confirmed this way; one operation of another kind makes the answer false.
bool hashline_operations_present(std::string_view content,
                                 const std::vector<HashlineOperation>& operations) {
  const Rows lines = split_normalized_lines(content);
  const uint64_t n = lines.size();
  // The rows stand at lines first, first+1, ... (counted from 1).
  const auto stands_at = [&](uint64_t first, const Rows& rows) {
    // Testing `first` before subtracting keeps the unsigned arithmetic from wrapping.
    if (first < 1 || first - 1 + rows.size() > n) return false;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (lines[first - 1 + i] != rows[i]) return false;
    }
    return true;
  };
  for (const HashlineOperation& operation : operations) {
    if (const auto* ins = std::get_if<HashlineOperation::Insert>(&operation.op)) {
      const uint64_t b = ins->body.size();
      uint64_t first = 1;
      switch (ins->gap.kind) {
        case GapPosition::Kind::kHead:
          first = 1;
          break;
        case GapPosition::Kind::kTail:
          if (b > n) return false;
          first = n - b + 1;
          break;
        case GapPosition::Kind::kBefore:
          // Rows put before line N have become line N and the following ones; rows put after it
          // begin at N + 1.
          first = ins->gap.line;
          break;
        case GapPosition::Kind::kAfter:
          first = ins->gap.line + 1;
          break;
      }
      if (!stands_at(first, ins->body)) return false;
    } else if (const auto* r = std::get_if<HashlineOperation::Replace>(&operation.op)) {
      auto range = resolve_range(lines, r->range, "");
      // The range is resolved against the present content, where a quoted text may be gone. A
      // failure to resolve only means "not present", so its message is dropped.
      if (!range || range->start > range->end || range->end > n) return false;
      if (!stands_at(range->start, r->body)) return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace vesk::tools
