#include "core/tools/grep.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/base/fileops.h"
#include "core/base/regular_file.h"
#include "core/base/text.h"
#include "core/tools/path_target.h"
#include "core/tools/snapshot_text.h"
#include "core/tools/text_stream.h"
#include "core/tools/walk.h"
#include "core/tools/walk_order.h"

namespace vesk::tools {

namespace {

// The grep-style lines of the file at `path`, read until `stop` says so.
GrepLines search_file(const LocalSearch& search, const std::string& path, size_t max_matches,
                      bool follow, const StopCheck& stop) {
  auto file = base::open_regular_file(*base::real_file_ops(), path, base::read_only(follow));
  if (!file) return GrepLines{};
  const base::UniqueFd fd(file->fd);
  // One buffer per thread: fresh memory for every file costs more in page faults than
  // the search itself.
  thread_local std::string buffer;
  TextStream text(fd.get(), TextMode::Grep, buffer, stop);
  return grep_lines(*search.regex, text, display_path(path),
                    GrepLimits{search.context, max_matches, search.output_limit, search.line_limit,
                               search.secrets});
}

}  // namespace

GrepLines grep_file(const LocalSearch& search, const std::string& path, size_t max_matches,
                    bool follow) {
  GrepLines out = search_file(search, path, max_matches, follow, StopCheck{search.cancel});
  return out;
}

namespace {

// ---- Parallel search in walk order --------------------------------------------------------

// Files in flight in a search, and the bytes their results may hold while they wait
// to be consumed: a wide window keeps the helpers busy behind a large file that comes
// first, and the budget bounds what they run ahead with.
constexpr size_t kSearchWindow = 1024;
constexpr size_t kSearchResultBudget = size_t{16} << 20;

// The plan of a search's walk.
WalkPlan walk_plan(const LocalSearch& search) {
  WalkPlan plan;
  plan.window = kSearchWindow;
  plan.result_budget = kSearchResultBudget;
  plan.root = search.root;
  plan.options.global_excludes = search.global_excludes;
  plan.options.override_glob = search.glob;
  plan.max_files = search.max_files;
  plan.threads = search.threads;
  plan.cancel = search.cancel;
  return plan;
}

size_t grep_lines_bytes(const GrepLines& lines) { return lines.text.capacity(); }

}  // namespace

// ---- Grep-style tree search -------------------------------------------------------------

Status grep_tree(const LocalSearch& search,
                 const std::function<bool(const std::string& path, const std::string* error,
                                          GrepLines& lines)>& on_step,
                 bool& files_truncated) {
  return run_in_walk_order<GrepLines>(
      walk_plan(search),
      [&](const SearchEntry& entry, const StopCheck& stop) {
        return search_file(search, entry.path, search.max_results, entry.is_root, stop);
      },
      [&](const SearchEntry& entry, GrepLines& lines) {
        return on_step(entry.path, entry.error ? &entry.path : nullptr, lines);
      },
      files_truncated, grep_lines_bytes);
}

Result<std::string> grep_local(const LocalSearch& search) {
  std::string buf;
  size_t total = 0;
  size_t skipped = 0;
  bool files_truncated = false;
  auto searched = run_in_walk_order<GrepLines>(
      walk_plan(search),
      [&](const SearchEntry& entry, const StopCheck& stop) {
        return search_file(search, entry.path, search.max_results, entry.is_root, stop);
      },
      [&](const SearchEntry& entry, GrepLines& lines) {
        if (entry.error) {
          ++skipped;
          return true;
        }
        const size_t remaining = search.max_results - total;
        // Rare: the file holds more matches than the allowance left; search it again
        // with that allowance so that the context after the last match is right.
        if (lines.matches > remaining)
          lines = grep_file(search, entry.path, remaining, entry.is_root);
        if (!lines.text.empty()) {
          if (search.context > 0 && !buf.empty()) buf += "--\n";
          buf += lines.text;
          total += lines.matches;
        }
        if (buf.size() > kSearchOutputCap) {
          buf.resize(uncut_prefix(search.secrets, buf, kSearchOutputCap).size());
          buf += fmt::format("\n... truncated: output > {} bytes", kSearchOutputCap);
          return false;
        }
        if (total >= search.max_results) {
          append_on_new_line(buf, fmt::format("... truncated at {} results", search.max_results));
          return false;
        }
        return true;
      },
      files_truncated, grep_lines_bytes);
  if (!searched) return fail(std::move(searched.error()));
  if (files_truncated) {
    append_on_new_line(buf, fmt::format("... search truncated: scanned first {} files; results "
                                        "may be incomplete",
                                        search.max_files));
  }
  if (skipped > 0)
    append_on_new_line(buf, fmt::format("... skipped {} paths due to traversal errors", skipped));
  return text::lossy_utf8(buf);
}

// ---- Hashline tree search -----------------------------------------------------------------

namespace {

// One searched file of the Hashline search.
struct HashlineFile {
  std::vector<uint64_t> hits;  // matching line numbers, at most the result limit + 1
  uint64_t lines = 0;          // the file's line count
  // Within the snapshot limit: the file as read, with newlines normalised (unless it
  // needs no normalising), and where its lines start there.
  std::string content;
  std::string normalized;
  bool plain = true;  // the content is its own normalised text
  std::vector<size_t> starts;
  // Above it: the lines around the hits, in order, as far as they can be shown (a long
  // one cut).
  bool large = false;
  std::vector<std::pair<uint64_t, std::string>> rows;

  std::string_view text() const { return plain ? content : normalized; }
  std::string_view line(uint64_t number) const {
    const std::string_view t = text();
    const size_t s = starts[number - 1];
    size_t e = number < starts.size() ? starts[number] - 1 : t.size();
    if (e > s && t[e - 1] == '\n') --e;
    return t.substr(s, e - s);
  }
};

size_t hashline_file_bytes(const HashlineFile& f) {
  size_t bytes = f.content.capacity() + f.normalized.capacity() +
                 f.starts.capacity() * sizeof(size_t) + f.hits.capacity() * sizeof(uint64_t);
  for (const auto& row : f.rows) bytes += sizeof(row) + row.second.capacity();
  return bytes;
}

// Rows take at least 3 bytes each ("\n{n}:"), so no more than this many can be shown.
constexpr size_t kMaxShownRows = kSearchOutputCap / 3 + 1;

// The lines within `context` of the first `count` hits (ascending), at most
// kMaxShownRows of them, in ascending order.
std::vector<uint64_t> marked_lines(const std::vector<uint64_t>& hits, size_t count,
                                   uint64_t context, uint64_t lines) {
  std::vector<uint64_t> marked;
  uint64_t next = 1;
  for (size_t i = 0; i < count && marked.size() < kMaxShownRows; ++i) {
    const uint64_t n = hits[i];
    const uint64_t from = std::max(next, n > context ? n - context : 1);
    const uint64_t to = std::min(n > UINT64_MAX - context ? UINT64_MAX : n + context, lines);
    for (uint64_t l = from; l <= to && marked.size() < kMaxShownRows; ++l) marked.push_back(l);
    if (to >= next) next = to + 1;
  }
  return marked;
}

// A file within the snapshot limit, read whole into `bytes`.
HashlineFile small_hashline_file(const std::string& bytes, const LineRegex& regex,
                                 size_t max_hits) {
  HashlineFile f;
  if (std::memchr(bytes.data(), 0, bytes.size()) != nullptr) return f;
  const bool plain = !std::string_view(bytes).starts_with("\xEF\xBB\xBF") &&
                     std::memchr(bytes.data(), '\r', bytes.size()) == nullptr;
  std::string normalized = plain ? std::string() : normalize_newlines(bytes);
  const std::string_view d = plain ? std::string_view(bytes) : std::string_view(normalized);
  // Most files cannot match at all; they are left before the checks and copies that
  // only the shown ones need.
  regex.matching_lines(d, [&](size_t ls, size_t) {
    f.hits.push_back(ls);  // a line start for now; numbered below
    return f.hits.size() < max_hits;
  });
  if (f.hits.empty()) return f;
  if (!simdjson::validate_utf8(bytes.data(), bytes.size())) return HashlineFile{};
  f.content = bytes;
  // The lines are found in the kept text itself: `d` may view a buffer given away here.
  f.plain = plain;
  if (!plain) f.normalized = std::move(normalized);
  const std::string_view text = f.text();
  for (size_t p = 0; p < text.size();) {
    f.starts.push_back(p);
    const void* nl = std::memchr(text.data() + p, '\n', text.size() - p);
    if (!nl) break;
    p = static_cast<size_t>(static_cast<const char*>(nl) - text.data()) + 1;
  }
  for (uint64_t& h : f.hits) {
    h = static_cast<uint64_t>(std::upper_bound(f.starts.begin(), f.starts.end(), h) -
                              f.starts.begin());
  }
  f.lines = f.starts.size();
  return f;
}

// A file above the snapshot limit, streamed twice: once to find the hits and check the
// whole text, once to take the lines around them.
HashlineFile large_hashline_file(int fd, std::string& buffer, const LineRegex& regex,
                                 size_t max_hits, uint64_t context, size_t row_bytes,
                                 const base::SecretMask* secrets, const StopCheck& stop) {
  HashlineFile f;
  f.large = true;
  TextStream text(fd, TextMode::Hashline, buffer, stop);
  text.search_cut_lines(regex);
  std::string_view block;
  uint64_t first_line = 1;
  bool open_line = false;  // the text so far ends inside a line
  while (text.next(block)) {
    size_t counted = 0;
    uint64_t number = first_line;
    if (f.hits.size() < max_hits) {
      matching_lines(regex, text, block, [&](size_t start, size_t) {
        number += count_line_breaks(block.substr(counted, start - counted));
        counted = start;
        f.hits.push_back(number);
        return f.hits.size() < max_hits;
      });
    }
    first_line = number + count_line_breaks(block.substr(counted));
    open_line = !block.empty() && block.back() != '\n';
  }
  if (text.unusable() || text.incomplete() || f.hits.empty()) return HashlineFile{};
  f.lines = first_line - 1 + (open_line ? 1 : 0);

  const std::vector<uint64_t> marked = marked_lines(f.hits, f.hits.size(), context, f.lines);
  text.rewind();
  StreamLineCursor cursor(text);
  uint64_t number = 0;
  std::string_view line;
  size_t bytes = 0;
  for (size_t i = 0; i < marked.size() && bytes <= kSearchOutputCap && cursor.next(number, line);) {
    if (number < marked[i]) continue;
    std::string shown;
    append_cut_line(shown, line, row_bytes, secrets);
    bytes += shown.size() + 1;
    f.rows.emplace_back(number, std::move(shown));
    ++i;
  }
  return f;
}

HashlineFile read_hashline_file(const SearchEntry& entry, const LineRegex& regex, size_t max_hits,
                                size_t snapshot_limit, uint64_t context, size_t row_bytes,
                                const base::SecretMask* secrets, const StopCheck& stop) {
  base::FileOps& ops = *base::real_file_ops();
  auto file = base::open_regular_file(ops, entry.path, base::read_only(entry.is_root));
  if (!file) return HashlineFile{};
  const base::UniqueFd fd(file->fd);
  thread_local std::string buffer;
  const size_t bound = snapshot_limit == SIZE_MAX ? SIZE_MAX : snapshot_limit + 1;
  if (!base::read_open_file_into(ops, fd.get(), buffer, bound)) return HashlineFile{};
  if (buffer.size() <= snapshot_limit) return small_hashline_file(buffer, regex, max_hits);
  return large_hashline_file(fd.get(), buffer, regex, max_hits, context, row_bytes, secrets, stop);
}

}  // namespace

constexpr std::string_view kUnseenNotice =
    "... truncated: additional matches were not shown and are not marked seen";

Result<std::string> grep_local_hashline(const LocalSearch& search, const HashlineSearch& hashline) {
  std::string out;
  size_t count = 0;
  bool truncated = false;
  bool files_truncated = false;
  const std::string cwd_prefix = hashline.cwd.ends_with('/') ? hashline.cwd : hashline.cwd + "/";
  // Rows leave room for the notice (and its line feed): a longer result would be cut to
  // the tool-result limit after its rows were recorded as seen.
  const size_t limit = std::min(kSearchOutputCap, hashline.result_limit);
  const size_t group_cap = limit > kUnseenNotice.size() + 1 ? limit - kUnseenNotice.size() - 1 : 0;
  const size_t row_bytes = search_row_bytes(limit);
  auto searched = run_in_walk_order<HashlineFile>(
      walk_plan(search),
      [&](const SearchEntry& entry, const StopCheck& stop) {
        return read_hashline_file(entry, *search.regex, search.max_results + 1,
                                  hashline.snapshot_limit, search.context, row_bytes,
                                  search.secrets, stop);
      },
      [&](const SearchEntry& entry, HashlineFile& f) {
        if (entry.error || f.hits.empty()) return true;
        size_t allowed = std::min(f.hits.size(), search.max_results - count);
        if (allowed < f.hits.size()) truncated = true;
        count += allowed;
        const std::vector<uint64_t> marked = marked_lines(f.hits, allowed, search.context, f.lines);
        if (marked.empty()) return !truncated;

        const std::string shown =
            display_path(entry.path.starts_with(cwd_prefix)
                             ? std::string_view(entry.path).substr(cwd_prefix.size())
                             : std::string_view(entry.path));
        const size_t before = out.empty() ? 0 : 4;
        std::string group;
        if (f.large) {
          // The file's rows are a prefix of what it marked; a row past them could not
          // be shown anyway.
          size_t j = 0;
          for (uint64_t l : marked) {
            while (j < f.rows.size() && f.rows[j].first < l) ++j;
            if (j == f.rows.size() || f.rows[j].first != l) {
              truncated = true;
              break;
            }
            std::string row =
                fmt::format("{}{}:{}:{}", group.empty() ? "" : "\n", shown, l, f.rows[j].second);
            // Within the same room as a shown group: rows past it would have the result
            // cut in the middle, where the rows of the files before may have been
            // recorded as seen.
            if (out.size() + before + group.size() + row.size() > group_cap) {
              truncated = true;
              break;
            }
            group += row;
          }
        } else {
          // The TAG is four characters; the header's length is known before recording.
          const size_t header = shown.size() + 7;
          size_t size = header;
          std::string body;
          // The rows shown whole: a cut one was not seen, and no edit may anchor on it.
          std::vector<uint64_t> seen;
          for (uint64_t l : marked) {
            std::string row = fmt::format("\n{}:", l);
            const bool cut = append_cut_line(row, f.line(l), row_bytes, search.secrets);
            if (out.size() + before + size + row.size() > group_cap) {
              truncated = true;
              break;
            }
            size += row.size();
            body += row;
            if (!cut) seen.push_back(l);
          }
          if (!body.empty()) {
            const std::string tag = hashline.record(entry.path, f.content, seen);
            group = fmt::format("[{}#{}]", shown, tag) + body;
          }
        }
        if (!group.empty()) {
          if (!out.empty()) out += "\n--\n";
          out += group;
        }
        return !truncated;
      },
      files_truncated, hashline_file_bytes);
  if (!searched) return fail(std::move(searched.error()));
  if (truncated || files_truncated) {
    if (!out.empty() && !out.ends_with('\n')) out += '\n';
    out += kUnseenNotice;
  }
  return out;
}

}  // namespace vesk::tools
