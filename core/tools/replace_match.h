// Matching for the Replace protocol of `Edit` (replace.h): where an entry's old text
// stands in a file. Exact search comes first and, when that finds nothing, line windows
// of the file are scored for similarity while ignoring absolute indentation; ambiguous
// matches are reported with their candidates, and a failed search names the closest
// window. Everything here is a pure computation on newline-normalised texts.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/redact.h"

namespace vesk::tools {

// A byte range [start, end) of the content.
struct ByteRange {
  size_t start = 0;
  size_t end = 0;
};

// Whether [start, end) overlaps one of the excluded ranges. An empty range overlaps
// itself, so that an excluded empty window is not found again.
inline bool overlaps(size_t start, size_t end, std::span<const ByteRange> excluded) {
  for (const ByteRange& r : excluded) {
    if (start < r.end && r.start < end) return true;
    if (start == r.start && end == r.end) return true;
  }
  return false;
}

// Calls `visit(start, end)` for every exact occurrence of `old_text` from left to right
// that overlaps no excluded range; occurrences never overlap each other.
template <typename Visit>
void for_each_exact(std::string_view content, std::string_view old_text,
                    std::span<const ByteRange> excluded, Visit&& visit) {
  if (old_text.empty()) return;
  size_t pos = 0;
  while (pos + old_text.size() <= content.size()) {
    const size_t s = content.find(old_text, pos);
    if (s == std::string_view::npos) break;
    const size_t e = s + old_text.size();
    if (!overlaps(s, e, excluded)) visit(s, e);
    pos = std::max(e, s + 1);
  }
}

enum class MatchKind : uint8_t { Exact, Fuzzy };

// One place where an entry's old text was found.
struct ReplaceMatch {
  size_t start = 0;
  size_t end = 0;
  uint64_t line = 1;  // the line the region starts on, from 1
  double score = 1.0;
  MatchKind kind = MatchKind::Exact;
};

struct MatchOutcome {
  std::vector<ReplaceMatch> listed;    // the first 5 exact occurrences when 2 or more
  size_t exact_count = 0;              // their total number when 2 or more, else 0
  std::optional<ReplaceMatch> chosen;  // the accepted match
  std::optional<ReplaceMatch> closest;  // the best-scoring line window, even if refused
  size_t above_threshold = 0;          // windows whose score reached the threshold
};

// Non-overlapping exact occurrences of `old_text`, left to right, skipping those that
// overlap an excluded range.
std::vector<ReplaceMatch> find_exact_matches(std::string_view content, std::string_view old_text,
                                             std::span<const ByteRange> excluded);

// The exact phase, then (when there is no exact occurrence) the window phase. With
// `fuzzy` off the windows are still scored, for the not-found report, but never chosen.
MatchOutcome find_match(std::string_view content, std::string_view old_text, bool fuzzy,
                        double threshold, std::span<const ByteRange> excluded);

// Whether the best window is accepted: fuzzy matching on, its score at least the
// threshold, and either it is the only window above the threshold or it scores at least
// 0.97 and beats the runner-up by at least 0.08.
bool accept_best_window(bool fuzzy, double threshold, double best, double runner_up,
                        size_t above_threshold);

// The text cut at every "\n"; a final "\n" leaves an empty last piece.
std::vector<std::string_view> split_pieces(std::string_view text);

// One signature per piece: "{level}|{normalised text}" (relative) or "|{normalised
// text}" (plain). Levels count indentation steps above the least-indented non-blank
// piece; the normalised text has its ends trimmed, inner space/tab runs made one space
// and a few typographic quotes and dashes mapped to ASCII.
std::vector<std::string> relative_indent_signatures(std::span<const std::string_view> pieces,
                                                    bool relative);

// The Levenshtein distance of `a` and `b` when it is at most `allowed`, else
// allowed + 1.
size_t bounded_edit_distance(std::u32string_view a, std::u32string_view b, size_t allowed);

// The similarity (0 to 1) of a window's signatures with the old text's, line by line,
// with per-line edit budgets derived from `threshold` and an early stop once the
// window can no longer reach min(threshold, 0.8).
double fuzzy_window_score(std::span<const std::string> window, std::span<const std::string> old,
                          double threshold);

struct IndentStyle {
  std::vector<std::string_view> pieces;
  size_t unit = 0;  // indentation unit; 0 when there is none
  size_t non_blank_count = 0;
  std::optional<char> first_indent_char;
  bool space_only = true;
  bool tab_only = true;
  bool mixed = false;
};
IndentStyle detect_indent_style(std::string_view text);

// The text to insert in place of the matched region `region` for the old text `old`
// and the requested new text `replacement`: the replacement shifted (or converted from
// tabs to spaces) to the region's indentation when that can be done unambiguously,
// else the replacement unchanged.
std::string adapt_indentation(std::string_view old, std::string_view region,
                              std::string_view replacement);

// A line of more than 80 characters as its first 79 (fewer where the 79th would end
// inside one of `secrets`: the line is masked later, and a key the cut parts would be
// left in part) and "…"; shorter lines unchanged.
std::string clip_preview_line(std::string_view line, const base::SecretMask& secrets);

// "Error: found {} occurrences in {}" with the listed occurrences in context, their
// lines clipped as clip_preview_line does.
std::string ambiguity_report(std::string_view content, const MatchOutcome& outcome,
                             std::string_view display_path, const base::SecretMask& secrets);

// "Could not find ..." with the closest candidate and a hint, when there is one; the
// lines clipped as clip_preview_line does.
std::string not_found_report(std::string_view old_text, std::string_view content,
                             const MatchOutcome& outcome, bool fuzzy, double threshold,
                             std::string_view display_path, const base::SecretMask& secrets);

}  // namespace vesk::tools
