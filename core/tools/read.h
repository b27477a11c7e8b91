// The `Read` tool: numbered lines of a local file (with a "[PATH#TAG]" header and a
// recorded snapshot in the hashline edit mode), a line range or the raw text of one, a
// resource through its scheme's handler, or a file of the host's virtual file system.
//
// Images never reach this tool: before a `Read` call runs, the tool runner's image step
// decides whether the target is an image and answers such calls itself. Whatever it
// declares no image comes here and is read as text.
//
// A local file is read once: one descriptor, opened without blocking and checked to be
// a regular file, gives the status, the bytes (read whole when they may be shown whole
// or snapshotted, else only the lines asked for), the digest the read ledger keeps and
// the snapshot. Lines are counted one way everywhere (text_lines.h: CR LF, LF and a
// lone CR end a line), as the snapshot and the edit engines count them.
//
// What Read shows stays within the read limit (`tool_result_max_bytes`) whatever the
// file holds, and so does what it reads for it:
// - a whole file over the limit is shown as its first lines and its last lines, each
//   cut after `view_line_bytes(limit)` bytes; the first lines are looked for in the
//   first max(kHeadScanBytes, limit) bytes and the last ones in the last 8 KiB, so a
//   file of any size costs that much;
// - a selected range shown with numbers but without a Hashline header stops at the
//   limit, cutting the line that reaches it, and names the line to continue from;
// - a raw range, or a Hashline view, over the limit is refused, its size told;
// - a range of a file too large to be read whole is found by scanning for line breaks,
//   at most kRangeScanBytes into the file;
// - a resource over the limit is shown like a large file, and a selected part of one
//   over the limit is refused; none of it is handed on whole to become an artifact.
// The limits of the last three leave room for the one-line header that result shaping
// puts in front, so the text never outgrows the result budget there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/tools/path_target.h"
#include "core/tools/read_ledger.h"
#include "core/tools/tool.h"

namespace vesk::tools {

// The `mode` of the read observations `Read` hands the ledger: numbered or Hashline
// views and raw text are remembered apart.
inline constexpr uint8_t kReadModeView = 0;
inline constexpr uint8_t kReadModeRaw = 1;

// A whole file longer than the read limit is shown as its first lines and a tail.
inline constexpr uint64_t kOversizedViewLines = 200;
inline constexpr uint64_t kTailChunkBytes = 8192;
inline constexpr size_t kTailLines = 5;
// The first lines of that view are looked for in at most this many bytes (or the read
// limit, when larger).
inline constexpr uint64_t kHeadScanBytes = 4ull << 20;
// From this size on a selected range is found by streaming instead of loading the file
// (unless the file is small enough to be snapshotted).
inline constexpr uint64_t kStreamingReadBytes = 1048576;
// A streamed range must start within this many bytes of the file.
inline constexpr uint64_t kRangeScanBytes = 1ull << 30;

class ReadTool final : public Tool {
 public:
  // "Read": no flags, read-only, result kind file_read.
  ToolSpec spec() const override;
  // Arguments {"path": text} (also as the one-element array form). A local read's output
  // carries the read observation (resolved path, shown range, raw or view mode, and the
  // file's state as read); the oversized view, the unchanged notice, resources and
  // virtual files carry none.
  Result<ToolOutput> run(const nlohmann::json& args, const ToolContext& ctx) const override;
};

// Line indexes from..to (half open) of a text's lines.
struct LineIndexRange {
  uint64_t from = 0;
  uint64_t to = 0;
  bool operator==(const LineIndexRange&) const = default;
};

// The lines a selector picks out of `total` lines (all without a selector). A start
// beyond the last line fails with "Error: offset {} exceeds total lines {} in {}",
// except a start of 1 on a text without lines, which selects nothing.
Result<LineIndexRange> select_line_range(uint64_t total,
                                         const std::optional<LineSelector>& selector,
                                         std::string_view path);

// The content, or the lines the selector picks out of it joined with "\n". Lines are the
// pieces between "\n" (a "\r" stays in its line; a final "\n" opens no line), as
// resource texts count them. Errors as `select_line_range`, naming `path`.
Result<std::string> apply_resource_selector(std::string_view content,
                                            const std::optional<LineSelector>& selector,
                                            std::string_view path);

// How many bytes of each line the view of an oversized file or resource shows.
uint64_t view_line_bytes(uint64_t limit);

// Nothing when the file is no larger than `limit`, else the view of its first 200 lines
// and last lines with a footer naming the range syntax, within `budget` bytes where
// that can be kept (see the file comment). Errors: `missing_file_message`, "Error:
// cannot read {}: {}" (also for invalid UTF-8 in the lines shown first).
Result<std::optional<std::string>> read_first_lines_view(const std::filesystem::path& path,
                                                         uint64_t limit, uint64_t budget);

// The notice that answers a re-read when the read ledger shows the same lines of the
// unchanged file in the same mode, with no edit and no compaction since; nothing
// otherwise (failures included). `now` is the file's present state; without a digest in
// it, the file is hashed (outside the ledger's lock) only when an entry has one.
// Appends the current snapshot header when there is one.
std::optional<std::string> read_unchanged_check(const ToolContext& ctx,
                                                const std::filesystem::path& path, bool raw,
                                                std::optional<uint64_t> start_line,
                                                std::optional<uint64_t> end_line,
                                                const ObservedFile& now);

// "{n}:{line}" rows from `first` for the lines of `text` (text_lines.h), joined with
// "\n"; "" for a text without lines.
std::string render_numbered_lines(uint64_t first, std::string_view text);

// "" without lines; else "\n...\n" and a row per line ending in "\n": "{n}:{line}"
// numbered so the last is `total` when `exact`, else "…:{line}".
std::string render_tail_lines(const std::vector<std::string>& lines, bool exact, uint64_t total);

// "Error: file not found or unreadable: {path}. Use Glob(pattern='{parent}/*') to
// discover existing files." ("*" for a path without parent).
std::string missing_file_message(const std::filesystem::path& path);

}  // namespace vesk::tools
