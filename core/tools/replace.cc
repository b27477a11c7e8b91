#include "core/tools/replace.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <numeric>

#include "core/base/fileops.h"
#include "core/base/json_fields.h"
#include "core/base/text.h"
#include "core/tools/atomic_write.h"
#include "core/tools/diff.h"
#include "core/tools/ignore.h"
#include "core/tools/path_target.h"
#include "core/tools/snapshot.h"
#include "core/tools/snapshot_text.h"
#include "core/tools/walk.h"

namespace vesk::tools {
namespace {

constexpr double kSecondPassFloor = 0.8;
constexpr double kClearWinnerScore = 0.97;
constexpr double kClearWinnerMargin = 0.08;
constexpr size_t kBandCellLimit = 8388608;
constexpr size_t kListedMax = 5;
constexpr size_t kContextLines = 5;
constexpr size_t kSuffixCandidatesMax = 6;

bool overlaps(size_t start, size_t end, std::span<const ByteRange> excluded) {
  for (const ByteRange& r : excluded) {
    if (start < r.end && r.start < end) return true;
  }
  return false;
}

bool is_blank(std::string_view piece) { return text::trim(piece).empty(); }

std::string_view indentation(std::string_view piece) {
  size_t i = 0;
  while (i < piece.size() && (piece[i] == ' ' || piece[i] == '\t')) ++i;
  return piece.substr(0, i);
}

std::u32string to_code_points(std::string_view s) {
  std::u32string out;
  size_t i = 0;
  while (auto c = text::decode_char(s, i)) {
    out.push_back(c->code_point);
    i += c->length;
  }
  return out;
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

uint64_t line_of(std::string_view content, size_t offset) {
  return 1 + static_cast<uint64_t>(std::count(content.begin(), content.begin() + offset, '\n'));
}

// The window phase of find_match.
void score_windows(std::string_view content, std::string_view old_text, bool fuzzy,
                   double threshold, std::span<const ByteRange> excluded, MatchOutcome& out) {
  const std::vector<std::string_view> old_pieces = split_pieces(old_text);
  const std::vector<std::string_view> pieces = split_pieces(content);
  const size_t m = old_pieces.size();
  const size_t e = pieces.size();
  if (e < m) return;
  std::vector<size_t> offsets(e);
  for (size_t i = 0; i < e; ++i) offsets[i] = static_cast<size_t>(pieces[i].data() - content.data());

  const std::vector<std::string> old_rel = relative_indent_signatures(old_pieces, true);
  const std::vector<std::string> old_plain = relative_indent_signatures(old_pieces, false);
  std::optional<ReplaceMatch> best;
  double runner_up = -1.0;
  for (size_t w = 0; w + m <= e; ++w) {
    const size_t start = offsets[w];
    const size_t end = w + m < e ? offsets[w + m] - 1 : content.size();
    if (overlaps(start, end, excluded)) continue;
    const std::span<const std::string_view> window(pieces.data() + w, m);
    double s = fuzzy_window_score(relative_indent_signatures(window, true), old_rel, threshold);
    if (s < threshold && s >= kSecondPassFloor) {
      s = std::max(s, fuzzy_window_score(relative_indent_signatures(window, false), old_plain,
                                         threshold));
    }
    if (s >= threshold) ++out.above_threshold;
    const ReplaceMatch match{start, end, w + 1, s, MatchKind::Fuzzy};
    if (!best) {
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
  return fmt::format("{}", static_cast<int64_t>(std::nearbyint(value * 100.0)));
}

}  // namespace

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

std::vector<ReplaceMatch> find_exact_matches(std::string_view content, std::string_view old_text,
                                             std::span<const ByteRange> excluded) {
  std::vector<ReplaceMatch> out;
  if (old_text.empty()) return out;
  size_t pos = 0;
  while (pos + old_text.size() <= content.size()) {
    const size_t s = content.find(old_text, pos);
    if (s == std::string_view::npos) break;
    const size_t e = s + old_text.size();
    if (!overlaps(s, e, excluded)) {
      out.push_back(ReplaceMatch{s, e, line_of(content, s), 1.0, MatchKind::Exact});
    }
    pos = std::max(e, s + 1);
  }
  return out;
}

MatchOutcome find_match(std::string_view content, std::string_view old_text, bool fuzzy,
                        double threshold, std::span<const ByteRange> excluded) {
  MatchOutcome out;
  std::vector<ReplaceMatch> exact = find_exact_matches(content, old_text, excluded);
  if (exact.size() == 1) {
    out.chosen = exact.front();
    return out;
  }
  if (exact.size() >= 2) {
    out.exact_count = exact.size();
    exact.resize(std::min(exact.size(), kListedMax));
    out.listed = std::move(exact);
    return out;
  }
  score_windows(content, old_text, fuzzy, threshold, excluded, out);
  return out;
}

bool accept_best_window(bool fuzzy, double threshold, double best, double runner_up,
                        size_t above_threshold) {
  if (!fuzzy || best < threshold) return false;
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

size_t banded_edit_distance(std::u32string_view a, std::u32string_view b, size_t allowed) {
  const size_t p = a.size();
  const size_t q = b.size();
  const size_t over = allowed + 1;
  if ((p > q ? p - q : q - p) > allowed) return over;
  // Two rows over the columns 0..q; cells outside the band hold `over`.
  std::vector<size_t> prev(q + 1, over);
  std::vector<size_t> cur(q + 1, over);
  for (size_t j = 0; j <= std::min(q, allowed); ++j) prev[j] = j;
  for (size_t i = 1; i <= p; ++i) {
    const size_t lo = i > allowed ? i - allowed : 0;
    const size_t hi = std::min(q, i + allowed);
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
    if (row_min > allowed) return over;
    std::swap(prev, cur);
  }
  return std::min(prev[q], over);
}

double fuzzy_window_score(std::span<const std::string> window, std::span<const std::string> old,
                          double threshold) {
  const size_t n = window.size();
  const double cap = std::min(threshold, kSecondPassFloor);
  double total = 0;
  const size_t count = std::min(window.size(), old.size());
  for (size_t i = 0; i < count; ++i) {
    const double remaining = static_cast<double>(n - i - 1);
    double sim = 0;
    if (window[i] == old[i]) {
      sim = 1;
    } else {
      const std::u32string a = to_code_points(window[i]);
      const std::u32string b = to_code_points(old[i]);
      const size_t p = a.size();
      const size_t q = b.size();
      const size_t len = std::max(p, q);
      if (len == 0) {
        sim = 1;
      } else {
        const double needed =
            std::clamp(threshold * static_cast<double>(n) - total - remaining, 0.0, 1.0);
        const auto allowed =
            static_cast<size_t>(std::floor((1.0 - needed) * static_cast<double>(len)));
        const size_t diff = p > q ? p - q : q - p;
        if (diff > allowed || p * std::min(q + 1, 2 * allowed + 1) > kBandCellLimit) {
          sim = 0;
        } else {
          const size_t d = banded_edit_distance(a, b, allowed);
          sim = d > allowed ? 0 : 1.0 - static_cast<double>(d) / static_cast<double>(len);
        }
      }
    }
    total += sim;
    if ((total + remaining) / static_cast<double>(n) < cap) break;
  }
  return total / static_cast<double>(std::max<size_t>(n, 1));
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
    if (!ind.empty()) unit = std::gcd(unit, ind.size());
  }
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
  const size_t common = std::min(os.pieces.size(), rs.pieces.size());

  if (os.first_indent_char && rs.first_indent_char &&
      *os.first_indent_char != *rs.first_indent_char) {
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
    if (delta && *delta != d) return whole;
    delta = d;
  }
  if (!delta || *delta == 0) return whole;
  if (ns.first_indent_char && rs.first_indent_char && *ns.first_indent_char != *rs.first_indent_char) {
    return whole;
  }
  const char ch = rs.first_indent_char.value_or(os.first_indent_char.value_or(' '));
  std::vector<std::string> out;
  for (std::string_view p : ns.pieces) {
    if (is_blank(p)) {
      out.emplace_back(p);
    } else if (*delta > 0) {
      out.push_back(std::string(static_cast<size_t>(*delta), ch) + std::string(p));
    } else {
      const size_t cut = std::min(indentation(p).size(), static_cast<size_t>(-*delta));
      out.emplace_back(p.substr(cut));
    }
  }
  return join_pieces(out);
}

std::string clip_preview_line(std::string_view line) {
  if (text::char_count(line) <= 80) return std::string(line);
  return std::string(text::prefix_chars(line, 79)) + "…";
}

std::string ambiguity_report(std::string_view content, const MatchOutcome& outcome,
                             std::string_view display_path) {
  std::string out =
      fmt::format("Error: found {} occurrences in {}", outcome.exact_count, display_path);
  const std::vector<std::string_view> pieces = split_pieces(content);
  for (const ReplaceMatch& m : outcome.listed) {
    out += "\n\n";
    const uint64_t first = m.line > kContextLines ? m.line - kContextLines : 1;
    const uint64_t last = std::min<uint64_t>(m.line + kContextLines, pieces.size());
    for (uint64_t line = first; line <= last; ++line) {
      out += fmt::format("  {} | {}\n", line, clip_preview_line(pieces[line - 1]));
    }
  }
  out += "\nAdd more context lines to disambiguate.";
  return out;
}

std::string not_found_report(std::string_view old_text, std::string_view content,
                             const MatchOutcome& outcome, bool fuzzy, double threshold,
                             std::string_view display_path) {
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
  size_t at = 0;
  for (size_t i = 0; i < longer; ++i) {
    const std::string_view a = i < o.size() ? o[i] : std::string_view();
    const std::string_view b = i < r.size() ? r[i] : std::string_view();
    if (a != b) {
      at = i;
      break;
    }
  }
  const std::string old_line = clip_preview_line(at < o.size() ? o[at] : std::string_view());
  const std::string file_line = clip_preview_line(at < r.size() ? r[at] : std::string_view());
  std::string hint;
  if (!fuzzy) {
    hint =
        "Fuzzy matching is disabled. Enable 'Edit fuzzy match' in settings to accept "
        "high-confidence matches.";
  } else if (outcome.above_threshold >= 2) {
    hint = fmt::format("Found {} high-confidence matches. Provide more context to make it unique.",
                       outcome.above_threshold);
  } else {
    hint = fmt::format("Closest match was below the {}% similarity threshold.", percent(threshold));
  }
  return fmt::format("Could not find {} in {}.\n\nClosest match ({}% similar) at line {}:\n  - {}\n  + {}\n{}",
                     fuzzy ? "a close enough match" : "the exact text", display_path,
                     percent(c.score), c.line, old_line, file_line, hint);
}

// ---- The protocol --------------------------------------------------------------------

namespace {

struct Entry {
  std::string old_text;
  std::string new_text;
  bool all = false;
};

struct Args {
  std::string path;
  std::vector<Entry> edits;
};

Result<Entry> read_entry(const nlohmann::json& v) {
  if (v.is_array()) {
    if (v.size() < 2 || v.size() > 3) {
      return fail(json::invalid_length(v.size(), "struct ReplaceEntry with 3 elements"));
    }
    Entry e;
    auto o = json::as_string(v[0]);
    if (!o) return fail(std::move(o.error()));
    auto n = json::as_string(v[1]);
    if (!n) return fail(std::move(n.error()));
    e.old_text = std::move(*o);
    e.new_text = std::move(*n);
    if (v.size() == 3) {
      auto all = json::as_bool(v[2]);
      if (!all) return fail(std::move(all.error()));
      e.all = *all;
    }
    return e;
  }
  if (!v.is_object()) return fail(json::invalid_type(v, "struct ReplaceEntry"));
  const json::FieldReader f(v, "ReplaceEntry");
  if (auto st = f.deny_unknown({"old_text", "new_text", "all"}); !st) {
    return fail(std::move(st.error()));
  }
  auto o = f.string("old_text");
  if (!o) return fail(std::move(o.error()));
  auto n = f.string("new_text");
  if (!n) return fail(std::move(n.error()));
  auto all = f.opt_boolean("all");
  if (!all) return fail(std::move(all.error()));
  return Entry{std::move(*o), std::move(*n), all->value_or(false)};
}

Result<std::vector<Entry>> read_edits(const nlohmann::json& v) {
  if (!v.is_array()) return fail(json::invalid_type(v, "a sequence"));
  std::vector<Entry> out;
  for (const auto& item : v) {
    auto e = read_entry(item);
    if (!e) return fail(std::move(e.error()));
    out.push_back(std::move(*e));
  }
  return out;
}

Result<Args> read_args(const nlohmann::json& args) {
  if (args.is_array()) {
    if (args.size() != 2) return fail(json::invalid_length(args.size(), "struct Args with 2 elements"));
    auto path = json::as_string(args[0]);
    if (!path) return fail(std::move(path.error()));
    auto edits = read_edits(args[1]);
    if (!edits) return fail(std::move(edits.error()));
    return Args{std::move(*path), std::move(*edits)};
  }
  if (!args.is_object()) return fail(json::invalid_type(args, "struct Args"));
  const json::FieldReader f(args, "Args");
  if (auto st = f.deny_unknown({"path", "edits"}); !st) return fail(std::move(st.error()));
  auto path = f.string("path");
  if (!path) return fail(std::move(path.error()));
  const nlohmann::json* edits_value = f.find("edits");
  if (!edits_value) return fail(json::missing_field("edits"));
  auto edits = read_edits(*edits_value);
  if (!edits) return fail(std::move(edits.error()));
  return Args{std::move(*path), std::move(*edits)};
}

std::vector<std::string> path_components(std::string_view path) {
  std::vector<std::string> out;
  for (const auto& c : std::filesystem::path(path)) {
    const std::string s = c.string();
    if (s.empty() || s == "/" || s == "." || s == "..") continue;
    out.push_back(s);
  }
  return out;
}

bool ends_with_components(std::string_view rel, const std::vector<std::string>& suffix) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t slash = rel.find('/', start);
    parts.push_back(rel.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() < suffix.size()) return false;
  return std::equal(suffix.rbegin(), suffix.rend(), parts.rbegin());
}

Result<std::filesystem::path> find_edit_target(const ToolContext& ctx, const std::string& path) {
  auto resolved = resolve_tool_path(ctx.cwd, path);
  if (!resolved) return fail(std::move(resolved.error()));
  std::error_code ec;
  if (std::filesystem::is_regular_file(*resolved, ec)) return resolve_path_lenient(*resolved);

  const std::vector<std::string> suffix = path_components(path);
  if (suffix.empty()) return failf("Error: file not found: {}", path);
  WalkOptions options;
  const char* home = std::getenv("HOME");
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  options.global_excludes = global_git_excludes_path(home ? home : "", xdg ? xdg : "");
  std::vector<std::string> found;
  walk(ctx.cwd.string(), options, [&](const WalkItem& item) {
    if (item.error || item.type != EntryType::File) return true;
    if (ends_with_components(item.rel, suffix)) found.emplace_back(item.path);
    return found.size() < kSuffixCandidatesMax;
  });
  if (found.empty()) return failf("Error: file not found: {}", path);
  if (found.size() == 1) return resolve_path_lenient(found.front());
  std::vector<std::filesystem::path> sorted(found.begin(), found.end());
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](const auto& x, const auto& y) {
                                          return x.native() < y.native();
                                        });
  });
  std::string names;
  for (const auto& p : sorted) {
    if (!names.empty()) names += ", ";
    names += relative_display_path(ctx.cwd, p);
  }
  return failf("Error: path suffix {} is ambiguous: {}", path, names);
}

// A failed entry: its text and whether the committed note may follow it.
struct EntryFailure {
  std::string text;
  bool note = false;
};

struct EntryResult {
  std::string text;
  bool wrote = false;
};

std::string idempotent_text(std::string_view display, size_t n) {
  return fmt::format(
      "Edit({}).{}: already applied (idempotent)\nThe requested final content is already "
      "present; no change was made.",
      display, n);
}

std::expected<EntryResult, EntryFailure> run_entry(const ToolContext& ctx, base::FileOps& ops,
                                                   const std::string& target,
                                                   std::string_view display, const Entry& entry,
                                                   size_t n) {
  const config::ToolSettings& settings = ctx.settings;
  const bool fuzzy = settings.edit_fuzzy_match;
  const double threshold = settings.edit_fuzzy_threshold;
  auto bytes = ops.read_file(target);
  if (!bytes) {
    return std::unexpected(EntryFailure{
        fmt::format("Error: cannot read {}: {}", target, bytes.error().full())});
  }
  if (!text::is_valid_utf8(*bytes)) {
    return std::unexpected(EntryFailure{
        fmt::format("Error: cannot read {}: stream did not contain valid UTF-8", target)});
  }
  if (bytes->size() > settings.file_write_max_bytes) {
    return std::unexpected(EntryFailure{"Error: file too large for Edit"});
  }
  const BomCrlf endings = detect_bom_crlf(*bytes);
  const std::string content = normalize_newlines(*bytes);
  const std::string old_text = normalize_newlines(entry.old_text);
  const std::string new_text = normalize_newlines(entry.new_text);
  if (old_text.empty()) return std::unexpected(EntryFailure{"Error: old_text must not be empty", true});
  auto not_found = [&](const MatchOutcome& outcome) {
    return std::unexpected(EntryFailure{
        not_found_report(old_text, content, outcome, fuzzy, threshold, display), true});
  };
  const bool same = old_text == new_text;

  std::string edited;
  std::string_view strategy = "exact";
  size_t count = 1;
  if (!entry.all) {
    const MatchOutcome outcome = find_match(content, old_text, fuzzy, threshold, {});
    if (outcome.exact_count >= 2) {
      return std::unexpected(EntryFailure{ambiguity_report(content, outcome, display), true});
    }
    if (!outcome.chosen) return not_found(outcome);
    if (same) return EntryResult{idempotent_text(display, n), false};
    const ReplaceMatch& m = *outcome.chosen;
    const std::string_view region = std::string_view(content).substr(m.start, m.end - m.start);
    const std::string replacement = adapt_indentation(old_text, region, new_text);
    edited = content.substr(0, m.start) + replacement + content.substr(m.end);
    if (edited == content) {
      return std::unexpected(
          EntryFailure{fmt::format("Error: edit to {} resulted in no changes", display), true});
    }
    strategy = m.kind == MatchKind::Exact ? "exact" : "fuzzy";
  } else {
    const std::vector<ReplaceMatch> exact = find_exact_matches(content, old_text, {});
    std::optional<MatchOutcome> last;
    bool idempotent = false;
    if (!exact.empty()) {
      if (same) {
        idempotent = true;
      } else {
        size_t pos = 0;
        for (const ReplaceMatch& m : exact) {
          edited.append(content, pos, m.start - pos);
          edited += new_text;
          pos = m.end;
        }
        edited.append(content, pos);
        count = exact.size();
      }
    } else {
      if (same) {
        last = find_match(content, old_text, fuzzy, threshold, {});
        idempotent = last->chosen.has_value();
      }
      if (!idempotent) {
        struct Kept {
          ReplaceMatch match;
          std::string replacement;
        };
        std::vector<Kept> kept;
        std::vector<ByteRange> excluded;
        for (;;) {
          last = find_match(content, old_text, fuzzy, threshold, excluded);
          if (!last->chosen) break;
          const ReplaceMatch& m = *last->chosen;
          const std::string_view region =
              std::string_view(content).substr(m.start, m.end - m.start);
          std::string replacement = adapt_indentation(old_text, region, new_text);
          if (replacement == region) break;
          excluded.push_back(ByteRange{m.start, m.end});
          kept.push_back(Kept{m, std::move(replacement)});
        }
        if (kept.empty() && last->chosen) {
          // The accepted window already reads as the adapted replacement.
          return std::unexpected(
              EntryFailure{fmt::format("Error: edit to {} resulted in no changes", display), true});
        }
        if (kept.empty()) return not_found(*last);
        std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
          return a.match.start < b.match.start;
        });
        size_t pos = 0;
        for (const Kept& k : kept) {
          edited.append(content, pos, k.match.start - pos);
          edited += k.replacement;
          pos = k.match.end;
        }
        edited.append(content, pos);
        strategy = "fuzzy";
        count = kept.size();
      }
    }
    if (idempotent) return EntryResult{idempotent_text(display, n), false};
  }

  const std::string out_bytes = restore_line_endings(endings.had_bom, endings.used_crlf, edited);
  if (out_bytes.size() > settings.file_write_max_bytes) {
    return std::unexpected(EntryFailure{"Error: edited file would exceed file_write_max_bytes"});
  }
  if (auto st = write_file_atomically(ops, target, out_bytes, kEditTempTag); !st) {
    return std::unexpected(EntryFailure{st.error().full()});
  }
  note_file_written(ctx.file_state, target, out_bytes);
  const DiffSummary diff = unified_diff(display, content, edited);
  const ChangedLines changed = first_changed_line(content, edited);
  return EntryResult{
      fmt::format("Edit({}).{}: updated\nfirstChangedLine: {}\nmatchStrategy: {}\nmatchCount: "
                  "{}\nlinesAdded: {}\nlinesRemoved: {}\nDiff:\n{}",
                  display, n, changed.first, strategy, count, diff.lines_added,
                  diff.lines_removed, diff.text),
      true};
}

}  // namespace

std::string replace_arguments_error(std::string_view reader_error) {
  return fmt::format(
      "Error: Replace Edit requires path and edits with old_text/new_text/all; legacy patch "
      "inputs are unsupported: {}",
      reader_error);
}

Result<ToolOutput> run_replace_protocol(const nlohmann::json& args, const ToolContext& ctx) {
  auto parsed = read_args(args);
  if (!parsed) return fail(replace_arguments_error(parsed.error().message()));
  if (parsed->edits.empty()) return fail("Error: edits must contain at least one entry");
  auto target_path = find_edit_target(ctx, parsed->path);
  if (!target_path) return fail(std::move(target_path.error()));
  const std::string target = target_path->string();
  const std::string display = relative_display_path(ctx.cwd, *target_path);
  base::FileOps& ops = ctx.file_ops ? *ctx.file_ops : *base::real_file_ops();

  std::vector<std::string> texts;
  bool wrote = false;
  for (size_t i = 0; i < parsed->edits.size(); ++i) {
    auto r = run_entry(ctx, ops, target, display, parsed->edits[i], i + 1);
    if (!r) {
      std::string text = std::move(r.error().text);
      if (r.error().note && i >= 1) {
        text += fmt::format("\n{} earlier edit(s) in this call were already committed", i);
      }
      return fail(std::move(text));
    }
    wrote = wrote || r->wrote;
    texts.push_back(std::move(r->text));
  }
  ToolOutput out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out.text += "\n\n";
    out.text += texts[i];
  }
  out.no_change = !wrote;
  return out;
}

}  // namespace vesk::tools
