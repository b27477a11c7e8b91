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
constexpr size_t kContext = 3;

// Myers' O(ND) diff in linear space: the middle snake of each sub-problem splits it
// in two, after common prefixes and suffixes have been matched off. Lines are
// compared as small integer ids, so the inner loops never touch the texts.
class LineMatcher {
 public:
  LineMatcher(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b)
      : a_(a), b_(b), deleted_(a.size(), false), inserted_(b.size(), false) {}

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
    if (a0 == a1 || b0 == b1) {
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
};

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
    if (line.ends_with('\n')) line.remove_suffix(1);
    out.append(colour).append(sign).append(reset);
    out.append(colour).append(line).append(reset);
    out.push_back('\n');
  }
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
  LineMatcher matcher(a, b);
  matcher.run();
  return runs_from_marks(matcher.deleted(), matcher.inserted());
}

DiffSummary unified_diff(std::string_view path, std::string_view old_text,
                         std::string_view new_text) {
  DiffSummary summary;
  if (old_text == new_text) return summary;
  const auto old_lines = split_diff_lines(old_text);
  const auto new_lines = split_diff_lines(new_text);
  std::vector<DiffRun> runs = diff_lines(old_lines, new_lines);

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
    fmt::format_to(std::back_inserter(out), "@@ -{},{} +{},{} @@\n", group.front().old_start + 1,
                   old_len == 0 ? 1 : old_len, group.front().new_start + 1,
                   new_len == 0 ? 1 : new_len);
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
  const auto runs = diff_lines(split_diff_lines(old_text), split_diff_lines(new_text));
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

}  // namespace vesk::tools
