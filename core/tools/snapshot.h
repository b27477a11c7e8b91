// File snapshots and the Hashline view.
//
// Every editable view of a file that the tools print carries a "[PATH#TAG]" header
// naming a snapshot of the content shown. The session's `SnapshotHistory` remembers
// those snapshots (at most 4 per file, 30 files and 64 MiB of content), the lines of
// each that the model has been shown, one rollback baseline per recently read or
// written file, a counter of repeated no-op edits and the TAGs that edits issued.
// It lives in memory only and starts empty with every process.
//
// This module also holds what every producer of a header shares besides the text rules
// of snapshot_text.h (newlines, line numbering, the TAG): line-ending detection and
// restoring, the numbered view, the warnings block of edit results and the lenient
// path resolution that gives each file the key its snapshots live under.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/tools/snapshot_text.h"  // normalize_newlines, split_normalized_lines, snapshot_tag

namespace vesk::tools {

struct FileState;

// At most this many snapshots per path, paths, retained content bytes and baselines.
inline constexpr size_t kSnapshotsPerPath = 4;
inline constexpr size_t kMaxSnapshotPaths = 30;
inline constexpr uint64_t kMaxRetainedSnapshotBytes = 64ull * 1024 * 1024;
inline constexpr size_t kMaxRollbackBaselines = 30;
// The absolute cap of the editable size limit.
inline constexpr uint64_t kMaxEditableBytes = 4ull * 1024 * 1024;

// The largest content that `Read`, `Grep` and `Write` snapshot (and show with a header):
// the smaller of `file_write_max_bytes` and 4 MiB.
uint64_t editable_size_limit(uint64_t file_write_max_bytes);

// Canonical form of `path` even when its last components do not exist yet: the longest
// ancestor the file system can canonicalise (absolute, links resolved) with the rest of
// the path appended again. A path none of whose ancestors can be canonicalised, or
// whose last component is "..", comes back unchanged. Reads the file system only.
std::filesystem::path resolve_path_lenient(const std::filesystem::path& path);

// The map key of a path: its components joined by single "/" with "." components and
// a trailing "/" dropped, so "a//b/./c/" and "a/b/c" name one key.
std::string snapshot_path_key(const std::filesystem::path& path);

struct BomCrlf {
  bool had_bom = false;    // the bytes begin with EF BB BF
  bool used_crlf = false;  // there is a "\n" and every "\n" follows a "\r"
};
BomCrlf detect_bom_crlf(std::string_view bytes);

// The bytes to write for normalised `text`: "\n" as "\r\n" when `used_crlf`, then a
// leading U+FEFF when `had_bom`.
std::string restore_line_endings(bool had_bom, bool used_crlf, std::string_view text);

// "[PATH#TAG]" and, for every line of `text`, "\n" and "{number}:{line}" counting up
// from `first_line`. No line break at the end.
std::string render_hashline_view(std::string_view path, std::string_view tag, uint64_t first_line,
                                 std::string_view text);

// "" for no warnings, else "\nWarnings:\n" and the warnings joined with "\n".
std::string render_warnings_block(const std::vector<std::string>& warnings);

// An ordered set of line numbers (counted from 1), held as disjoint ranges so that a
// whole file shown at once costs one entry. Line 0 is never stored.
class LineSet {
 public:
  LineSet() = default;
  // The lines first..last inclusive (nothing when last < first).
  static LineSet range(uint64_t first, uint64_t last);

  void insert(uint64_t line) { insert_range(line, line); }
  void insert_range(uint64_t first, uint64_t last);
  void merge(const LineSet& other);
  bool contains(uint64_t line) const;
  bool empty() const { return ranges_.empty(); }
  // first -> last inclusive, disjoint and not adjacent, in order.
  const std::map<uint64_t, uint64_t>& ranges() const { return ranges_; }
  bool operator==(const LineSet&) const = default;

 private:
  std::map<uint64_t, uint64_t> ranges_;
};

// One recorded content of a file.
struct FileSnapshot {
  std::string tag{};             // four uppercase hexadecimal digits
  std::filesystem::path path{};  // the canonical path it was recorded under
  std::string content{};         // normalised text
  LineSet seen_lines{};          // lines tool output has shown for this content
  bool had_bom = false;
  bool used_crlf = false;
};

// What a rollback restores a file to: its content as the model last read or wrote it,
// byte for byte (mixed line breaks and lone CRs included), and what the session's
// tools last wrote to the file, so that a rollback can tell its own writes from
// another's.
struct RollbackBaseline {
  std::string tag{};             // the TAG of the content
  std::filesystem::path path{};  // the canonical path it was set under
  std::string bytes{};           // exactly as read or written
  // SHA-256 (lowercase hex) of the bytes the tools last wrote to the file; none while
  // they wrote nothing the history knows of.
  std::optional<std::string> written_sha256{};
  // Their length, beside the digest: a file of another length is not what they wrote
  // and need not be read to tell.
  std::optional<uint64_t> written_size{};
  bool operator==(const RollbackBaseline&) const = default;
};

// The last no-op Hashline input on a path and how often it came in a row.
struct NoopRepeat {
  std::string payload{};
  uint8_t count = 1;
};

// The session's file snapshots. Not thread-safe: every call except construction is
// made while holding the file-state lock (`FileState::mu`). Calls that take a path
// resolve it with `resolve_path_lenient` unless they say the path must be canonical.
class SnapshotHistory {
 public:
  // Records `content` (the file's bytes as UTF-8 text) for `path` with the lines shown
  // now, and returns a copy of the resulting newest snapshot, whose TAG goes into the
  // header. Identical content recorded again only merges the seen lines, refreshes the
  // line-ending flags and recency. `update_baseline` also makes a copy the path's
  // rollback baseline (Read, Grep and Write set it; edits do not).
  FileSnapshot record_snapshot(const std::filesystem::path& path, std::string_view content,
                               const LineSet& shown, bool update_baseline);

  // Records content an edit wrote (no baseline change) and keeps the path's issued TAGs
  // to those still retained plus the new one.
  FileSnapshot record_edit_snapshot(const std::filesystem::path& path, std::string_view content,
                                    const LineSet& shown);

  // Copies of the snapshots of canonical `path` whose TAG equals `tag` (ASCII case
  // ignored), newest first.
  std::vector<FileSnapshot> snapshots_with_tag(const std::filesystem::path& path,
                                               std::string_view tag) const;

  // Copies of every snapshot of canonical `path`, newest first.
  std::vector<FileSnapshot> snapshots_for(const std::filesystem::path& path) const;

  // Every other retained path with the same final component as `path` that holds a
  // snapshot with `tag` (ASCII case ignored); in no particular order.
  std::vector<std::filesystem::path> candidates_by_filename_and_tag(
      const std::filesystem::path& path, std::string_view tag) const;

  // The TAG of the path's newest snapshot, or none.
  std::optional<std::string> latest_tag(const std::filesystem::path& path) const;

  // Whether an edit result issued `tag` (ASCII case ignored) for the path.
  bool tag_issued_by_edit(const std::filesystem::path& path, std::string_view tag) const;

  // Adds `lines` (0 skipped) to the seen lines of every snapshot of the path whose TAG
  // equals `tag` (ASCII case ignored) and whose content is byte-equal to `content`.
  void mark_lines_seen(const std::filesystem::path& path, std::string_view tag,
                       std::string_view content, const LineSet& lines);

  // 1 for a new payload on the path, else the raised count (stops at 255).
  uint8_t count_noop_repeat(const std::filesystem::path& path, std::string_view payload);
  // Forgets the path's no-op record; with `payload`, a record of exactly that payload stays.
  void clear_noop_repeat(const std::filesystem::path& path,
                         std::optional<std::string_view> payload = std::nullopt);

  // Carries the snapshots, rollback baseline and issued TAGs of `from` over to `to` after
  // the file was moved on disk; contents `to` already had stay behind the moved ones.
  void move_path_state(const std::filesystem::path& from, const std::filesystem::path& to);

  // A copy of the path's rollback baseline: the bytes Read, Grep or Write last produced
  // for it, with the digest of what the tools wrote to it since.
  std::optional<RollbackBaseline> snapshot_for_path(const std::filesystem::path& path) const;

  // Notes that a tool wrote `bytes` to the path (Write, and the edit writers after each
  // commit), so that a rollback undoes that write only while the file still holds it.
  // Kept with the path's rollback baseline: without one there is nothing to restore and
  // nothing is noted.
  void note_written(const std::filesystem::path& path, std::string_view bytes);

  // Content bytes of all snapshots (baselines not counted).
  uint64_t retained_bytes() const { return retained_bytes_; }
  // Paths with snapshots, least recently recorded first.
  const std::vector<std::string>& history_order() const { return history_order_; }
  // Paths with a rollback baseline, least recently set first.
  const std::vector<std::string>& baseline_order() const { return baseline_order_; }

 private:
  FileSnapshot record_under_key(const std::string& key, std::string_view content,
                                const LineSet& shown, bool update_baseline);
  void set_baseline(const std::string& key, std::string tag, std::string_view bytes);
  void touch_history_order(const std::string& key);
  void drop_path(const std::string& key);
  void evict();

  std::map<std::string, std::vector<FileSnapshot>> history_;  // newest first
  std::vector<std::string> history_order_;
  std::map<std::string, RollbackBaseline> rollback_baselines_;
  std::vector<std::string> baseline_order_;
  std::map<std::string, NoopRepeat> noop_repeats_;
  std::map<std::string, std::set<std::string>> edit_tags_;
  uint64_t retained_bytes_ = 0;
};

// The history behind `state`. The caller holds `state.mu`.
SnapshotHistory& snapshot_history(FileState& state);

// Notes a tool's write of `bytes` to `path` in the session's history, taking the
// file-state lock (for writers that do not hold it; the Hashline engine, which does,
// calls `note_written` on the history itself). Nothing without a file state.
void note_file_written(const std::shared_ptr<FileState>& state, const std::filesystem::path& path,
                       std::string_view bytes);

}  // namespace vesk::tools
