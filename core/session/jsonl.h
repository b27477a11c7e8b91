// JSON-lines journals (conversation.jsonl, usage.jsonl, artifacts/index.jsonl):
// files that only grow, one compact JSON value and "\n" per record.
//
// A crash in the middle of an append can leave a last line without its newline
// or a partial line. The appender repairs the tail before every append, so a new
// record never glues onto a torn one, while a complete record that only lost its
// newline keeps it. The repair reads the last line only, backwards in 8 KiB
// windows, so appending costs O(record), not O(file).
//
// Nothing here locks: each journal has one owner that holds its own writer lock
// while it appends. All file work goes through base::FileOps.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/fileops.h"
#include "core/base/redact.h"

namespace vesk::session {

// The longest line of a journal that is read or repaired. A message line holds at most
// a tool result or a prompt (tens of megabytes at the very most); a longer one is
// damaged or planted (a sparse file of terabytes without a line feed), and is refused
// rather than held whole or scanned to its start.
inline constexpr size_t kMaxJsonlLineBytes = size_t{256} << 20;

// Size of the windows in which the repair scans backwards for the last "\n".
inline constexpr size_t kTailScanWindow = 8192;

// Appends one record. `line` is the complete line: the caller's compact JSON text
// with its final "\n" already appended, with the secrets masked (every journal of the
// session is written here, and the mask is part of what it takes: base::MaskedText, or
// the form below that masks `secrets` itself). A record the readers would refuse
// (longer than kMaxJsonlLineBytes, or not one JSON value within their limits) is refused
// before the file is touched. The file is opened once for reading and appending
// (created 0666 before the umask when missing, its directory must exist), its tail
// repaired, the bytes written in one write-all and, when `sync` is set, fsynced. The
// file is opened as open_session_file opens it: a link, a FIFO or a device in its place
// is refused, never repaired or written. A write that fails part-way is cut back at once
// to the length before it (append_or_cut_back; "failed to write {path}: ..." names the
// journal, with the system's errno); other steps return the operating system's error of
// whichever failed.
Status append_jsonl_record(base::FileOps& ops, const std::filesystem::path& path,
                           const base::MaskedText& line, bool sync);
inline Status append_jsonl_record(base::FileOps& ops, const std::filesystem::path& path,
                                  std::string_view line, bool sync,
                                  const base::SecretMask& secrets) {
  return append_jsonl_record(ops, path, base::MaskedText(secrets, line), sync);
}

// Why append_or_cut_back failed: the write's error, and whether the file was cut back to
// where it ended before.
struct AppendFailure {
  Error error;
  bool cut_back = false;
};

// Writes `bytes` at the end of the journal open (appending) on `fd`, which ended at
// `end` before (nullopt: unknown), in one write-all. A write that fails part-way (a full
// disk) leaves the start of the bytes: the file is cut back to `end` at once, so that it
// ends with its last whole record whatever comes next. When `end` is unknown or the cut
// fails, the failure says so and the file's tail may be torn (repair_open_jsonl_tail
// mends it before the next append).
std::expected<void, AppendFailure> append_or_cut_back(base::FileOps& ops, int fd,
                                                      std::string_view bytes,
                                                      std::optional<off_t> end);

// Makes the file end at a record boundary. A missing or empty file, or one that
// ends with "\n", is left alone; anything but a regular file is refused unchanged
// (open_session_file). A last line that parses as one JSON value (with
// only white space after it) gets its "\n"; any other last line is cut off. Only
// text after the last "\n" is ever removed. Errors are the operating system's, and
// "cannot repair {path}: its last line is longer than {} bytes" (kind Corruption;
// kMaxJsonlLineBytes), which leaves the file as it is.
Status repair_jsonl_tail(base::FileOps& ops, const std::filesystem::path& path);

// The same repair on `fd`, a descriptor of the file at `path` open for reading and
// writing (appending allowed); the path only names the file in errors.
Status repair_open_jsonl_tail(base::FileOps& ops, const std::filesystem::path& path, int fd);

// Calls `visit(line_number, line)` for every line of `text`, numbered from 1
// (every line counts). Lines are split at "\n"; a "\r" before it is dropped. A last
// line without "\n" is visited too (a complete record may have lost its newline).
template <class Visit>
void for_each_jsonl_line(std::string_view text, Visit&& visit) {
  size_t number = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    visit(++number, line);
  }
}

// Parses every line of `text` (the whole content of the journal at `path`; the
// path only names it) and returns the values in file order. Empty and
// white-space-only lines are skipped, so is every line that does not parse as one
// JSON value; a torn tail therefore costs nothing but itself. Never fails.
std::vector<nlohmann::json> read_jsonl_lossy(const std::filesystem::path& path,
                                             std::string_view text);

// Reads the journal at `path` and parses it as read_jsonl_lossy does. A missing
// file gives an empty list; other read errors are returned.
Result<std::vector<nlohmann::json>> read_jsonl_file_lossy(base::FileOps& ops,
                                                          const std::filesystem::path& path);

}  // namespace vesk::session
