// Session statistics: running counters of turns, model requests and tokens,
// kept in memory by a StatsStore and written whole to `stats.json` when asked.
//
// `stats.json` is one compact JSON object, keys in the field order of Stats,
// followed by "\n". A new session's file is write_stats_json(Stats{}) + "\n".
// Every addition saturates at UINT64_MAX instead of wrapping.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/async/fair_mutex.h"
#include "core/base/error.h"
#include "core/base/fileops.h"
#include "core/session/usage.h"

namespace vesk::async {
class BlockingPool;
}

namespace vesk::session {

enum class StateTextPublish : uint8_t;  // core/session/state_file.h

// The content of `stats.json`, fields in key order.
struct Stats {
  uint64_t current_turn_count = 0;     // turns started (one per user prompt)
  uint64_t agent_request_count = 0;    // model requests of turns, finished sub-agent runs' included
  uint64_t compact_request_count = 0;  // summary requests of the compaction routine
  uint64_t sub_agent_request_count = 0;  // finished sub-agent runs
  uint64_t total_input_tokens = 0;
  uint64_t total_output_tokens = 0;
  uint64_t total_cache_read_tokens = 0;
  uint64_t total_cache_creation_tokens = 0;
  uint64_t current_context_tokens = 0;  // all four counts of the last agent request
  std::string last_updated{};           // RFC 3339 UTC of the last recording; empty before

  bool operator==(const Stats&) const = default;
};

// The compact JSON text of `stats` (no newline).
std::string write_stats_json(const Stats& stats);

// Parses the text of `stats.json`: one JSON object and only white space after it.
// Missing keys take their defaults and unknown keys are skipped; a duplicate key
// ("duplicate field `x`"), a counter that is not a u64 or a `last_updated` that is
// not a string is an error with the JSON reader's message.
Result<Stats> read_stats_json(std::string_view text);

// Loads `stats.json`: a missing file, or one that is empty or only white space,
// gives all zeros. Errors: "failed to read stats {path}: {cause}" when the file
// cannot be examined or read, "corrupt stats {path}: {parser message}".
Result<Stats> load_stats(const std::filesystem::path& path, base::FileOps& ops);

// The statistics of one session, shared by its tasks. Recording takes the write
// lock; snapshots and publishes take the read lock, and a publish holds it until
// the file is written, so the file never shows a half-applied change and a
// recording waits for a publish in progress. Publishes (and syncs) run one at a
// time, so whether the file's last replacement is synced is known exactly.
class StatsStore {
 public:
  // `pool` runs the file writes (null: the publishing thread writes itself); it
  // must outlive the store. A publish waits for its write while holding the read
  // lock, so neither publish_stats nor a recording operation may run as a job of
  // `pool`: with every worker waiting, the write could never start. The dirty
  // flag starts cleared, the change counter at 0.
  StatsStore(Stats initial, std::filesystem::path path,
             std::shared_ptr<base::FileOps> ops = base::real_file_ops(),
             async::BlockingPool* pool = nullptr);
  StatsStore(const StatsStore&) = delete;
  StatsStore& operator=(const StatsStore&) = delete;

  // A turn has begun.
  void record_turn_start();
  // A finished model request of a turn: counts it, adds its tokens and makes its
  // four counts the current context size.
  void record_agent_request(const TokenUsage& usage);
  // The compaction routine's finished summary request; the context size stays.
  void record_compaction_request(const TokenUsage& usage);
  // A finished sub-agent run with its request count and token totals.
  void record_sub_agent_request(uint64_t request_count, uint64_t input_tokens,
                                uint64_t output_tokens, uint64_t cache_read_tokens,
                                uint64_t cache_creation_tokens);

  // Writes `stats.json` now through the plain state-file publisher. Clears the
  // dirty flag when the write succeeded and nothing was recorded since the
  // publish began. Returns the publisher's error, or "statistics publish did not
  // complete" when the pool refused the write.
  Status publish_stats();
  // The same without syncing anything (publish_state_text_unsynced): the file is
  // still always whole, but the write may not survive a power loss until
  // sync_stats. The turn loop's form between its round trips.
  Status publish_stats_unsynced();
  // Makes what an unsynced publish left durable: publishes (durably) when the dirty
  // flag is set, else syncs the file. Nothing to do when the last publish was synced
  // or there was none. The turn loop calls it when a turn ends.
  Status sync_stats();
  // Publishes only when the dirty flag is set; a failure is dropped (the flag
  // stays set, so the next call tries again).
  void publish_stats_if_dirty();

  // A copy of the current statistics.
  Stats stats_snapshot() const;
  bool dirty() const { return dirty_.load(std::memory_order_acquire); }
  // Publishes and syncs waiting for the one in progress. For tests.
  std::size_t publishes_queued_for_test() const { return publish_mu_.queued_for_test(); }
  uint64_t change_count() const { return changes_.load(std::memory_order_acquire); }
  const std::filesystem::path& path() const { return path_; }

 private:
  // Applies `change` under the write lock, stamps the time and marks the change.
  template <class F>
  void record(F&& change);
  // Needs publish_mu_.
  Status publish(StateTextPublish how);

  // Taken before mu_ by every publish and sync; guards unsynced_.
  mutable async::FairMutex publish_mu_;
  mutable std::shared_mutex mu_;  // guards stats_
  Stats stats_;
  const std::filesystem::path path_;
  const std::shared_ptr<base::FileOps> ops_;
  async::BlockingPool* const pool_;
  // Set by recordings under the write lock, cleared by publishes; read without a lock.
  std::atomic<bool> dirty_{false};
  std::atomic<uint64_t> changes_{0};  // raised inside the write lock
  // The file's content has not been synced since an unsynced publish wrote it.
  bool unsynced_ = false;
};

// Publishes a store's statistics without syncing (publish_stats_unsynced) at most once
// every `interval`: a turn's burst of quick round trips does not pay a file replacement
// each, yet the file is never further behind than `interval` while the throttle lives.
// A publish asked for sooner is held back and made by a thread of the throttle as soon
// as the interval has passed (the thread starts at the first one held back and ends
// with the throttle). The first publish is made at once.
class StatsPublishThrottle {
 public:
  StatsPublishThrottle(StatsStore& store, std::chrono::milliseconds interval);
  StatsPublishThrottle(const StatsPublishThrottle&) = delete;
  StatsPublishThrottle& operator=(const StatsPublishThrottle&) = delete;
  // Drops a publish still held back (the store's sync_stats writes what it would have)
  // and joins the thread, waiting for a publish in progress.
  ~StatsPublishThrottle();

  // Nothing when nothing was recorded since the last publish. Publishes now when the
  // interval has passed since the last one, returning its error; else holds it back.
  // A held-back publish that fails is dropped: the store stays dirty, so the next
  // publish or sync writes the statistics and reports what fails then.
  Status publish();

 private:
  using Clock = std::chrono::steady_clock;
  void publish_held_back();  // the thread's loop

  StatsStore& store_;
  const std::chrono::milliseconds interval_;
  std::mutex mu_;  // guards the fields below
  std::condition_variable wake_;
  Clock::time_point last_{};  // of the last publish begun
  bool held_back_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vesk::session
