/*
 * Finds an old text in file content, shifts a replacement to the indentation found there, and
 * words the reports for failed or ambiguous searches. The search looks for exact occurrences
 * first; only when there are none does it slide a window of as many lines as the old text over the
 * content, scoring line by line with a bounded edit distance. The old text's signatures are built
 * once as patterns, while a window's are made on demand from per-line data prepared up front. The
 * resulting outcome feeds the reports, which split the texts into lines again. Nothing is kept
 * between calls.
 */
#include "core/tools/replace_match.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/text.h"
#include "core/tools/text_stream.h"

namespace vesk::tools {
namespace {

// Used twice, and the uses depend on each other: score_window gives a window up only when it
// cannot reach this value (or a lower threshold), so a partial total is never taken for a near
// miss that earns the plain second pass.
constexpr double kSecondPassFloor = 0.8;
constexpr double kClearWinnerScore = 0.97;
constexpr double kClearWinnerMargin = 0.08;
// Compared with the characters of one window line times its band width, so it bounds the work of a
// single pair of lines, not of a window.
constexpr size_t kBandCellLimit = 8388608;
constexpr size_t kListedMax = 5;
constexpr size_t kContextLines = 5;

bool is_blank(std::string_view piece) { return text::trim(piece).empty(); }

// The result is a view into `piece`, and its size serves as the indentation width: a tab and a
// space count one each, so widths are only comparable between lines indented with the same
// character.
std::string_view indentation(std::string_view piece) {
  size_t i = 0;
  while (i < piece.size() && (piece[i] == ' ' || piece[i] == '\t')) ++i;
  return piece.substr(0, i);
}

// Edit distances count characters rather than bytes, hence the conversion. `out` is cleared, not
// replaced, so callers can reuse one buffer over many lines.
void to_code_points(std::string_view s, std::u32string& out) {
  out.clear();
  size_t i = 0;
  while (auto c = text::decode_char(s, i)) {
    out.push_back(c->code_point);
    i += c->length;
  }
}

// The normalised text of a piece, as the signatures compare it.
std::string normalized_piece_text(std::string_view piece) {
  const std::string_view s = text::trim(piece);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (auto c = text::decode_char(s, i)) {
    const char32_t cp = c->code_point;
    if (cp == ' ' || cp == '\t') {
      // Trimmed text: a run here always lies between two other characters.
      while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
      out.push_back(' ');
      continue;
    }
    // Typographic variants fold to one ASCII character, so an en dash in the file equals "-" in
    // the old text. Both sides of a comparison pass through here, and other characters are copied
    // byte for byte.
    switch (cp) {
      case U'\u0060': case U'\u00B4': case U'\u201A': case U'\u201B':
        out.push_back('\'');
        break;
      case U'\u00AB': case U'\u00BB': case U'\u201E': case U'\u201F':
        out.push_back('"');
        break;
      case U'\u2010': case U'\u2011': case U'\u2012': case U'\u2013': case U'\u2014':
      case U'\u2212':
        out.push_back('-');
        break;
      default:
        out.append(s.substr(i, c->length));
    }
    i += c->length;
  }
  return out;
}

std::string join_pieces(const std::vector<std::string>& pieces) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) out.push_back('\n');
    out += pieces[i];
  }
  return out;
}

// Line numbers of offsets asked for in ascending order, counting each line break once.
class LineCounter {
 public:
  explicit LineCounter(std::string_view content) : content_(content) {}
  uint64_t line_of(size_t offset) {
    line_ += static_cast<uint64_t>(
        std::count(content_.begin() + counted_, content_.begin() + offset, '\n'));
    counted_ = offset;
    return line_;
  }

 private:
  std::string_view content_;
  size_t counted_ = 0;
  uint64_t line_ = 1;
};

// Reused memory of the edit distances of one window phase.
struct DistanceScratch {
  std::vector<size_t> prev, cur;  // rows of the banded table
  std::vector<uint64_t> columns;  // the bit-parallel column state
};

// The Levenshtein distance of `a` and `b` when it is at most `allowed`, else
// allowed + 1, from the table of the textbook method restricted to the diagonal band of
// half-width `allowed`, stopping once a whole row of the band exceeds it.
size_t banded_distance(std::u32string_view a, std::u32string_view b, size_t allowed,
                       DistanceScratch& scratch) {
  const size_t p = a.size();
  const size_t q = b.size();
  const size_t over = allowed + 1;
  // The distance is at least the difference in length, so such a pair needs no table. The check
  // also guarantees that the final cell lies inside the band.
  if ((p > q ? p - q : q - p) > allowed) return over;
  // Two rows over the columns 0..q; cells outside the band hold `over`.
  std::vector<size_t>& prev = scratch.prev;
  std::vector<size_t>& cur = scratch.cur;
  prev.assign(q + 1, over);
  cur.assign(q + 1, over);
  // Row 0 of the table: reaching j characters from none takes j insertions. Cells past the budget
  // keep `over`.
  for (size_t j = 0; j <= std::min(q, allowed); ++j) prev[j] = j;
  for (size_t i = 1; i <= p; ++i) {
    const size_t lo = i > allowed ? i - allowed : 0;
    const size_t hi = std::min(q, i + allowed);
    // The rows are swapped and reused, so the cells just outside the band would hold values of an
    // older row. This one is read as the insertion neighbour; the one set after the loop is read
    // as the deletion neighbour in the next row.
    if (lo > 0) cur[lo - 1] = over;
    size_t row_min = over;
    for (size_t j = lo; j <= hi; ++j) {
      size_t v;
      if (j == 0) {
        v = i;
      } else {
        const size_t sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
        const size_t del = prev[j] + 1;
        const size_t ins = cur[j - 1] + 1;
        v = std::min({sub, del, ins});
      }
      cur[j] = std::min(v, over);
      row_min = std::min(row_min, cur[j]);
    }
    if (hi < q) cur[hi + 1] = over;
    // The least value of a row never falls in a later row, so the distance is already known to
    // exceed the budget.
    if (row_min > allowed) return over;
    std::swap(prev, cur);
  }
  // For "cat" and "cut" with a budget of 1, the least values of the three rows are 0, 1 and 1, and
  // the last cell holds 1. The swap has left the final row in `prev`.
  return std::min(prev[q], over);
}

// One line that many others are compared with. Up to kMaxBitParallelChars characters
// it keeps, for each distinct character, the bit masks of the positions where it
// occurs, 64 positions a word, for the bit-parallel edit distance (Myers' algorithm in
// Hyyrö's form): a comparison then costs one pass over the other line per 64
// characters of this one, where the band of the textbook table costs a cell per
// character and unit of the budget. Longer lines, and budgets narrower than the words,
// use the band; the masks stay small either way.
class LinePattern {
 public:
  static constexpr size_t kMaxBitParallelChars = 256;

  // A line of 70 characters takes two words per mask, and its character at index 65 sets bit 1 of
  // the second word. An empty or overlong line keeps blocks_ at 0.
  explicit LinePattern(std::u32string chars) : chars_(std::move(chars)) {
    if (chars_.size() > kMaxBitParallelChars) return;
    blocks_ = (chars_.size() + 63) / 64;
    // -1 marks a character without a row; the zeros from initialisation would point every ASCII
    // character at row 0.
    ascii_row_.fill(-1);
    for (size_t i = 0; i < chars_.size(); ++i) {
      const char32_t c = chars_[i];
      masks_for_new(c)[i / 64] |= uint64_t{1} << (i % 64);
    }
  }

  const std::u32string& chars() const { return chars_; }

  // The Levenshtein distance of `text` and this line when it is at most `allowed`,
  // else a larger number.
  size_t distance(std::u32string_view text, size_t allowed, DistanceScratch& scratch) const {
    const size_t m = chars_.size();
    const size_t n = text.size();
    // Must come before the block test, since an empty line has no blocks either. The result may be
    // far above `allowed`, so callers compare it with the budget instead of testing for allowed +
    // 1.
    if (m == 0) return n;
    // The band is chosen when it is narrower than four cells per word. A line of 256 characters
    // has four words, so budgets up to 7 (a band of 15 cells) use the table and 8 or more use the
    // masks.
    if (blocks_ == 0 || 2 * allowed + 1 < blocks_ * 4) {
      return banded_distance(text, chars_, allowed, scratch);
    }
    // Per block, the positive and the negative vertical differences of the column.
    scratch.columns.assign(2 * blocks_, 0);
    uint64_t* plus = scratch.columns.data();
    uint64_t* minus = scratch.columns.data() + blocks_;
    // Before any text character the column reads 0, 1, 2, ... m, so each vertical step is +1 and
    // the score starts at m.
    std::fill(plus, plus + blocks_, ~uint64_t{0});
    const uint64_t last = uint64_t{1} << ((m - 1) % 64);
    size_t score = m;  // the distance of the line and the text's first j characters
    for (size_t j = 0; j < n; ++j) {
      const uint64_t* eqs = masks_of(text[j]);
      int carry = 1;  // the first row grows by one per column
      for (size_t b = 0; b < blocks_; ++b) {
        uint64_t eq = eqs ? eqs[b] : 0;
        const uint64_t pv = plus[b];
        const uint64_t mv = minus[b];
        // Taken before the carry is merged into `eq`: a negative step from the block above affects
        // the horizontal differences, but must not enter the vertical ones.
        const uint64_t xv = eq | mv;
        if (carry < 0) eq |= 1;
        const uint64_t xh = (((eq & pv) + pv) ^ pv) | eq;
        uint64_t ph = mv | ~(xh | pv);
        uint64_t mh = pv & xh;
        // The last block may be partly filled, so its outgoing step is read at the line's final
        // character; full blocks hand on bit 63. With 70 characters the final bit is bit 5 of the
        // second word.
        const uint64_t high = b + 1 == blocks_ ? last : uint64_t{1} << 63;
        const int out = (ph & high) ? 1 : (mh & high) ? -1 : 0;
        ph <<= 1;
        mh <<= 1;
        if (carry < 0) {
          mh |= 1;
        } else if (carry > 0) {
          ph |= 1;
        }
        plus[b] = mh | ~(xv | ph);
        minus[b] = ph & xv;
        carry = out;
      }
      // After the last block the carry is the step along the bottom row, which moves the score to
      // the distance for one more text character.
      score = carry > 0 ? score + 1 : carry < 0 ? score - 1 : score;
      // Each remaining character lowers the distance by one at most.
      if (score > allowed + (n - j - 1)) return allowed + 1;
    }
    return score;
  }

 private:
  // Returns the character's row, adding a zeroed one at first sight. The pointer holds only until
  // the next add_row, which may move masks_, so the constructor uses it at once.
  uint64_t* masks_for_new(char32_t c) {
    if (c < 128) {
      if (ascii_row_[c] < 0) {
        ascii_row_[c] = static_cast<int32_t>(rows_);
        add_row();
      }
      return &masks_[static_cast<size_t>(ascii_row_[c]) * blocks_];
    }
    auto it = std::lower_bound(others_.begin(), others_.end(), c,
                               [](const auto& o, char32_t v) { return o.first < v; });
    if (it == others_.end() || it->first != c) {
      it = others_.insert(it, {c, rows_});
      add_row();
    }
    return &masks_[it->second * blocks_];
  }
  // Null means the character does not occur in this line; distance then treats its masks as zero,
  // as no position can match.
  const uint64_t* masks_of(char32_t c) const {
    if (c < 128) {
      return ascii_row_[c] < 0 ? nullptr : &masks_[static_cast<size_t>(ascii_row_[c]) * blocks_];
    }
    auto it = std::lower_bound(others_.begin(), others_.end(), c,
                               [](const auto& o, char32_t v) { return o.first < v; });
    return it == others_.end() || it->first != c ? nullptr : &masks_[it->second * blocks_];
  }
  void add_row() {
    masks_.resize(masks_.size() + blocks_, 0);
    ++rows_;
  }

  std::u32string chars_;
  size_t blocks_ = 0;  // 0: no masks, the band is used
  size_t rows_ = 0;
  std::array<int32_t, 128> ascii_row_{};
  std::vector<std::pair<char32_t, size_t>> others_;  // sorted by character
  std::vector<uint64_t> masks_;                      // rows_ rows of blocks_ words
};

// `chars` is only a conversion buffer: each pattern gets its own copy, so the patterns do not
// depend on it or on `lines` afterwards.
std::vector<LinePattern> patterns_of(std::span<const std::string> lines) {
  std::vector<LinePattern> out;
  out.reserve(lines.size());
  std::u32string chars;
  for (const std::string& line : lines) {
    to_code_points(line, chars);
    out.emplace_back(chars);
  }
  return out;
}

// fuzzy_window_score over a window whose line i has the characters `window_line(i)`,
// against the old text's signature lines. Lines are asked for in order and only until
// the score is decided, so a window need not be built whole.
template <typename WindowLine>
double score_window(size_t n, WindowLine&& window_line, std::span<const LinePattern> old,
                    double threshold, DistanceScratch& scratch) {
  // Stopping follows the lower of the two limits, while the edit budgets below follow `threshold`
  // itself. A window between them is therefore scored to its end.
  const double cap = std::min(threshold, kSecondPassFloor);
  double total = 0;
  const size_t count = std::min(n, old.size());
  for (size_t i = 0; i < count; ++i) {
    const double remaining = static_cast<double>(n - i - 1);
    double sim = 0;
    // The view may point into a buffer that the next call of window_line overwrites, so it is used
    // only within this round.
    const std::u32string_view a = window_line(i);
    const std::u32string_view b = old[i].chars();
    if (a == b) {
      sim = 1;
    } else {
      const size_t p = a.size();
      const size_t q = b.size();
      const size_t len = std::max(p, q);
      if (len == 0) {
        sim = 1;
      } else {
        // The least similarity this line must have if all later lines match perfectly. With a
        // threshold of 0.9 and 10 lines, a first line scoring 0.5 leaves 9 - 0.5 - 8 = 0.5 for the
        // second, so a pair of 20 characters may differ by 10 edits.
        const double needed =
            std::clamp(threshold * static_cast<double>(n) - total - remaining, 0.0, 1.0);
        const auto allowed =
            static_cast<size_t>(std::floor((1.0 - needed) * static_cast<double>(len)));
        const size_t diff = p > q ? p - q : q - p;
        // A pair whose band of half-width `allowed` would exceed the cell limit scores
        // 0 without being compared.
        if (diff > allowed || p * std::min(q + 1, 2 * allowed + 1) > kBandCellLimit) {
          sim = 0;
        } else {
          const size_t d = old[i].distance(a, allowed, scratch);
          // A line over its budget counts 0, not its true similarity. The window can no longer
          // reach the threshold by then, so acceptance is unaffected, but the score reported for a
          // refused window can be lower than a full comparison would give.
          sim = d > allowed ? 0 : 1.0 - static_cast<double>(d) / static_cast<double>(len);
        }
      }
    }
    total += sim;
    if ((total + remaining) / static_cast<double>(n) < cap) break;
  }
  // Lines of the window beyond the old text add nothing yet still count in the divisor. The max
  // avoids dividing by zero for an empty window, which scores 0.
  return total / static_cast<double>(std::max<size_t>(n, 1));
}

// The indentation levels of relative signatures for a window sliding over the pieces of
// the content: the least indentation among the window's non-blank pieces and the
// smallest step above it among all its pieces, kept up to date as pieces enter and
// leave, so that a window's signatures cost nothing until they are compared.
class SlidingIndent {
 public:
  SlidingIndent(const std::vector<size_t>& widths, const std::vector<uint8_t>& blank)
      : widths_(widths), blank_(blank) {}

  // Pieces must enter and leave in ascending order. A new piece drops earlier ones of equal or
  // greater width from the back, since it outlasts them and they can no longer be the minimum; the
  // front is thus always the least.
  void enter(size_t j) {
    // Blank pieces are counted here too, because relative_indent_signatures also lets them set the
    // step; only the minimum ignores them.
    ++counts_[widths_[j]];
    if (blank_[j]) return;
    while (!least_.empty() && widths_[least_.back()] >= widths_[j]) least_.pop_back();
    least_.push_back(j);
  }
  void leave(size_t j) {
    auto it = counts_.find(widths_[j]);
    // A width left with a count of 0 would still be found by settle and could set a step from a
    // piece that is gone.
    if (--it->second == 0) counts_.erase(it);
    if (!least_.empty() && least_.front() == j) least_.pop_front();
  }
  // Call after the window's pieces have entered: fixes min and step for level().
  void settle() {
    min_ = least_.empty() ? 0 : widths_[least_.front()];
    const auto above = counts_.upper_bound(min_);
    step_ = above == counts_.end() ? 1 : above->first - min_;
  }
  // Must give the same levels as relative_indent_signatures. For widths 0, 4 and 6 the step is 4,
  // and the last width rounds to (6 + 2) / 4 = 2.
  size_t level(size_t j) const {
    if (blank_[j]) return 0;
    const size_t w = widths_[j];
    return ((w > min_ ? w - min_ : 0) + step_ / 2) / step_;
  }

 private:
  const std::vector<size_t>& widths_;
  const std::vector<uint8_t>& blank_;
  std::map<size_t, size_t> counts_;  // width -> pieces of the window with it
  std::deque<size_t> least_;         // non-blank pieces, widths increasing from the front
  size_t min_ = 0;
  size_t step_ = 1;
};

// The window phase of find_match.
void score_windows(std::string_view content, std::string_view old_text, bool fuzzy,
                   double threshold, std::span<const ByteRange> excluded, MatchOutcome& out) {
  // An old text "foo\n" makes two pieces, so its windows span two lines and the second is compared
  // with an empty line.
  const std::vector<std::string_view> old_pieces = split_pieces(old_text);
  const std::vector<std::string_view> pieces = split_pieces(content);
  const size_t m = old_pieces.size();
  const size_t e = pieces.size();
  // Too few lines for a single window: `closest` stays empty, and not_found_report falls back to
  // its short text.
  if (e < m) return;
  std::vector<size_t> offsets(e);
  for (size_t i = 0; i < e; ++i) offsets[i] = static_cast<size_t>(pieces[i].data() - content.data());

  const std::vector<std::string> old_rel = relative_indent_signatures(old_pieces, true);
  const std::vector<std::string> old_plain = relative_indent_signatures(old_pieces, false);
  const std::vector<LinePattern> old_rel_lines = patterns_of(old_rel);
  const std::vector<LinePattern> old_plain_lines = patterns_of(old_plain);

  // What every piece contributes to any window's signatures, computed once: the
  // characters of its normalised text (all of them in one buffer), its indentation
  // width and whether it is blank.
  std::u32string texts;
  std::vector<size_t> text_end(e);
  std::vector<size_t> widths(e);
  std::vector<uint8_t> blank(e);
  std::u32string chars;
  for (size_t j = 0; j < e; ++j) {
    to_code_points(normalized_piece_text(pieces[j]), chars);
    texts += chars;
    // End positions suffice: piece j runs from the end of piece j - 1 to its own. The views of
    // text_of are taken only after `texts` has stopped growing.
    text_end[j] = texts.size();
    widths[j] = indentation(pieces[j]).size();
    blank[j] = is_blank(pieces[j]) ? 1 : 0;
  }
  const auto text_of = [&](size_t j) {
    const size_t from = j == 0 ? 0 : text_end[j - 1];
    return std::u32string_view(texts).substr(from, text_end[j] - from);
  };

  SlidingIndent indent(widths, blank);
  for (size_t j = 0; j < m; ++j) indent.enter(j);
  DistanceScratch scratch;
  std::u32string signature;
  std::optional<ReplaceMatch> best;
  double runner_up = -1.0;
  for (size_t w = 0; w + m <= e; ++w) {
    // Comes before the exclusion test, so that the sliding state stays in step with `w` even when
    // a window is skipped.
    if (w > 0) {
      indent.leave(w - 1);
      indent.enter(w + m - 1);
    }
    const size_t start = offsets[w];
    // Stops before the line break that ends the window, so a replacement leaves it in place. In
    // "a\nb\nc" the one-line window at "b" is [2, 3).
    const size_t end = w + m < e ? offsets[w + m] - 1 : content.size();
    if (overlaps(start, end, excluded)) continue;
    indent.settle();
    // A signature: the level in decimal (relative form only), "|" and the text.
    const auto relative_line = [&](size_t i) -> std::u32string_view {
      signature.clear();
      for (const char digit : std::to_string(indent.level(w + i))) signature.push_back(digit);
      signature.push_back(U'|');
      signature += text_of(w + i);
      return signature;
    };
    double s = score_window(m, relative_line, old_rel_lines, threshold, scratch);
    // A near miss gets a second chance with the levels left out, which helps when the text agrees
    // but the nesting differs. The higher score counts.
    if (s < threshold && s >= kSecondPassFloor) {
      const auto plain_line = [&](size_t i) -> std::u32string_view {
        signature.assign(1, U'|');
        signature += text_of(w + i);
        return signature;
      };
      s = std::max(s, score_window(m, plain_line, old_plain_lines, threshold, scratch));
    }
    if (s >= threshold) ++out.above_threshold;
    const ReplaceMatch match{start, end, w + 1, s, MatchKind::Fuzzy};
    if (!best) {
      // On equal scores the earlier window stays best and the later one becomes the runner-up,
      // leaving a margin of 0. The runner-up starts at -1, so a lone window has a wide margin.
      best = match;
    } else if (s > best->score) {
      runner_up = std::max(runner_up, best->score);
      best = match;
    } else {
      runner_up = std::max(runner_up, s);
    }
  }
  out.closest = best;
  if (best && accept_best_window(fuzzy, threshold, best->score, runner_up, out.above_threshold)) {
    out.chosen = best;
  }
}

std::string percent(double value) {
  // Halves round to the even number in the default rounding mode: 0.125 gives 12 and 0.375 gives
  // 38.
  return fmt::format("{}", static_cast<int64_t>(std::nearbyint(value * 100.0)));
}

}  // namespace

// The pieces are views into `text`, which must outlive them. There is always at least one, even
// for an empty text.
std::vector<std::string_view> split_pieces(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// Unlike find_match it keeps every occurrence. Sharing one LineCounter works because
// for_each_exact visits them from left to right.
std::vector<ReplaceMatch> find_exact_matches(std::string_view content, std::string_view old_text,
                                             std::span<const ByteRange> excluded) {
  std::vector<ReplaceMatch> out;
  LineCounter lines(content);
  for_each_exact(content, old_text, excluded, [&](size_t s, size_t e) {
    out.push_back(ReplaceMatch{s, e, lines.line_of(s), 1.0, MatchKind::Exact});
  });
  return out;
}

MatchOutcome find_match(std::string_view content, std::string_view old_text, bool fuzzy,
                        double threshold, std::span<const ByteRange> excluded) {
  MatchOutcome out;
  // Only the first few occurrences are ever shown: the others are counted.
  std::vector<ReplaceMatch> exact;
  size_t count = 0;
  LineCounter lines(content);
  for_each_exact(content, old_text, excluded, [&](size_t s, size_t e) {
    if (++count <= kListedMax) {
      exact.push_back(ReplaceMatch{s, e, lines.line_of(s), 1.0, MatchKind::Exact});
    }
  });
  // A single exact occurrence is taken whatever `fuzzy` and `threshold` say, and exact_count stays
  // 0.
  if (count == 1) {
    out.chosen = exact.front();
    return out;
  }
  // Ambiguous: `chosen` stays empty and no window is scored, so similar places cannot override the
  // exact ones.
  if (count >= 2) {
    out.exact_count = count;
    out.listed = std::move(exact);
    return out;
  }
  score_windows(content, old_text, fuzzy, threshold, excluded, out);
  return out;
}

bool accept_best_window(bool fuzzy, double threshold, double best, double runner_up,
                        size_t above_threshold) {
  if (!fuzzy || best < threshold) return false;
  // With a threshold of 0.9, scores of 1.0 and 0.91 are both above it, yet the margin of 0.09 lets
  // the best one win. Scores of 0.98 and 0.96 are refused. With thresholds above 0.92 two windows
  // over the threshold can never be that far apart.
  return above_threshold == 1 ||
         (best >= kClearWinnerScore && best - runner_up >= kClearWinnerMargin);
}

std::vector<std::string> relative_indent_signatures(std::span<const std::string_view> pieces,
                                                    bool relative) {
  std::vector<std::string> out;
  out.reserve(pieces.size());
  if (!relative) {
    for (std::string_view p : pieces) out.push_back("|" + normalized_piece_text(p));
    return out;
  }
  std::optional<size_t> min_width;
  for (std::string_view p : pieces) {
    if (is_blank(p)) continue;
    const size_t w = indentation(p).size();
    min_width = min_width ? std::min(*min_width, w) : w;
  }
  const size_t min = min_width.value_or(0);
  size_t step = 0;
  // The step is the smallest distance above the minimum, blank pieces included. Widths 4, 6 and 8
  // give a minimum of 4, a step of 2 and levels 0, 1 and 2, the same as widths 0, 2 and 4, which
  // is how absolute indentation drops out.
  for (std::string_view p : pieces) {
    const size_t w = indentation(p).size();
    if (w > min && (step == 0 || w - min < step)) step = w - min;
  }
  if (step == 0) step = 1;
  for (std::string_view p : pieces) {
    size_t level = 0;
    if (!is_blank(p)) {
      const size_t w = indentation(p).size();
      level = ((w > min ? w - min : 0) + step / 2) / step;
    }
    out.push_back(fmt::format("{}|{}", level, normalized_piece_text(p)));
  }
  return out;
}

size_t bounded_edit_distance(std::u32string_view a, std::u32string_view b, size_t allowed) {
  DistanceScratch scratch;
  // LinePattern may return any number above the budget, such as the whole length of `a` when `b`
  // is empty; the min turns that into allowed + 1.
  return std::min(LinePattern(std::u32string(b)).distance(a, allowed, scratch), allowed + 1);
}

double fuzzy_window_score(std::span<const std::string> window, std::span<const std::string> old,
                          double threshold) {
  DistanceScratch scratch;
  const std::vector<LinePattern> patterns = patterns_of(old);
  std::u32string chars;
  return score_window(
      window.size(),
      [&](size_t i) -> std::u32string_view {
        to_code_points(window[i], chars);
        return chars;
      },
      patterns, threshold, scratch);
}

IndentStyle detect_indent_style(std::string_view text) {
  IndentStyle style;
  style.pieces = split_pieces(text);
  size_t unit = 0;
  for (std::string_view p : style.pieces) {
    if (is_blank(p)) continue;
    ++style.non_blank_count;
    const std::string_view ind = indentation(p);
    const bool has_space = ind.find(' ') != std::string_view::npos;
    const bool has_tab = ind.find('\t') != std::string_view::npos;
    if (has_space) style.tab_only = false;
    if (has_tab) style.space_only = false;
    if (has_space && has_tab) style.mixed = true;
    if (!ind.empty()) {
      if (!style.first_indent_char) {
        style.first_indent_char = ind.front();
      } else if (ind.front() != *style.first_indent_char) {
        style.mixed = true;
      }
    }
    // Starting from 0, the first width is taken as it is: widths 4 and 8 give 4, widths 4 and 6
    // give 2.
    if (!ind.empty()) unit = std::gcd(unit, ind.size());
  }
  // Text without any indentation still has both flags set and lands here with a unit of 0. Tabs
  // count as one level each, whatever their number.
  if (style.non_blank_count > 0 && style.space_only) {
    style.unit = unit;
  } else if (style.non_blank_count > 0 && style.tab_only) {
    style.unit = 1;
  }
  return style;
}

std::string adapt_indentation(std::string_view old, std::string_view region,
                              std::string_view replacement) {
  const std::string whole(replacement);
  if (region == old) return whole;
  {
    const std::vector<std::string_view> o = split_pieces(old);
    const std::vector<std::string_view> n = split_pieces(replacement);
    // Old and new text differ at most in the whitespace at their line ends, so the edit is itself
    // about whitespace, and a shift would alter the indentation it asks for.
    if (o.size() == n.size() &&
        std::equal(o.begin(), o.end(), n.begin(), [](std::string_view a, std::string_view b) {
          return text::trim(a) == text::trim(b);
        })) {
      return whole;
    }
  }
  const IndentStyle os = detect_indent_style(old);
  const IndentStyle rs = detect_indent_style(region);
  const IndentStyle ns = detect_indent_style(replacement);
  if (os.non_blank_count == 0 || rs.non_blank_count == 0 || ns.non_blank_count == 0) return whole;
  if (os.mixed || rs.mixed || ns.mixed) return whole;
  // Lines of the old text and the region are paired by position; blank ones on either side are
  // passed over below, as their width says nothing.
  const size_t common = std::min(os.pieces.size(), rs.pieces.size());

  if (os.first_indent_char && rs.first_indent_char &&
      *os.first_indent_char != *rs.first_indent_char) {
    // Only tabs to spaces is converted, with one region unit for each tab. Each indented old line
    // must fit that rate: against a region of 4 and 8 spaces, one and two tabs agree, and a
    // replacement line with three tabs gets 12 spaces.
    if (!(os.tab_only && rs.space_only && ns.tab_only && rs.unit != 0)) return whole;
    for (size_t i = 0; i < common; ++i) {
      if (is_blank(os.pieces[i]) || is_blank(rs.pieces[i])) continue;
      const size_t ow = indentation(os.pieces[i]).size();
      if (ow != 0 && indentation(rs.pieces[i]).size() != ow * rs.unit) return whole;
    }
    std::vector<std::string> out;
    for (std::string_view p : ns.pieces) {
      const std::string_view ind = indentation(p);
      if (ind.find('\t') != std::string_view::npos && ind.find(' ') == std::string_view::npos) {
        out.push_back(std::string(ind.size() * rs.unit, ' ') + std::string(p.substr(ind.size())));
      } else {
        out.emplace_back(p);
      }
    }
    return join_pieces(out);
  }

  std::optional<int64_t> delta;
  for (size_t i = 0; i < common; ++i) {
    if (is_blank(os.pieces[i]) || is_blank(rs.pieces[i])) continue;
    const int64_t d = static_cast<int64_t>(indentation(rs.pieces[i]).size()) -
                      static_cast<int64_t>(indentation(os.pieces[i]).size());
    // A single shift must explain all paired lines. Old widths 0 and 2 against 4 and 6 give 4
    // twice; against 4 and 8 they give 4 and 6, and the replacement stays unchanged.
    if (delta && *delta != d) return whole;
    delta = d;
  }
  if (!delta || *delta == 0) return whole;
  if (ns.first_indent_char && rs.first_indent_char && *ns.first_indent_char != *rs.first_indent_char) {
    return whole;
  }
  // A positive shift means that the region has an indented line, so the character added below is
  // the region's own.
  const char ch = rs.first_indent_char.value_or(os.first_indent_char.value_or(' '));
  std::vector<std::string> out;
  for (std::string_view p : ns.pieces) {
    if (is_blank(p)) {
      out.emplace_back(p);
    } else if (*delta > 0) {
      out.push_back(std::string(static_cast<size_t>(*delta), ch) + std::string(p));
    } else {
      // Removes indentation only, never text: a shift of -4 takes just two characters from a line
      // indented by 2.
      const size_t cut = std::min(indentation(p).size(), static_cast<size_t>(-*delta));
      out.emplace_back(p.substr(cut));
    }
  }
  return join_pieces(out);
}

std::string clip_preview_line(std::string_view line, const base::SecretMask& secrets) {
  // The limit is in characters, not bytes. A line of 81 becomes 79 and the ellipsis, 80 in all, or
  // less where a secret would be cut.
  if (text::char_count(line) <= 80) return std::string(line);
  return std::string(uncut_prefix(&secrets, line, text::prefix_chars(line, 79).size())) + "…";
}

std::string ambiguity_report(std::string_view content, const MatchOutcome& outcome,
                             std::string_view display_path, const base::SecretMask& secrets) {
  std::string out =
      fmt::format("Error: found {} occurrences in {}", outcome.exact_count, display_path);
  const std::vector<std::string_view> pieces = split_pieces(content);
  for (const ReplaceMatch& m : outcome.listed) {
    out += "\n\n";
    const uint64_t first = m.line > kContextLines ? m.line - kContextLines : 1;
    const uint64_t last = std::min<uint64_t>(m.line + kContextLines, pieces.size());
    for (uint64_t line = first; line <= last; ++line) {
      out += fmt::format("  {} | {}\n", line, clip_preview_line(pieces[line - 1], secrets));
    }
  }
  out += "\nAdd more context lines to disambiguate.";
  return out;
}

std::string not_found_report(std::string_view old_text, std::string_view content,
                             const MatchOutcome& outcome, bool fuzzy, double threshold,
                             std::string_view display_path, const base::SecretMask& secrets) {
  // There is no candidate when the content has fewer lines than the old text or when every window
  // overlaps an excluded range.
  if (!outcome.closest) {
    if (fuzzy) return fmt::format("Could not find a close enough match in {}.", display_path);
    return fmt::format(
        "Could not find the exact text in {}. The old text must match exactly including all "
        "whitespace and newlines.",
        display_path);
  }
  const ReplaceMatch& c = *outcome.closest;
  const std::vector<std::string_view> o = split_pieces(old_text);
  const std::vector<std::string_view> r = split_pieces(content.substr(c.start, c.end - c.start));
  const size_t longer = std::max(o.size(), r.size());
  // Finds the first pair of lines that differ as written, so a difference in indentation alone
  // shows up here although the signatures ignore it. If no pair differs, the first lines are
  // shown.
  size_t at = 0;
  for (size_t i = 0; i < longer; ++i) {
    const std::string_view a = i < o.size() ? o[i] : std::string_view();
    const std::string_view b = i < r.size() ? r[i] : std::string_view();
    if (a != b) {
      at = i;
      break;
    }
  }
  const std::string old_line =
      clip_preview_line(at < o.size() ? o[at] : std::string_view(), secrets);
  const std::string file_line =
      clip_preview_line(at < r.size() ? r[at] : std::string_view(), secrets);
  std::string hint;
  if (!fuzzy) {
    hint =
        "Fuzzy matching is disabled. Enable 'Edit fuzzy match' in settings to accept "
        "high-confidence matches.";
  } else if (outcome.above_threshold >= 2) {
    hint = fmt::format("Found {} high-confidence matches. Provide more context to make it unique.",
                       outcome.above_threshold);
  } else {
    // For an outcome of find_match with the same settings, a lone window at the threshold would
    // have been accepted, so here none reached it.
    hint = fmt::format("Closest match was below the {}% similarity threshold.", percent(threshold));
  }
  return fmt::format("Could not find {} in {}.\n\nClosest match ({}% similar) at line {}:\n  - {}\n  + {}\n{}",
                     fuzzy ? "a close enough match" : "the exact text", display_path,
                     percent(c.score), c.line, old_line, file_line, hint);
}

}  // namespace vesk::tools
