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
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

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

// The file beside it that keeps the server window the session learned, with the server
// and model it was learned from (learned_window_server):
//   {"server":"<64 hexadecimal digits>","server_window":32768}
inline constexpr std::string_view kServerWindowFileName = "server-window.json";

// The name of the model server and model a window is learned from: a digest of the chat
// endpoint and the model (the endpoint may carry credentials, which the file must not).
std::string learned_window_server(std::string_view endpoint, std::string_view model);

// The smallest context window, in tokens, that a model server showed by refusing a
// request as too long; 0 while none did. One is shared by a session and the sub-agents
// it starts, so that what any of them learns holds for the whole run, and is kept in the
// file of the session that made it (`server-window.json`) with the server and model of
// the run, so that the next run of that session against the same ones starts from it (a
// window learned from one server says nothing of another's). Losing the file costs one
// refused request, so a failed write changes nothing else.
class LearnedWindow {
 public:
  LearnedWindow(std::filesystem::path path, std::shared_ptr<base::FileOps> ops,
                std::string server, uint64_t tokens);
  LearnedWindow(const LearnedWindow&) = delete;
  LearnedWindow& operator=(const LearnedWindow&) = delete;

  uint64_t tokens() const { return tokens_.load(std::memory_order_acquire); }
  // Lowers the window to `tokens` (0 changes nothing) and stores it; whether it lowered.
  bool lower(uint64_t tokens);

 private:
  const std::filesystem::path path_;
  const std::shared_ptr<base::FileOps> ops_;
  const std::string server_;  // learned_window_server
  std::atomic<uint64_t> tokens_;
  std::mutex write_mu_;  // keeps the stores in the order of the values
};

// The window that `server-window.json` text states when it was learned from `server`; 0
// for anything else (the file is a hint: a damaged, planted or other server's one is
// passed over).
uint64_t read_server_window_json(std::string_view bytes, std::string_view server);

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
                   PersistenceFaultLatch persistence_fault, base::SecretMask secrets,
                   std::string server = {}, uint64_t server_window = 0);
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

  // The smallest context window, in tokens, that a model server showed to this session,
  // a run it belongs to, or an earlier run of it (LearnedWindow); 0 while none did.
  uint64_t server_window() const { return server_window_->tokens(); }
  // Lowers the window to `tokens` (a value of 0 changes nothing); whether it lowered.
  bool note_server_window(uint64_t tokens) { return server_window_->lower(tokens); }
  // Makes this record share the window of `parent` (a sub-agent's record, that of the
  // session that started it), lowered to what this one knows. Only before the record is
  // in use.
  void share_server_window(const CompactionRecord& parent);

  // The texts of the active conversation cut to fit a learned window, by a key of the
  // cutter's (agent::MessageFitter), so that each is cut, and kept whole as an artifact,
  // once in the life of the record.
  std::optional<std::string> window_cut(const std::string& key) const;
  void keep_window_cut(std::string key, std::string text);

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
  std::shared_ptr<LearnedWindow> server_window_;
  mutable std::mutex cuts_mu_;  // guards window_cuts_
  std::unordered_map<std::string, std::string> window_cuts_;
  const std::shared_ptr<std::atomic<uint64_t>> shared_generation_;
};

// Opens the compaction record of the session whose `summary.txt` is at
// `summary_path`: reads `context-state.json` beside it (a missing file is the
// default record) and the window `server-window.json` keeps for `server`
// (learned_window_server of the run's endpoint and model), and rewrites `summary.txt`
// through the plain publisher when it does not hold exactly the summary and one "\n"
// (an equal file is left alone). `secrets` are masked in both files.
// Errors, returned without the file name: the operating system's message when
// the state file cannot be examined for any reason but its absence or cannot be
// read, the JSON reader's message, or the publisher's error. `pool` (may be null)
// must outlive the record, and update and flush_summary, which wait for their
// writes on it, must not run as jobs of it; a null `persistence_fault` gets a new
// empty latch.
Result<std::shared_ptr<CompactionRecord>> open_session_context(
    const std::filesystem::path& summary_path, base::SecretMask secrets,
    std::shared_ptr<base::FileOps> ops = base::real_file_ops(), async::BlockingPool* pool = nullptr,
    PersistenceFaultLatch persistence_fault = nullptr, std::string server = {});

// record.snapshot().
Result<CompactionState> snapshot_compaction_state(const CompactionRecord& record);

}  // namespace vesk::session
