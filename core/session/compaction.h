// The compaction projection: where the active conversation starts and the
// summary of what came before it.
//
// `context-state.json` is the authority:
//   {
//     "active_start": 3,
//     "summary": "a\nb"
//   }
// (two-space indent, no newline after the brace). `summary.txt` beside it holds
// the summary and one "\n" for people and tools outside the agent; it follows the
// state file immediately when its write succeeds, else at the next update, the
// shutdown flush, or the next start of the session.
//
// The compaction record holds the live copy behind a read-write lock. Both files
// of an update go through the verified state-file publisher with the session's
// persistence-fault latch; the writes run on the blocking pool when one is given.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/fileops.h"
#include "core/base/redact.h"
#include "core/session/state_file.h"

namespace vesk::async {
class BlockingPool;
}

namespace vesk::session {

// The file name of the state file, beside `summary.txt`.
inline constexpr std::string_view kContextStateFileName = "context-state.json";

struct CompactionState {
  uint64_t active_start = 0;  // index of the first message of the active conversation
  std::string summary{};      // summary of the messages before it; empty when none

  bool operator==(const CompactionState&) const = default;
};

// Appends the `context-state.json` text of `state` to `out`.
void write_compaction_state_json(const CompactionState& state, std::string& out);

// Reads `context-state.json` bytes. Empty or ASCII-white-space-only text is the
// default record. Otherwise the JSON object (keys in any order, unknown keys
// ignored) or a two-element array [active_start, summary]. Errors carry the JSON
// reader's message ("missing field `summary`", "duplicate field `active_start`
// at line 3 column 16", "invalid type: ...", syntax errors with their position).
Result<CompactionState> read_compaction_state_json(std::string_view bytes);

// The `summary.txt` text of `state`: the summary and one "\n".
std::string summary_projection_text(const CompactionState& state);

// The session's compaction record (as far as its files go). Shared by the
// session's tasks; the counters and the stale flag are atomics, `state` has its
// own lock, held only to copy or store a record. Whole updates are not
// serialised here: their writers (the start-up repair, then the compaction
// routine) never overlap.
class CompactionRecord {
 public:
  CompactionRecord(std::filesystem::path summary_path, CompactionState state,
                   std::shared_ptr<base::FileOps> ops, async::BlockingPool* pool,
                   PersistenceFaultLatch persistence_fault, base::SecretMask secrets);
  CompactionRecord(const CompactionRecord&) = delete;
  CompactionRecord& operator=(const CompactionRecord&) = delete;

  const std::filesystem::path& summary_path() const { return summary_path_; }
  const std::filesystem::path& state_path() const { return state_path_; }
  const PersistenceFaultLatch& persistence_fault() const { return persistence_fault_; }

  // True while the last `summary.txt` write of an update failed.
  bool summary_stale() const { return summary_stale_.load(std::memory_order_acquire); }
  // Raised by one with every projection update.
  uint64_t projection_generation() const {
    return projection_generation_.load(std::memory_order_acquire);
  }
  // The same count in a cell the session and tool contexts share.
  const std::shared_ptr<std::atomic<uint64_t>>& shared_generation() const {
    return shared_generation_;
  }

  // A copy of the current state, or "context state lock poisoned" once a writer
  // failed while holding the lock.
  Result<CompactionState> snapshot() const;

  // Replaces the projection: `context-state.json` first (a failure returns with
  // nothing changed), then the live state, then `summary.txt`. A failed
  // `summary.txt` write is returned but leaves the new state in place and marks
  // the summary stale. Both counters rise once the state is stored. A live state
  // that cannot be stored (out of memory) poisons the record: this call returns
  // "failed to store the compaction state: {reason}", later ones the poisoned-lock
  // error.
  Status update(const CompactionState& next);

  // The shutdown flush: rewrites `summary.txt` from the live state when it is
  // stale; otherwise writes nothing.
  Status flush_summary();

 private:
  // A verified publish of `bytes` to `target`, on the pool when there is one.
  Status publish_verified(const std::filesystem::path& target, std::string bytes) const;

  const std::filesystem::path summary_path_;
  const std::filesystem::path state_path_;
  const std::shared_ptr<base::FileOps> ops_;
  async::BlockingPool* const pool_;
  const PersistenceFaultLatch persistence_fault_;
  const base::SecretMask secrets_;  // masked in both files

  mutable std::shared_mutex mu_;  // guards state_ and poisoned_
  CompactionState state_;
  bool poisoned_ = false;

  std::atomic<bool> summary_stale_{false};
  std::atomic<uint64_t> projection_generation_{0};
  const std::shared_ptr<std::atomic<uint64_t>> shared_generation_;
};

// Opens the compaction record of the session whose `summary.txt` is at
// `summary_path`: reads `context-state.json` beside it (a missing file is the
// default record) and rewrites `summary.txt` through the plain publisher when it
// does not hold exactly the summary and one "\n" (an equal file is left alone).
// Errors, returned without the file name: the operating system's message when
// the state file cannot be examined for any reason but its absence or cannot be
// read, the JSON reader's message, or the publisher's error. `pool` (may be null)
// must outlive the record, and update and flush_summary, which wait for their
// writes on it, must not run as jobs of it; a null `persistence_fault` gets a new
// empty latch.
Result<std::shared_ptr<CompactionRecord>> open_session_context(
    const std::filesystem::path& summary_path, base::SecretMask secrets,
    std::shared_ptr<base::FileOps> ops = base::real_file_ops(), async::BlockingPool* pool = nullptr,
    PersistenceFaultLatch persistence_fault = nullptr);

// record.snapshot().
Result<CompactionState> snapshot_compaction_state(const CompactionRecord& record);

}  // namespace vesk::session
