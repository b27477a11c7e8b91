// The content search behind `Grep`: a line-oriented regular-expression searcher, the
// grep-style printer, and the two local tree searches (grep-style lines, and Hashline
// groups that record what they show).
//
// Patterns are RE2: linear time on any pattern, no look-around or backreferences;
// `\w`, `\d`, `\s` and `\b` are ASCII, `\pL`-style classes are Unicode. A match never
// spans lines. Files are searched in parallel, one file per worker thread, and results
// come out in the walk's order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/cancel.h"
#include "core/tools/ignore.h"

namespace vesk::tools {

// A compiled search pattern (case-sensitive unless an inline flag says otherwise).
class LineRegex {
 public:
  // Fails with the engine's description of the fault.
  static Result<LineRegex> compile(std::string_view pattern);
  ~LineRegex();
  LineRegex(LineRegex&&) noexcept;
  LineRegex& operator=(LineRegex&&) noexcept;

  // Calls `on_line(start, end)` for each line of `text` (lines end at "\n", which `end`
  // excludes) holding a match, in order, until it returns false. "^" and "$" match at
  // the ends of each line.
  void matching_lines(std::string_view text,
                      const std::function<bool(size_t start, size_t end)>& on_line) const;
  // False only when no line of `text` can match (a text the pattern's required
  // literals do not occur in); a cheap test before any other work on a file.
  bool may_match(std::string_view text) const;

 public:
  struct Impl;

 private:
  explicit LineRegex(std::unique_ptr<Impl> impl);
  void literal_lines(std::string_view text,
                     const std::function<bool(size_t, size_t)>& on_line) const;
  std::unique_ptr<Impl> impl_;
};

// A file's bytes as the grep-style searcher sees them: a leading UTF-8 byte-order mark
// dropped, UTF-16 text with a byte-order mark converted to UTF-8, and everything from
// the first NUL byte on cut off (binary detection), `nul_offset` saying where it was.
struct SearchText {
  std::string data;
  std::optional<size_t> nul_offset;
};
SearchText decode_for_search(std::string bytes);

// The grep-style lines of one text: a match as "{prefix}:{n}:{line}", a context line as
// "{prefix}-{n}-{line}", "--" between groups that do not touch, each line ending with
// "\n"; at most `max_matches` matching lines (the context after the last one is still
// shown). When `nul_offset` is set and something matched, a last line warns that the
// binary file was cut.
struct GrepLines {
  std::string text;
  size_t matches = 0;
};
GrepLines grep_lines(const LineRegex& regex, const SearchText& text, std::string_view prefix,
                     size_t context, size_t max_matches);

// Fixed limits of the search tools.
inline constexpr size_t kSearchOutputCap = 100000;

// A local search: the root (a directory or one file) and what to look for.
struct LocalSearch {
  std::string root;
  const LineRegex* regex = nullptr;
  const OverrideGlob* glob = nullptr;  // none when absent
  std::optional<std::string> global_excludes{};
  size_t context = 0;
  size_t max_files = 5000;
  size_t max_results = 1000;
  // Worker threads; 0 picks one per core, at most 8.
  size_t threads = 0;
  // The call's token: a cancelled search stops walking and ends with what it has.
  const CancelToken* cancel = nullptr;
};

// The grep-style lines of one file (searched with grep_lines, prefixed with its display
// path); nothing when it cannot be read.
GrepLines grep_file(const LocalSearch& search, const std::string& path, size_t max_matches);

// The grep-style search without caps or notices: each walk step, a file with its lines
// (at most `max_results` matches) or a traversal error, is handed to `on_step` in walk
// order until it returns false. `files_truncated` tells whether the walk stopped at
// `max_files` while every step was consumed.
void grep_tree(const LocalSearch& search,
               const std::function<bool(const std::string& path, const std::string* error,
                                        GrepLines& lines)>& on_step,
               bool& files_truncated);

// The grep-style search of the `replace` edit mode: every file's lines prefixed with its
// display path, then the notices for the output cap, the result and file limits and
// traversal errors. Empty when nothing matched.
std::string grep_local(const LocalSearch& search);

// What the Hashline search needs from the session: recording a shown file returns the
// TAG of its content for the group header.
struct HashlineSearch {
  std::string cwd;                         // display paths are relative to it when below it
  size_t snapshot_limit = 4194304;         // larger files get no header and no record
  size_t result_limit = kSearchOutputCap;  // the tool-result size limit
  // Records `content` (the file as read) with the shown line numbers under `path` and
  // returns the TAG; called on the calling thread, one file at a time.
  std::function<std::string(const std::string& path, std::string_view content,
                            const std::vector<uint64_t>& shown)>
      record;
};

// The search of the `hashline` edit mode: per file a "[PATH#TAG]" group of the matching
// lines with their context, groups separated by "--", and a final notice when matches
// were left out. Binary, non-UTF-8 and unreadable files and traversal errors are passed
// over silently.
std::string grep_local_hashline(const LocalSearch& search, const HashlineSearch& hashline);

}  // namespace vesk::tools
