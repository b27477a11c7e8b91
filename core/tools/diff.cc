#include "core/tools/diff.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <unordered_map>

namespace vesk::tools {
namespace {

constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kNoNewlineMarker = "\\ No newline at end of file\n";
constexpr size_t kContext = 3;

// Myers' O(ND) diff in linear space: the middle snake of each sub-problem splits it
// in two, after common prefixes and suffixes have been matched off. Lines are
// compared as small integer ids, so the inner loops never touch the texts.
class LineMatcher {
 public:
  // `ids` is one more than the largest id in `a` and `b`.
  LineMatcher(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, size_t ids)
      : a_(a), b_(b), deleted_(a.size(), false), inserted_(b.size(), false), stamps_(ids, 0) {}

  void run() {
    compare(0, static_cast<ptrdiff_t>(a_.size()), 0, static_cast<ptrdiff_t>(b_.size()));
  }

  // Lines of the old list that are not matched (deleted), and of the new list (inserted).
  const std::vector<bool>& deleted() const { return deleted_; }
  const std::vector<bool>& inserted() const { return inserted_; }

 private:
  void compare(ptrdiff_t a0, ptrdiff_t a1, ptrdiff_t b0, ptrdiff_t b1) {
    while (a0 < a1 && b0 < b1 && a_[a0] == b_[b0]) ++a0, ++b0;
    while (a0 < a1 && b0 < b1 && a_[a1 - 1] == b_[b1 - 1]) --a1, --b1;
    if (a0 == a1 || b0 == b1 || !share_a_line(a0, a1, b0, b1)) {
      // Nothing can be matched: the one shortest script deletes and inserts it all.
      for (ptrdiff_t i = a0; i < a1; ++i) deleted_[i] = true;
      for (ptrdiff_t j = b0; j < b1; ++j) inserted_[j] = true;
      return;
    }
    ptrdiff_t x = 0, y = 0;
    if (!bisect(a0, a1 - a0, b0, b1 - b0, x, y) || (x == 0 && y == 0) ||
        (x == a1 - a0 && y == b1 - b0)) {
      // Cannot happen for a middle snake; kept so that a split never loops.
      for (ptrdiff_t i = a0; i < a1; ++i) deleted_[i] = true;
      for (ptrdiff_t j = b0; j < b1; ++j) inserted_[j] = true;
      return;
    }
    compare(a0, a0 + x, b0, b0 + y);
    compare(a0 + x, a1, b0 + y, b1);
  }

  // Whether a[a0, a1) and b[b0, b1) have a line in common. Linear, where the search
  // for a middle snake of two texts without one would take the square of their length.
  bool share_a_line(ptrdiff_t a0, ptrdiff_t a1, ptrdiff_t b0, ptrdiff_t b1) {
    if (++stamp_ == 0) {  // wrapped: forget every earlier mark
      std::fill(stamps_.begin(), stamps_.end(), 0);
      stamp_ = 1;
    }
    for (ptrdiff_t i = a0; i < a1; ++i) stamps_[a_[i]] = stamp_;
    for (ptrdiff_t j = b0; j < b1; ++j) {
      if (stamps_[b_[j]] == stamp_) return true;
    }
    return false;
  }

  // Finds a point (x, y) on an optimal edit path through the middle of the problem
  // a[a0, a0+n) against b[b0, b0+m), both non-empty and with differing first and
  // last lines. Runs the forward and the reverse search until they overlap.
  bool bisect(ptrdiff_t a0, ptrdiff_t n, ptrdiff_t b0, ptrdiff_t m, ptrdiff_t& out_x,
              ptrdiff_t& out_y) {
    const ptrdiff_t max_d = (n + m + 1) / 2;
    const ptrdiff_t offset = max_d + 1;
    const ptrdiff_t length = 2 * max_d + 3;
    v1_.assign(static_cast<size_t>(length), -1);
    v2_.assign(static_cast<size_t>(length), -1);
    v1_[offset + 1] = 0;
    v2_[offset + 1] = 0;
    const ptrdiff_t delta = n - m;
    // With an odd delta the paths meet during a forward step, else a reverse one.
    const bool front = (delta % 2) != 0;
    ptrdiff_t k1start = 0, k1end = 0, k2start = 0, k2end = 0;
    const uint32_t* a = a_.data() + a0;
    const uint32_t* b = b_.data() + b0;
    for (ptrdiff_t d = 0; d < max_d + 1; ++d) {
      for (ptrdiff_t k1 = -d + k1start; k1 <= d - k1end; k1 += 2) {
        const ptrdiff_t i1 = offset + k1;
        ptrdiff_t x1 =
            (k1 == -d || (k1 != d && v1_[i1 - 1] < v1_[i1 + 1])) ? v1_[i1 + 1] : v1_[i1 - 1] + 1;
        ptrdiff_t y1 = x1 - k1;
        while (x1 < n && y1 < m && a[x1] == b[y1]) ++x1, ++y1;
        v1_[i1] = x1;
        if (x1 > n) {
          k1end += 2;  // ran off the right edge
        } else if (y1 > m) {
          k1start += 2;  // ran off the bottom edge
        } else if (front) {
          const ptrdiff_t i2 = offset + delta - k1;
          if (i2 >= 0 && i2 < length && v2_[i2] != -1 && x1 >= n - v2_[i2]) {
            out_x = x1;
            out_y = y1;
            return true;
          }
        }
      }
      for (ptrdiff_t k2 = -d + k2start; k2 <= d - k2end; k2 += 2) {
        const ptrdiff_t i2 = offset + k2;
        ptrdiff_t x2 =
            (k2 == -d || (k2 != d && v2_[i2 - 1] < v2_[i2 + 1])) ? v2_[i2 + 1] : v2_[i2 - 1] + 1;
        ptrdiff_t y2 = x2 - k2;
        while (x2 < n && y2 < m && a[n - x2 - 1] == b[m - y2 - 1]) ++x2, ++y2;
        v2_[i2] = x2;
        if (x2 > n) {
          k2end += 2;
        } else if (y2 > m) {
          k2start += 2;
        } else if (!front) {
          const ptrdiff_t i1 = offset + delta - k2;
          if (i1 >= 0 && i1 < length && v1_[i1] != -1) {
            const ptrdiff_t x1 = v1_[i1];
            const ptrdiff_t y1 = x1 - (delta - k2);
            if (x1 >= n - x2) {
              out_x = x1;
              out_y = y1;
              return true;
            }
          }
        }
      }
    }
    return false;
  }

  const std::vector<uint32_t>& a_;
  const std::vector<uint32_t>& b_;
  std::vector<bool> deleted_, inserted_;
  std::vector<ptrdiff_t> v1_, v2_;  // furthest reach per diagonal, reused by every bisect
  std::vector<uint32_t> stamps_;    // per line id: the share_a_line call that last saw it
  uint32_t stamp_ = 0;
};

// Whether the lines between the common start and end of two texts are so many that the
// search should first set aside the lines that only one text holds. Setting them aside
// keeps the script a shortest one but can pick another of several equally short ones,
// so an ordinary edit is searched over every line; only a changed region this large,
// whose search takes time quadratic in its length, is searched without them.
bool worth_dropping_unshared(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  constexpr size_t kSearchAllBelow = 4096;
  const size_t shorter = std::min(a.size(), b.size());
  size_t head = 0;
  while (head < shorter && a[head] == b[head]) ++head;
  size_t tail = 0;
  while (tail < shorter - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) ++tail;
  return a.size() + b.size() - 2 * (head + tail) > kSearchAllBelow;
}

std::vector<DiffRun> runs_from_marks(const std::vector<bool>& deleted,
                                     const std::vector<bool>& inserted) {
  std::vector<DiffRun> runs;
  const size_t n = deleted.size(), m = inserted.size();
  size_t i = 0, j = 0;
  while (i < n || j < m) {
    const size_t i0 = i, j0 = j;
    if (i < n && j < m && !deleted[i] && !inserted[j]) {
      while (i < n && j < m && !deleted[i] && !inserted[j]) ++i, ++j;
      runs.push_back({DiffRun::Kind::kEqual, i0, i, j0, j});
      continue;
    }
    while (i < n && deleted[i]) ++i;
    while (j < m && inserted[j]) ++j;
    if (i == i0 && j == j0) {
      // Unmatched counts disagree (never for a consistent matching): close the
      // diff with the rest as changed lines rather than loop.
      i = n;
      j = m;
    }
    const auto kind = i == i0   ? DiffRun::Kind::kInsert
                      : j == j0 ? DiffRun::Kind::kDelete
                                : DiffRun::Kind::kReplace;
    runs.push_back({kind, i0, i, j0, j});
  }
  return runs;
}

void append_rows(std::string& out, std::string_view sign, std::string_view colour,
                 const std::vector<std::string_view>& lines, size_t start, size_t end) {
  const std::string_view reset = colour.empty() ? std::string_view() : kReset;
  for (size_t i = start; i < end; ++i) {
    std::string_view line = lines[i];
    const bool terminated = line.ends_with('\n');
    if (terminated) line.remove_suffix(1);
    out.append(colour).append(sign).append(reset);
    out.append(colour).append(line).append(reset);
    out.push_back('\n');
    // A text that does not end with a line break says so after its last row, as patch
    // tools expect, so that applying the diff does not add one.
    if (!terminated && i + 1 == lines.size()) out.append(kNoNewlineMarker);
  }
}

// A hunk's range in one text: "start,count", where a range of no lines names the line
// before it (0 at the start of the text), as patch tools read it.
void append_range(std::string& out, size_t start, size_t count) {
  fmt::format_to(std::back_inserter(out), "{},{}", count == 0 ? start : start + 1, count);
}

// The first and the last changed line of the new text over the runs of a diff.
ChangedLines changed_lines_of(const std::vector<DiffRun>& runs) {
  bool any = false;
  ChangedLines out;
  for (const DiffRun& r : runs) {
    if (r.kind == DiffRun::Kind::kEqual) continue;
    const uint64_t first = r.new_start + 1;
    const uint64_t last = std::max<uint64_t>(r.new_start + 1, r.new_end);
    out.first = any ? std::min(out.first, first) : first;
    out.last = any ? std::max(out.last, last) : last;
    any = true;
  }
  return out;
}

}  // namespace

std::vector<std::string_view> split_diff_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      lines.push_back(text.substr(start, i + 1 - start));
      start = i + 1;
    } else if (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n')) {
      lines.push_back(text.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::vector<DiffRun> diff_lines(const std::vector<std::string_view>& old_lines,
                                const std::vector<std::string_view>& new_lines) {
  std::unordered_map<std::string_view, uint32_t> ids;
  ids.reserve(old_lines.size() + new_lines.size());
  auto to_ids = [&ids](const std::vector<std::string_view>& lines) {
    std::vector<uint32_t> out;
    out.reserve(lines.size());
    for (std::string_view line : lines) {
      out.push_back(ids.try_emplace(line, static_cast<uint32_t>(ids.size())).first->second);
    }
    return out;
  };
  const std::vector<uint32_t> a = to_ids(old_lines);
  const std::vector<uint32_t> b = to_ids(new_lines);
  if (!worth_dropping_unshared(a, b)) {
    LineMatcher matcher(a, b, ids.size());
    matcher.run();
    return runs_from_marks(matcher.deleted(), matcher.inserted());
  }
  // A line that the other text does not hold at all is deleted or inserted by every
  // script, so the search runs over the others alone: the script stays a shortest one,
  // and texts with few lines in common cost little whatever their length.
  std::vector<uint8_t> sides(ids.size(), 0);
  for (uint32_t id : a) sides[id] |= 1;
  for (uint32_t id : b) sides[id] |= 2;
  std::vector<uint32_t> shared_a, shared_b;
  std::vector<size_t> at_a, at_b;
  for (size_t i = 0; i < a.size(); ++i) {
    if (sides[a[i]] == 3) shared_a.push_back(a[i]), at_a.push_back(i);
  }
  for (size_t j = 0; j < b.size(); ++j) {
    if (sides[b[j]] == 3) shared_b.push_back(b[j]), at_b.push_back(j);
  }
  LineMatcher matcher(shared_a, shared_b, ids.size());
  matcher.run();
  std::vector<bool> deleted(a.size(), true), inserted(b.size(), true);
  for (size_t k = 0; k < at_a.size(); ++k) deleted[at_a[k]] = matcher.deleted()[k];
  for (size_t k = 0; k < at_b.size(); ++k) inserted[at_b[k]] = matcher.inserted()[k];
  return runs_from_marks(deleted, inserted);
}

DiffSummary unified_diff(std::string_view path, std::string_view old_text,
                         std::string_view new_text) {
  DiffSummary summary;
  if (old_text == new_text) return summary;
  const auto old_lines = split_diff_lines(old_text);
  const auto new_lines = split_diff_lines(new_text);
  std::vector<DiffRun> runs = diff_lines(old_lines, new_lines);
  summary.changed = changed_lines_of(runs);

  const auto is_long_equal = [](const DiffRun& r, size_t limit) {
    return r.kind == DiffRun::Kind::kEqual && r.old_end - r.old_start > limit;
  };
  if (!runs.empty() && is_long_equal(runs.front(), kContext)) {
    DiffRun& r = runs.front();
    const size_t skip = r.old_end - r.old_start - kContext;
    r.old_start += skip;
    r.new_start += skip;
  }
  if (!runs.empty() && is_long_equal(runs.back(), kContext)) {
    DiffRun& r = runs.back();
    r.old_end = r.old_start + kContext;
    r.new_end = r.new_start + kContext;
  }

  std::vector<std::vector<DiffRun>> groups;
  std::vector<DiffRun> current;
  for (const DiffRun& r : runs) {
    if (is_long_equal(r, 2 * kContext)) {
      current.push_back(
          {r.kind, r.old_start, r.old_start + kContext, r.new_start, r.new_start + kContext});
      groups.push_back(std::move(current));
      current.clear();
      current.push_back({r.kind, r.old_end - kContext, r.old_end, r.new_end - kContext, r.new_end});
    } else {
      current.push_back(r);
    }
  }
  if (!current.empty() && !(current.size() == 1 && current.front().kind == DiffRun::Kind::kEqual)) {
    groups.push_back(std::move(current));
  }

  const auto strip_slashes = [](std::string_view p) {
    while (p.starts_with('/')) p.remove_prefix(1);
    return p;
  };
  std::string& out = summary.text;
  out = fmt::format("--- a/{}\n+++ b/{}\n", strip_slashes(path), strip_slashes(path));
  for (const auto& group : groups) {
    size_t old_len = 0, new_len = 0;
    for (const DiffRun& r : group) {
      old_len += r.old_end - r.old_start;
      new_len += r.new_end - r.new_start;
    }
    out.append("@@ -");
    append_range(out, group.front().old_start, old_len);
    out.append(" +");
    append_range(out, group.front().new_start, new_len);
    out.append(" @@\n");
    for (const DiffRun& r : group) {
      switch (r.kind) {
        case DiffRun::Kind::kEqual:
          append_rows(out, " ", "", old_lines, r.old_start, r.old_end);
          break;
        case DiffRun::Kind::kDelete:
        case DiffRun::Kind::kInsert:
        case DiffRun::Kind::kReplace:
          append_rows(out, "-", kRed, old_lines, r.old_start, r.old_end);
          append_rows(out, "+", kGreen, new_lines, r.new_start, r.new_end);
          summary.lines_removed += r.old_end - r.old_start;
          summary.lines_added += r.new_end - r.new_start;
          break;
      }
    }
  }
  return summary;
}

ChangedLines first_changed_line(std::string_view old_text, std::string_view new_text) {
  return changed_lines_of(diff_lines(split_diff_lines(old_text), split_diff_lines(new_text)));
}

}  // namespace vesk::tools
