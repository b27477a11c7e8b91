// The usage ledger: the shared handle on one usage journal (`usage.jsonl`).
//
// Every model request leaves exactly one outcome line in the journal, plus at
// most one "provider_sent_extra_usage_event" notice. The ledger issues the ids
// (billing turns, operations, requests), appends the lines, reads the lines of
// one billing turn back and syncs the journal at shutdown.
//
// The one-line-per-request rule is kept by two guards that hand one
// UsageContext along:
//   RequestUsageGuard  holds the context while the request is being opened; a
//                      failed open settles it with finish_pending_usage_unreported,
//                      and destroying a guard that still holds it writes
//                      "request_cancelled_before_usage".
//   StreamUsageGuard   takes the context over once the stream exists and turns
//                      the first usage, usage-missing, failure or end of the
//                      stream into the outcome line; destroying it before any
//                      outcome writes "stream_dropped_before_usage".
// A usage line that cannot be written never fails the request: a warning line
// "[vesk] Warning: failed to record LLM usage: {}" goes to the ledger's console
// (standard error unless the host substitutes its own).
//
// Appends do not sync; flush_usage_ledger makes the journal durable once, at
// shutdown. A sub-agent session shares its parent's ledger, so its requests land
// in the parent's journal under the parent's billing turn.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/fileops.h"
#include "core/base/redact.h"
#include "core/session/usage.h"

namespace vesk::session {

class Console;

// Receives a failure meant for the user (the session UI's error display).
using ErrorReport = std::function<void(std::string_view)>;

// Reasons of the unreported outcome lines, as written to the journal.
inline constexpr std::string_view kReasonRequestCancelled = "request_cancelled_before_usage";
inline constexpr std::string_view kReasonCompactionInterrupted = "compaction_interrupted";
inline constexpr std::string_view kReasonUsageMissing = "provider_usage_missing";
inline constexpr std::string_view kReasonStreamEnded = "stream_ended_without_usage";
inline constexpr std::string_view kReasonStreamDropped = "stream_dropped_before_usage";
inline constexpr std::string_view kReasonExtraUsage = "provider_sent_extra_usage_event";
// "request_failed: {message}", "stream_error: {message}", "invalid_provider_usage: {message}".
std::string request_failed_reason(std::string_view message);
std::string stream_error_reason(std::string_view message);
std::string invalid_usage_reason(std::string_view message);

// "{prefix}-{nanoseconds since the Unix epoch}-{sequence}". The sequence is one
// process-wide counter starting at 1, shared by every prefix, so two ids made in
// the same nanosecond still differ. Prefixes in use: "turn", "operation", "request".
std::string make_operation_id(std::string_view prefix);

struct UsageContext;
struct TurnUsage;

// One journal, shared (std::shared_ptr) by the session that opened it, the
// sub-agent sessions it was handed to and every live usage context. Nothing is
// written when the last holder drops it.
class UsageLedger {
 public:
  // A ledger on `path` without looking at the file (read_usage_journal checks it).
  // `secrets` are masked in every record; its warnings go to `console` (null: the
  // process's standard error).
  UsageLedger(std::filesystem::path path, base::SecretMask secrets,
              std::shared_ptr<base::FileOps> ops = base::real_file_ops(),
              std::shared_ptr<Console> console = nullptr);
  UsageLedger(const UsageLedger&) = delete;
  UsageLedger& operator=(const UsageLedger&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // A copy of the current billing turn id; nullopt between turns.
  std::optional<std::string> current_turn() const;

 private:
  friend std::string begin_billing_turn(UsageLedger&);
  friend UsageContext current_billing_turn_id(const std::shared_ptr<UsageLedger>&, UsageKind,
                                              std::string_view);
  friend Status append_usage_record(UsageLedger&, const UsageRecord&);
  friend TurnUsage read_turn_usage_records(UsageLedger&, const ErrorReport&, std::string_view);
  friend Status flush_usage_ledger(UsageLedger&);
  friend void record_unreported_usage(const UsageContext&, uint32_t, std::optional<std::string>);

  const std::shared_ptr<base::FileOps> ops_;
  const std::shared_ptr<Console> console_;
  const std::filesystem::path path_;
  const base::SecretMask secrets_;
  std::mutex append_mu_;        // held for one append and for the flush
  mutable std::mutex turn_mu_;  // guards current_turn_; held only to copy, set or clear it
  std::optional<std::string> current_turn_;
};

using UsageLedgerHandle = std::shared_ptr<UsageLedger>;

// Opens a ledger on `path`, checking the journal first: a journal that cannot be
// read, is not UTF-8, or holds a line that is not a usage record (other than a
// torn last line without its "\n", which the next append repairs) prints
// "[vesk] Warning: usage journal {path} unreadable ({why}); recovering salvageable
// records" on `console` (null: standard error), which the ledger keeps for its
// later warnings. A missing journal is fine. Never fails. The ledger masks `secrets`.
UsageLedgerHandle read_usage_journal(const std::filesystem::path& path, base::SecretMask secrets,
                                     std::shared_ptr<base::FileOps> ops = base::real_file_ops(),
                                     std::shared_ptr<Console> console = nullptr);

// Starts a billing turn: a new "turn" id becomes current (replacing any id still
// there) and is returned.
std::string begin_billing_turn(UsageLedger& ledger);

// The pending usage of one model request.
struct UsageContext {
  std::string billing_turn_id{};
  std::string origin_session_id{};
  UsageKind kind = UsageKind::Agent;
  std::string request_id{};
  std::string model{};
  UsageLedgerHandle ledger{};
};

// A context billed to the current turn, or to a new "operation" id between
// turns, with `kind`, `origin_session_id` and the ledger filled in; the caller
// adds `request_id` and `model` (new_usage_context does all of it).
UsageContext current_billing_turn_id(const UsageLedgerHandle& ledger, UsageKind kind,
                                     std::string_view origin_session_id);

// The complete context of a request starting now: the billing id as above, then
// a fresh "request" id, the model and the ledger.
UsageContext new_usage_context(const UsageLedgerHandle& ledger, UsageKind kind,
                               std::string_view origin_session_id, std::string_view model);

// A record of `context` completed now: version 1, `cost_nano_cny` 0 when
// `cost_present`, `completed_at` the current UTC time.
UsageRecord build_usage_record(const UsageContext& context, uint32_t attempt_count,
                               UsageStatus status, std::optional<TokenUsage> tokens,
                               bool cost_present, std::optional<std::string> reason);

// Appends the record's line (torn-tail repair first, no sync) under the append
// lock. Returns the file error, if any.
Status append_usage_record(UsageLedger& ledger, const UsageRecord& record);

// Builds an unreported record (no tokens, no cost) and appends it; returns the
// record or the append error ("usage context has no ledger" without one).
Result<UsageRecord> record_reason_unreported(const UsageContext& context, uint32_t attempt_count,
                                             std::optional<std::string> reason);
// The same, but a failure only prints the usage warning on the ledger's console.
void record_unreported_usage(const UsageContext& context, uint32_t attempt_count,
                             std::optional<std::string> reason);
void record_unreported_usage_with_reason(const UsageContext& context, uint32_t attempt_count,
                                         std::string_view reason);

// Holds a request's usage context until the request has a stream. Move-only.
class RequestUsageGuard {
 public:
  RequestUsageGuard() = default;  // empty: settles nothing
  explicit RequestUsageGuard(UsageContext context) : context_(std::move(context)) {}
  RequestUsageGuard(RequestUsageGuard&& other) noexcept;
  RequestUsageGuard& operator=(RequestUsageGuard&& other) noexcept;
  // An abandoned request: a context still held is settled with
  // "request_cancelled_before_usage" and attempt count 1.
  ~RequestUsageGuard();

  bool holds_context() const { return context_.has_value(); }
  const UsageContext* context() const { return context_ ? &*context_ : nullptr; }
  // Moves the context out, leaving the guard empty; nullopt when already empty.
  std::optional<UsageContext> take();
  // Moves the context out for the stream; the context moves exactly once, so an
  // empty guard here is a programming error (panics).
  UsageContext transfer();

 private:
  std::optional<UsageContext> context_;
};

// Settles a failed or interrupted open: takes the context out of `slot` and
// writes an unreported line with `reason`; an empty slot writes nothing. Append
// failures only warn.
void finish_pending_usage_unreported(RequestUsageGuard& slot, uint32_t attempt_count,
                                     std::optional<std::string> reason);
// The same with attempt count 1 (cancelled open, interrupted compaction).
void finish_pending_usage_with_reason(RequestUsageGuard& slot, std::string_view reason);

// The usage side of a model stream: owns the context after the open succeeded
// and writes exactly one outcome line for it. Every method writes at most one
// line and never fails. Move-only; not thread-safe (it belongs to whoever polls
// the stream).
class StreamUsageGuard {
 public:
  // Takes the context out of `request` (panics when it is empty).
  StreamUsageGuard(RequestUsageGuard& request, uint32_t attempt_count);
  StreamUsageGuard(UsageContext context, uint32_t attempt_count);
  StreamUsageGuard(StreamUsageGuard&& other) noexcept;
  StreamUsageGuard& operator=(StreamUsageGuard&& other) noexcept;
  // Calls on_released().
  ~StreamUsageGuard();

  // A usage event: `counts` holds the provider's validated counts, or the
  // validation error (a negative count). The first one records "reported" (or
  // "invalid_provider_usage: {error}" when invalid or when the reported line
  // cannot be appended); the first one after the outcome writes the
  // "provider_sent_extra_usage_event" notice; later ones write nothing.
  void on_usage(const Result<TokenUsage>& counts);
  // The stream said the provider sent no usage: "provider_usage_missing".
  void on_usage_missing();
  // A failure in place of an event: "stream_error: {message}".
  void on_stream_failure(std::string_view message);
  // The stream ended: "stream_ended_without_usage".
  void on_stream_end();
  // The stream is released: "stream_dropped_before_usage". Idempotent.
  void on_released();

  uint32_t attempt_count() const { return attempt_count_; }
  bool outcome_recorded() const { return outcome_recorded_; }
  bool extra_reported() const { return extra_reported_; }
  // The context; nullptr in a moved-from guard.
  const UsageContext* context() const { return context_ ? &*context_ : nullptr; }

 private:
  // Marks the outcome as taken; false when it already was (or moved-from).
  bool claim_outcome();

  std::optional<UsageContext> context_;
  uint32_t attempt_count_ = 1;
  bool outcome_recorded_ = false;
  bool extra_reported_ = false;
};

// The records of one billing turn and their totals.
struct TurnUsage {
  std::vector<UsageRecord> records{};  // in journal order
  UsageSummary summary{};
};

// Reads the journal back and keeps the records of `billing_turn_id`; lines that
// do not parse are skipped wherever they stand. A missing journal gives no
// records; a read failure is shown through `on_error` as "Failed to read usage
// records for turn {id}: {error}" and gives no records. In every case the
// billing turn ends: the id stops being current unless a newer turn replaced it.
// Does not take the append lock (a line being written may be seen cut short and
// is then skipped).
TurnUsage read_turn_usage_records(UsageLedger& ledger, const ErrorReport& on_error,
                                  std::string_view billing_turn_id);

// Syncs the journal to disk under the append lock. A missing journal succeeds;
// open and sync errors are returned.
Status flush_usage_ledger(UsageLedger& ledger);

}  // namespace vesk::session
