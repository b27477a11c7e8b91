/*
 * Turns the counters into JSON text and back, and moves that text between memory and disk. A
 * recording changes the counters, the time, the dirty flag and the change counter under one write
 * lock; a publish writes the text under the read lock and clears the flag only when the change
 * counter has not moved. Publishes and syncs take the publish mutex first and the statistics lock
 * second, an order that new code has to keep. The throttle sits in front of the store: it either
 * passes a publish on at once or leaves it to its own thread, which waits out the interval.
 */
#include "core/session/stats.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <charconv>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "core/async/blocking_pool.h"
#include "core/base/json_fields.h"
#include "core/base/json_parser.h"
#include "core/base/json_writer.h"
#include "core/base/saturate.h"
#include "core/base/text.h"
#include "core/base/time.h"
#include "core/session/paths.h"
#include "core/session/state_file.h"

namespace vesk::session {

namespace fs = std::filesystem;
using base::sat_add;

namespace {

// The statistics hold counters and a time, no text that could hold a key.
const base::SecretMask kCountsOnly;

// The counters in key order; `last_updated` follows them.
constexpr std::array<std::pair<std::string_view, uint64_t Stats::*>, 9> kCounters{{
    {"current_turn_count", &Stats::current_turn_count},
    {"agent_request_count", &Stats::agent_request_count},
    {"compact_request_count", &Stats::compact_request_count},
    {"sub_agent_request_count", &Stats::sub_agent_request_count},
    {"total_input_tokens", &Stats::total_input_tokens},
    {"total_output_tokens", &Stats::total_output_tokens},
    {"total_cache_read_tokens", &Stats::total_cache_read_tokens},
    {"total_cache_creation_tokens", &Stats::total_cache_creation_tokens},
    {"current_context_tokens", &Stats::current_context_tokens},
}};
// Not in kCounters because its value is a string. The writer spells the key out itself, so a
// rename has to be made in both places.
constexpr std::string_view kLastUpdated = "last_updated";

// Touches the running totals only; the context size is left to the caller. All four counts have
// one type, so swapped arguments still compile: output comes second here, but last in TokenUsage.
void add_tokens(Stats& s, uint64_t input, uint64_t output, uint64_t cache_read,
                uint64_t cache_creation) {
  s.total_input_tokens = sat_add(s.total_input_tokens, input);
  s.total_output_tokens = sat_add(s.total_output_tokens, output);
  s.total_cache_read_tokens = sat_add(s.total_cache_read_tokens, cache_read);
  s.total_cache_creation_tokens = sat_add(s.total_cache_creation_tokens, cache_creation);
}

}  // namespace

std::string write_stats_json(const Stats& stats) {
  std::string out;
  // The all-zero text takes 254 bytes, which leaves 66 for longer counters and the time. A longer
  // text only costs a reallocation.
  out.reserve(320);
  out += '{';
  for (const auto& [key, member] : kCounters) {
    // Before the first key the text is just the opening brace, so its size is 1 and no comma is
    // due.
    if (out.size() > 1) out += ',';
    out += '"';
    out += key;
    out += "\":";
    // The largest uint64_t has 20 digits, so to_chars cannot run out of room. It writes no
    // terminator; res.ptr marks the end.
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, stats.*member);
    out.append(buf, res.ptr);
  }
  out += ",\"last_updated\":";
  out += json::quote(stats.last_updated);
  out += '}';
  return out;
}

// Fills a default Stats from the members found, so absent keys stay zero or empty. The loop itself
// would let the last of two equal keys win; it relies on the parser to reject duplicates first.
Result<Stats> read_stats_json(std::string_view text) {
  // Document order matters for which fault is reported first.
  Result<json::OrderedJson> value = json::parse_strict_ordered(text);
  if (!value) return fail(std::move(value.error()));
  if (!value->is_object()) return fail(json::invalid_type(*value, "struct Stats"));
  Stats stats;
  for (const auto& [key, field] : value->items()) {
    if (key == kLastUpdated) {
      Result<std::string> s = json::as_string(field);
      if (!s) return fail(std::move(s.error()));
      stats.last_updated = std::move(*s);
      continue;
    }
    for (const auto& [name, member] : kCounters) {
      if (name != key) continue;
      Result<uint64_t> n = json::as_u64(field);
      if (!n) return fail(std::move(n.error()));
      stats.*member = *n;
      break;
    }
  }
  return stats;
}

Result<Stats> load_stats(const fs::path& path, base::FileOps& ops) {
  // Keeps the errno when the cause has one, so a caller can still test os_error(); otherwise the
  // cause's kind is kept.
  const auto read_error = [&](const Error& cause) {
    const std::string message =
        fmt::format("failed to read stats {}: {}", path_text(path), cause.full());
    return fail(cause.os_error() != 0 ? Error(message, cause.os_error())
                                      : Error(cause.kind(), message));
  };
  // Only a file that is not there means "no statistics yet". Any other reason
  // the file cannot be examined must stop the start-up: starting from zeros
  // would overwrite the session's counters at the next publish.
  if (Result<struct stat> st = ops.stat(path.native()); !st) {
    if (st.error().is_not_found()) return Stats{};
    const int err = st.error().os_error();
    if (err == 0) return read_error(st.error());
    return read_error(Error::from_errno("cannot examine the file", err));
  }
  Result<std::string> text = ops.read_file(path.native(), kMaxStateFileBytes);
  // The file operation names the file as well: it is named once, here.
  if (!text) return read_error(read_failure_cause(text.error(), path));
  if (!text::is_valid_utf8(*text)) {
    return read_error(Error(ErrorKind::Corruption, "stream did not contain valid UTF-8"));
  }
  // A file left blank (a crash before the first publish, or a user) means zeros.
  if (text::trim(*text).empty()) return Stats{};
  Result<Stats> stats = read_stats_json(*text);
  // A parser failure does not go through read_error: the message then begins with "corrupt stats",
  // and the kind is Corruption whatever the parser reported.
  if (!stats) {
    return failf(ErrorKind::Corruption, "corrupt stats {}: {}", path_text(path),
                 stats.error().message());
  }
  return stats;
}

// ---- Store ------------------------------------------------------------------------------

StatsStore::StatsStore(Stats initial, fs::path path, std::shared_ptr<base::FileOps> ops,
                       async::BlockingPool* pool)
    : stats_(std::move(initial)), path_(std::move(path)), ops_(std::move(ops)), pool_(pool) {}

// The flag and the counter change while the write lock is held, so a publish holding the read lock
// sees either the whole recording or none of it.
template <class F>
void StatsStore::record(F&& change) {
  std::unique_lock lock(mu_);
  change(stats_);
  stats_.last_updated = timeutil::now_rfc3339();
  dirty_.store(true, std::memory_order_release);
  changes_.fetch_add(1, std::memory_order_acq_rel);
}

void StatsStore::record_turn_start() {
  record([](Stats& s) { s.current_turn_count = sat_add<uint64_t>(s.current_turn_count, 1); });
}

// The context size is replaced, not added to: counts of 100, 20, 30 and 5 make it 155 whatever it
// was before. The inner sums saturate too.
void StatsStore::record_agent_request(const TokenUsage& u) {
  record([&](Stats& s) {
    s.agent_request_count = sat_add<uint64_t>(s.agent_request_count, 1);
    add_tokens(s, u.input_tokens, u.output_tokens, u.cache_read_tokens, u.cache_creation_tokens);
    s.current_context_tokens = sat_add(sat_add(u.input_tokens, u.output_tokens),
                                       sat_add(u.cache_read_tokens, u.cache_creation_tokens));
  });
}

void StatsStore::record_compaction_request(const TokenUsage& u) {
  record([&](Stats& s) {
    s.compact_request_count = sat_add<uint64_t>(s.compact_request_count, 1);
    add_tokens(s, u.input_tokens, u.output_tokens, u.cache_read_tokens, u.cache_creation_tokens);
  });
}

// One run adds 1 to the run count and `request_count` to the agent requests: with 1 request
// counted so far, a run of 4 gives 5. The context size stays, as it describes the last agent
// request.
void StatsStore::record_sub_agent_request(uint64_t request_count, uint64_t input_tokens,
                                          uint64_t output_tokens, uint64_t cache_read_tokens,
                                          uint64_t cache_creation_tokens) {
  record([&](Stats& s) {
    s.sub_agent_request_count = sat_add<uint64_t>(s.sub_agent_request_count, 1);
    s.agent_request_count = sat_add(s.agent_request_count, request_count);
    add_tokens(s, input_tokens, output_tokens, cache_read_tokens, cache_creation_tokens);
  });
}

Status StatsStore::publish(StateTextPublish how) {
  // Read before the lock is taken, so the comparison can only err towards staying dirty. If this
  // reads 4 and a recording makes it 5 before the lock is granted, the text holds that change, yet
  // the flag stays set and costs one extra write.
  const uint64_t seen = changes_.load(std::memory_order_acquire);
  std::shared_lock lock(mu_);
  // A sync leaves the content as it is, so no text is built for it.
  std::string text = how == StateTextPublish::SyncExisting ? std::string() : write_stats_json(stats_);
  Status written;
  if (pool_ == nullptr) {
    switch (how) {
      case StateTextPublish::Durable:
        written = publish_state_text(*ops_, path_, text, kCountsOnly);
        break;
      case StateTextPublish::Unsynced:
        written = publish_state_text_unsynced(*ops_, path_, text, kCountsOnly);
        break;
      case StateTextPublish::SyncExisting:
        written = sync_state_file(*ops_, path_);
        break;
    }
  } else {
    // Blocks until the job answers. An empty result means that no answer came, and it is turned
    // into an error so that the flag stays set.
    std::optional<Status> result =
        publish_state_text_task(*pool_, ops_, path_, std::move(text), kCountsOnly, how).recv();
    written = result ? std::move(*result) : Status(fail("statistics publish did not complete"));
  }
  // Leaving here keeps both flags as they were, so a failed sync is tried again by the next
  // sync_stats.
  if (!written) return written;
  unsynced_ = how == StateTextPublish::Unsynced;
  if (how == StateTextPublish::SyncExisting) return written;
  // A change recorded after the counter was read may be missing from the file
  // (or may be in it); either way the flag stays set and the next publish writes.
  if (changes_.load(std::memory_order_acquire) == seen) {
    dirty_.store(false, std::memory_order_release);
  }
  return written;
}

Status StatsStore::publish_stats() {
  std::lock_guard serial(publish_mu_);
  return publish(StateTextPublish::Durable);
}

Status StatsStore::publish_stats_unsynced() {
  std::lock_guard serial(publish_mu_);
  return publish(StateTextPublish::Unsynced);
}

Status StatsStore::sync_stats() {
  std::lock_guard serial(publish_mu_);
  if (!unsynced_) return {};
  // A recording may slip in after the flag is read. The sync then covers only what is on disk, but
  // it never clears the flag, so that change is still written by a later publish.
  return publish(dirty() ? StateTextPublish::Durable : StateTextPublish::SyncExisting);
}

void StatsStore::publish_stats_if_dirty() {
  if (!dirty()) return;
  (void)publish_stats();
}

Stats StatsStore::stats_snapshot() const {
  std::shared_lock lock(mu_);
  return stats_;
}

// ---- Throttle ---------------------------------------------------------------------------

StatsPublishThrottle::StatsPublishThrottle(StatsStore& store, std::chrono::milliseconds interval)
    : store_(store), interval_(interval) {}

// The join must come after the lock is released, because the thread takes the mutex again after a
// publish and could not finish otherwise.
StatsPublishThrottle::~StatsPublishThrottle() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    wake_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

Status StatsPublishThrottle::publish() {
  if (!store_.dirty()) return {};
  {
    std::lock_guard lock(mu_);
    const Clock::time_point now = Clock::now();
    // With an interval of 100 ms and the last publish begun at 0, a call at 30 ms is held back and
    // the thread publishes at about 100 ms.
    if (now - last_ < interval_) {
      held_back_ = true;
      if (!thread_.joinable()) {
        try {
          thread_ = std::thread([this] { publish_held_back(); });
        } catch (const std::system_error&) {
          // No thread: the publish waits for the next call.
        }
      }
      wake_.notify_all();
      return {};
    }
    // Set before the write, so the interval runs from start to start. Clearing the held-back mark
    // cancels the thread's pending publish, which this one covers.
    last_ = now;
    held_back_ = false;
  }
  return store_.publish_stats_unsynced();
}

void StatsPublishThrottle::publish_held_back() {
  std::unique_lock lock(mu_);
  for (;;) {
    // A later publish of the caller moves the time on, or makes this one unneeded.
    wake_.wait(lock, [&] { return stopping_ || held_back_; });
    // Checked again after each wake-up, since the caller may have moved `last_` on, cleared the
    // mark or asked for a stop.
    while (!stopping_ && held_back_ && Clock::now() - last_ < interval_) {
      wake_.wait_until(lock, last_ + interval_);
    }
    if (stopping_) return;
    if (!held_back_) continue;
    held_back_ = false;
    last_ = Clock::now();
    // Released for the write, so that callers can hold back another publish meanwhile instead of
    // waiting for the disk.
    lock.unlock();
    // An exception that left the thread's function would end the process.
    try {
      (void)store_.publish_stats_unsynced();
    } catch (...) {
      // Dropped as a failed publish is: the store stays dirty.
    }
    lock.lock();
  }
}

}  // namespace vesk::session
