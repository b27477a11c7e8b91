/*
 * Keeps one compaction record in step in three places: a JSON state file, a live copy in memory
 * and a plain-text summary. Opening a session loads the state file, or starts from the default
 * record when there is none, and repairs the text file if it differs. An update publishes the
 * state file, replaces the live copy under the exclusive lock, then publishes the text made from
 * the same record. If that last write fails, a stale flag remembers it so the flush can try again.
 */
#include "core/session/compaction.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/async/blocking_pool.h"
#include "core/base/json_fields.h"
#include "core/base/json_parser.h"
#include "core/base/json_writer.h"
#include "core/session/paths.h"
#include "core/session/state_file.h"

namespace vesk::session {

namespace fs = std::filesystem;

namespace {

// Goes into the reader's error texts; for the array form it becomes "struct CompactionState with 2
// elements".
constexpr std::string_view kRecordName = "struct CompactionState";
constexpr std::string_view kPoisoned = "context state lock poisoned";

// True for empty input as well, which is how an empty state file reads as the default record. A
// vertical tab is not in the list, so text containing one goes on to the JSON parser.
bool is_ascii_blank(std::string_view bytes) {
  for (char c : bytes) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') return false;
  }
  return true;
}

// The operating system's message alone: the callers name the file themselves.
Error os_error(int err) { return Error(std::strerror(err), err); }

// Strips the context added around a failure: an error with an OS code is rebuilt from that code
// alone, any other keeps its kind and the last message of its chain.
Error root_cause(const Error& e) {
  if (e.os_error() != 0) return os_error(e.os_error());
  return Error(e.kind(), e.chain().back());
}

}  // namespace

void write_compaction_state_json(const CompactionState& state, std::string& out) {
  // The largest uint64_t has 20 digits, so the conversion cannot run out of room and its error
  // code needs no check. No terminating NUL is written; res.ptr marks the end.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, state.active_start);
  out += "{\n  \"active_start\": ";
  out.append(buf, res.ptr);
  out += ",\n  \"summary\": ";
  out += json::quote(state.summary);
  out += "\n}";
}

Result<CompactionState> read_compaction_state_json(std::string_view bytes) {
  if (is_ascii_blank(bytes)) return CompactionState{};
  // Document order decides which fault is reported first.
  Result<json::OrderedJson> value = json::parse_strict_ordered(bytes);
  if (!value) return fail(std::move(value.error()));
  CompactionState state;
  if (value->is_array()) {
    // The checks follow element order, so the first fault wins: ["x"] fails on the type of element
    // 0 and not on its length, [3] fails with length 1, and [3,"a",9] fails with length 3 only
    // after both elements have passed.
    const size_t n = value->size();
    const std::string expected = fmt::format("{} with 2 elements", kRecordName);
    if (n < 1) return fail(json::invalid_length(n, expected));
    Result<uint64_t> start = json::as_u64((*value)[0]);
    if (!start) return fail(std::move(start.error()));
    if (n < 2) return fail(json::invalid_length(n, expected));
    Result<std::string> summary = json::as_string((*value)[1]);
    if (!summary) return fail(std::move(summary.error()));
    if (n > 2) return fail(json::invalid_length(n, expected));
    state.active_start = *start;
    state.summary = std::move(*summary);
    return state;
  }
  if (!value->is_object()) return fail(json::invalid_type(*value, kRecordName));
  // Flags are needed because 0 and "" are valid values and cannot show that a key was absent.
  bool have_start = false;
  bool have_summary = false;
  for (const auto& [key, field] : value->items()) {
    if (key == "active_start") {
      Result<uint64_t> start = json::as_u64(field);
      if (!start) return fail(std::move(start.error()));
      state.active_start = *start;
      have_start = true;
    } else if (key == "summary") {
      Result<std::string> summary = json::as_string(field);
      if (!summary) return fail(std::move(summary.error()));
      state.summary = std::move(*summary);
      have_summary = true;
    }
  }
  // Reached only when every known key present had the right type: {"summary": 5} reports the wrong
  // type, not the missing active_start.
  if (!have_start) return fail(json::missing_field("active_start"));
  if (!have_summary) return fail(json::missing_field("summary"));
  return state;
}

std::string summary_projection_text(const CompactionState& state) {
  std::string text;
  text.reserve(state.summary.size() + 1);
  text += state.summary;
  text += '\n';
  return text;
}

// ---- Record -----------------------------------------------------------------------------

CompactionRecord::CompactionRecord(fs::path summary_path, CompactionState state,
                                   std::shared_ptr<base::FileOps> ops, async::BlockingPool* pool,
                                   PersistenceFaultLatch persistence_fault,
                                   base::SecretMask secrets)
    : summary_path_(std::move(summary_path)),
      state_path_(fs::path(summary_path_).replace_filename(kContextStateFileName)),
      ops_(std::move(ops)),
      pool_(pool),
      persistence_fault_(persistence_fault ? std::move(persistence_fault)
                                           : new_persistence_fault_latch()),
      secrets_(std::move(secrets)),
      state_(std::move(state)),
      shared_generation_(std::make_shared<std::atomic<uint64_t>>(0)) {}

// Readers share the lock and may copy at the same time; the copy is complete before the lock is
// released.
Result<CompactionState> CompactionRecord::snapshot() const {
  std::shared_lock lock(mu_);
  if (poisoned_) return fail(std::string(kPoisoned));
  return state_;
}

Status CompactionRecord::publish_verified(const fs::path& target, std::string bytes) const {
  if (pool_ == nullptr) {
    return publish_state_file_verified(*ops_, target, bytes, *persistence_fault_, secrets_);
  }
  // The job reads secrets_ through `this`, so the record must outlive it; recv() blocks this
  // thread for the outcome. An empty optional means the job delivered none.
  std::optional<Status> result =
      pool_
          ->spawn([ops = ops_, latch = persistence_fault_, target, bytes = std::move(bytes), this] {
            return publish_state_file_verified(*ops, target, bytes, *latch, secrets_);
          })
          .recv();
  if (!result) return failf("publishing {} did not complete", path_text(target));
  return std::move(*result);
}

Status CompactionRecord::update(const CompactionState& next) {
  std::string text;
  // 48 covers the 39 bytes of fixed text and quotes plus nine digits; longer numbers or escapes
  // only make the string grow.
  text.reserve(next.summary.size() + 48);
  write_compaction_state_json(next, text);
  // The state file first: if it cannot be written nothing else may change, or the
  // live state and summary.txt would claim a compaction that a restart forgets.
  if (Status st = publish_verified(state_path_, std::move(text)); !st) return st;
  {
    // Taken after the state file is written, so readers never wait for that disk work.
    std::unique_lock lock(mu_);
    if (poisoned_) return fail(std::string(kPoisoned));
    try {
      // Members are assigned in order, so if copying the summary throws, active_start may already
      // be the new one beside the old text.
      state_ = next;
    } catch (const std::exception& e) {
      // A half-assigned record must never be read: later readers get the
      // poisoned-lock error, this writer the reason.
      poisoned_ = true;
      return failf("failed to store the compaction state: {}", e.what());
    }
  }
  Status summary = publish_verified(summary_path_, summary_projection_text(next));
  // Stored on success too, so a good write clears the mark of an earlier failure.
  summary_stale_.store(!summary, std::memory_order_release);
  // Raised even when the summary write failed, because the live state has changed. Coming after
  // the store, a reader that sees the new count gets that state or a later one from snapshot().
  shared_generation_->fetch_add(1, std::memory_order_acq_rel);
  projection_generation_.fetch_add(1, std::memory_order_acq_rel);
  return summary;
}

Status CompactionRecord::flush_summary() {
  if (!summary_stale()) return {};
  Result<CompactionState> state = snapshot();
  if (!state) return fail(std::move(state.error()));
  Status st = publish_verified(summary_path_, summary_projection_text(*state));
  // A failed write leaves the flag set, so another flush tries again.
  if (st) summary_stale_.store(false, std::memory_order_release);
  return st;
}

Result<std::shared_ptr<CompactionRecord>> open_session_context(
    const fs::path& summary_path, base::SecretMask secrets, std::shared_ptr<base::FileOps> ops,
    async::BlockingPool* pool, PersistenceFaultLatch latch) {
  // Must match the path the constructor derives, or updates would write a different file from the
  // one read here.
  const fs::path state_path = fs::path(summary_path).replace_filename(kContextStateFileName);
  CompactionState state;
  if (Result<struct stat> st = ops->stat(state_path.native()); !st) {
    // Only absence means "nothing compacted yet". Any other reason the file
    // cannot be examined must stop the start-up: the default record would
    // rewrite summary.txt and, at the next compaction, the state file too, losing
    // the compaction for good.
    if (!st.error().is_not_found()) return fail(root_cause(st.error()));
  } else {
    Result<std::string> bytes = ops->read_file(state_path.native(), kMaxStateFileBytes);
    if (!bytes) return fail(root_cause(bytes.error()));
    Result<CompactionState> read = read_compaction_state_json(*bytes);
    if (!read) return fail(std::move(read.error()));
    state = std::move(*read);
  }

  const std::string expected = summary_projection_text(state);
  Result<std::string> current = ops->read_file(summary_path.native(), kMaxStateFileBytes);
  // Unlike the state file, an unreadable summary is no reason to stop, since its content can be
  // rebuilt. With the default record the expected text is a single newline.
  if (!current || *current != expected) {
    if (Status published = publish_state_file(*ops, summary_path, expected, secrets);
        !published) {
      return fail(std::move(published.error()));
    }
  }
  return std::make_shared<CompactionRecord>(summary_path, std::move(state), std::move(ops), pool,
                                            std::move(latch), std::move(secrets));
}

Result<CompactionState> snapshot_compaction_state(const CompactionRecord& record) {
  return record.snapshot();
}

}  // namespace vesk::session
