// The content search behind `Grep`: the two local tree searches (grep-style lines, and
// Hashline groups that record what they show).
//
// Every file is read in bounded pieces (text_stream.h), matched a block of lines at a
// time (line_regex.h), and printed grep-style (grep_print.h); files are searched on a few
// threads while the walk goes on, and results come out in the walk's order
// (walk_order.h).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/redact.h"
#include "core/cancel.h"
#include "core/tools/grep_print.h"
#include "core/tools/ignore.h"
#include "core/tools/line_regex.h"

namespace vesk::tools {

// Fixed limits of the search tools.
inline constexpr size_t kSearchOutputCap = 100000;

// The bytes of a line a search result shows of it: a longer line is shown cut
// (append_cut_line). Fifty such lines fit in a result of `limit` bytes, so that one
// long line (a minified bundle, generated JSON) neither fills the result nor hides the
// matches after it.
constexpr size_t search_row_bytes(size_t limit) { return std::max<size_t>(256, limit / 50); }

// A local search: the root (a directory or one file) and what to look for.
struct LocalSearch {
  std::string root;
  const LineRegex* regex = nullptr;
  const OverrideGlob* glob = nullptr;  // none when absent
  std::optional<std::string> global_excludes{};
  size_t context = 0;
  size_t max_files = 5000;
  size_t max_results = 1000;
  // A file's lines are built only so far past this many bytes: the output is cut at
  // the cap anyway.
  size_t output_limit = kSearchOutputCap + 1;
  // Longer lines are shown cut.
  size_t line_limit = search_row_bytes(kSearchOutputCap);
  // The secrets that a cut of a line or of the output keeps whole or leaves out (none
  // when null): the output is masked only after it is cut.
  const base::SecretMask* secrets = nullptr;
  // Threads searching, the calling one included; 0 picks one per core, at most 8.
  size_t threads = 0;
  // The call's token: a cancelled search stops walking and reading and ends with what
  // it has.
  const CancelToken* cancel = nullptr;
};

// The grep-style lines of one file (prefixed with its display path); nothing when it
// cannot be opened or is no regular file. `follow` says whether a link at `path` is
// followed (only for a root given as a link).
GrepLines grep_file(const LocalSearch& search, const std::string& path, size_t max_matches,
                    bool follow = false);

// The grep-style search without caps or notices: each walk step, a file with its lines
// (at most `max_results` matches) or a traversal error, is handed to `on_step` in walk
// order until it returns false. `files_truncated` tells whether the walk stopped at
// `max_files` while every step was consumed. Fails when searching threw.
Status grep_tree(const LocalSearch& search,
                 const std::function<bool(const std::string& path, const std::string* error,
                                          GrepLines& lines)>& on_step,
                 bool& files_truncated);

// The grep-style search of the `replace` edit mode: every file's lines prefixed with its
// display path (a line longer than `line_limit` cut), then the notices for the output
// cap, the result and file limits and traversal errors. Empty when nothing matched.
Result<std::string> grep_local(const LocalSearch& search);

// What the Hashline search needs from the session: recording a shown file returns the
// TAG of its content for the group header.
struct HashlineSearch {
  std::string cwd;                         // display paths are relative to it when below it
  size_t snapshot_limit = 4194304;         // larger files get no header and no record
  size_t result_limit = kSearchOutputCap;  // the tool-result size limit
  // Records `content` (the file as read) with the line numbers shown whole (none when
  // every row shown was cut) under `path` and returns the TAG; called on the calling
  // thread, one file at a time.
  std::function<std::string(const std::string& path, std::string_view content,
                            const std::vector<uint64_t>& shown)>
      record;
};

// The search of the `hashline` edit mode: per file a "[PATH#TAG]" group of the matching
// lines with their context, groups separated by "--", and a final notice when matches
// were left out. A line longer than search_row_bytes of the result limit is shown cut
// and is not recorded as seen. Binary, non-UTF-8 and unreadable files and traversal
// errors are passed over silently.
Result<std::string> grep_local_hashline(const LocalSearch& search, const HashlineSearch& hashline);

}  // namespace vesk::tools
