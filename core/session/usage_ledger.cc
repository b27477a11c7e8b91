#include "core/session/usage_ledger.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <utility>

#include "core/base/panic.h"
#include "core/base/text.h"
#include "core/base/time.h"
#include "core/session/conversation_store.h"
#include "core/session/event_log.h"
#include "core/session/jsonl.h"
#include "core/session/paths.h"

namespace vesk::session {

namespace fs = std::filesystem;

namespace {

// Shared by every prefix and every session of the process; the first id ends in "-1".
std::atomic<uint64_t> g_operation_sequence{1};

// One whole line, so concurrent warnings from several threads never interleave.
void print_warning(Console& console, std::string_view message) {
  console.write_stderr(fmt::format("[vesk] Warning: {}\n", message));
}

bool journal_metadata_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Visits the journal's lines in order, streamed (a long session's journal is never
// held whole), until `visit` fails. A line that is not UTF-8 fails with "stream did
// not contain valid UTF-8"; other errors are scan_jsonl_file's.
Status scan_journal(base::FileOps& ops, const fs::path& path,
                    const std::function<Status(const JsonlLine&)>& visit) {
  return scan_jsonl_file(ops, path.native(), [&](const JsonlLine& line) -> Status {
    if (!text::is_valid_utf8(line.bytes)) return fail("stream did not contain valid UTF-8");
    return visit(line);
  });
}

// Success, or the first line (other than a torn tail) that is not a record.
Status check_journal(base::FileOps& ops, const fs::path& path) {
  return scan_journal(ops, path, [](const JsonlLine& line) -> Status {
    if (text::trim(line.bytes).empty()) return {};
    Result<UsageRecord> record = read_usage_record_json(line.bytes);
    // A last line cut short by a crash: the next append cuts it off.
    if (record || !line.terminated) return {};
    return failf("line {}: {}", line.number, record.error().message());
  });
}

// Whether `c` is written escaped inside a JSON string.
bool escaped_in_json(char c) {
  return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
}

}  // namespace

std::string request_failed_reason(std::string_view message) {
  return fmt::format("request_failed: {}", message);
}
std::string stream_error_reason(std::string_view message) {
  return fmt::format("stream_error: {}", message);
}
std::string invalid_usage_reason(std::string_view message) {
  return fmt::format("invalid_provider_usage: {}", message);
}

std::string make_operation_id(std::string_view prefix) {
  const uint64_t sequence = g_operation_sequence.fetch_add(1, std::memory_order_relaxed);
  return fmt::format("{}-{}-{}", prefix, timeutil::now_unix_nanos(), sequence);
}

// ---- Ledger -----------------------------------------------------------------------------

UsageLedger::UsageLedger(fs::path path, base::SecretMask secrets,
                         std::shared_ptr<base::FileOps> ops, std::shared_ptr<Console> console)
    : ops_(std::move(ops)),
      console_(console ? std::move(console) : process_console()),
      path_(std::move(path)),
      secrets_(std::move(secrets)) {}

std::optional<std::string> UsageLedger::current_turn() const {
  std::lock_guard lock(turn_mu_);
  return current_turn_;
}

UsageLedgerHandle read_usage_journal(const fs::path& path, base::SecretMask secrets,
                                     std::shared_ptr<base::FileOps> ops,
                                     std::shared_ptr<Console> console) {
  if (!console) console = process_console();
  if (journal_metadata_readable(path)) {
    if (Status checked = check_journal(*ops, path); !checked) {
      // Nothing reads salvaged records back at start-up: the read-back of a turn
      // skips unreadable lines on its own, so the warning is all there is to do.
      print_warning(
          *console,
          fmt::format("usage journal {} unreadable ({:#}); recovering salvageable records",
                      path_text(path), read_failure_cause(checked.error(), path)));
    }
  }
  return std::make_shared<UsageLedger>(path, std::move(secrets), std::move(ops),
                                       std::move(console));
}

std::string begin_billing_turn(UsageLedger& ledger) {
  std::string id = make_operation_id("turn");
  std::lock_guard lock(ledger.turn_mu_);
  ledger.current_turn_ = id;
  return id;
}

UsageContext current_billing_turn_id(const UsageLedgerHandle& ledger, UsageKind kind,
                                     std::string_view origin_session_id) {
  UsageContext context;
  if (ledger) {
    std::lock_guard lock(ledger->turn_mu_);
    if (ledger->current_turn_) context.billing_turn_id = *ledger->current_turn_;
  }
  // A request outside any turn (a /compact between turns) is billed on its own.
  if (context.billing_turn_id.empty()) context.billing_turn_id = make_operation_id("operation");
  context.origin_session_id = std::string(origin_session_id);
  context.kind = kind;
  context.ledger = ledger;
  return context;
}

UsageContext new_usage_context(const UsageLedgerHandle& ledger, UsageKind kind,
                               std::string_view origin_session_id, std::string_view model) {
  UsageContext context = current_billing_turn_id(ledger, kind, origin_session_id);
  context.request_id = make_operation_id("request");
  context.model = std::string(model);
  return context;
}

UsageRecord build_usage_record(const UsageContext& context, uint32_t attempt_count,
                               UsageStatus status, std::optional<TokenUsage> tokens,
                               bool cost_present, std::optional<std::string> reason) {
  UsageRecord record;
  record.version = 1;
  record.billing_turn_id = context.billing_turn_id;
  record.request_id = context.request_id;
  record.kind = context.kind;
  record.origin_session_id = context.origin_session_id;
  record.model = context.model;
  record.attempt_count = attempt_count;
  record.status = status;
  record.tokens = tokens;
  if (cost_present) record.cost_nano_cny = 0;
  record.reason = std::move(reason);
  record.completed_at = timeutil::now_rfc3339();
  return record;
}

Status append_usage_record(UsageLedger& ledger, const UsageRecord& record) {
  std::string line;
  line.reserve(320);
  append_usage_record_json(line, record);
  line.push_back('\n');
  std::lock_guard lock(ledger.append_mu_);
  return append_jsonl_record(*ledger.ops_, ledger.path_, line, /*sync=*/false, ledger.secrets_);
}

Result<UsageRecord> record_reason_unreported(const UsageContext& context, uint32_t attempt_count,
                                             std::optional<std::string> reason) {
  if (!context.ledger) return fail("usage context has no ledger");
  UsageRecord record = build_usage_record(context, attempt_count, UsageStatus::Unreported,
                                          std::nullopt, false, std::move(reason));
  if (Status st = append_usage_record(*context.ledger, record); !st) {
    return fail(std::move(st.error()));
  }
  return record;
}

void record_unreported_usage(const UsageContext& context, uint32_t attempt_count,
                             std::optional<std::string> reason) {
  Result<UsageRecord> written = record_reason_unreported(context, attempt_count, std::move(reason));
  if (!written) {
    Console& console = context.ledger ? *context.ledger->console_ : *process_console();
    print_warning(console, fmt::format("failed to record LLM usage: {:#}", written.error()));
  }
}

void record_unreported_usage_with_reason(const UsageContext& context, uint32_t attempt_count,
                                         std::string_view reason) {
  record_unreported_usage(context, attempt_count, std::string(reason));
}

// ---- Request guard ----------------------------------------------------------------------

RequestUsageGuard::RequestUsageGuard(RequestUsageGuard&& other) noexcept
    : context_(std::exchange(other.context_, std::nullopt)) {}

RequestUsageGuard& RequestUsageGuard::operator=(RequestUsageGuard&& other) noexcept {
  if (this != &other) {
    // The context being replaced belongs to a request that is now abandoned.
    finish_pending_usage_with_reason(*this, kReasonRequestCancelled);
    context_ = std::exchange(other.context_, std::nullopt);
  }
  return *this;
}

RequestUsageGuard::~RequestUsageGuard() {
  finish_pending_usage_with_reason(*this, kReasonRequestCancelled);
}

std::optional<UsageContext> RequestUsageGuard::take() {
  return std::exchange(context_, std::nullopt);
}

UsageContext RequestUsageGuard::transfer() {
  if (!context_) panic("usage guard transferred exactly once");
  return *std::exchange(context_, std::nullopt);
}

void finish_pending_usage_unreported(RequestUsageGuard& slot, uint32_t attempt_count,
                                     std::optional<std::string> reason) {
  std::optional<UsageContext> context = slot.take();
  if (!context) return;
  record_unreported_usage(*context, attempt_count, std::move(reason));
}

void finish_pending_usage_with_reason(RequestUsageGuard& slot, std::string_view reason) {
  std::optional<UsageContext> context = slot.take();
  if (!context) return;
  record_unreported_usage_with_reason(*context, 1, reason);
}

// ---- Stream guard -----------------------------------------------------------------------

StreamUsageGuard::StreamUsageGuard(RequestUsageGuard& request, uint32_t attempt_count)
    : context_(request.transfer()), attempt_count_(attempt_count) {}

StreamUsageGuard::StreamUsageGuard(UsageContext context, uint32_t attempt_count)
    : context_(std::move(context)), attempt_count_(attempt_count) {}

StreamUsageGuard::StreamUsageGuard(StreamUsageGuard&& other) noexcept
    : context_(std::exchange(other.context_, std::nullopt)),
      attempt_count_(other.attempt_count_),
      outcome_recorded_(other.outcome_recorded_),
      extra_reported_(other.extra_reported_) {}

StreamUsageGuard& StreamUsageGuard::operator=(StreamUsageGuard&& other) noexcept {
  if (this != &other) {
    on_released();
    context_ = std::exchange(other.context_, std::nullopt);
    attempt_count_ = other.attempt_count_;
    outcome_recorded_ = other.outcome_recorded_;
    extra_reported_ = other.extra_reported_;
  }
  return *this;
}

StreamUsageGuard::~StreamUsageGuard() { on_released(); }

bool StreamUsageGuard::claim_outcome() {
  if (!context_ || outcome_recorded_) return false;
  // Set before anything is written, so a failed append can never lead to a
  // second outcome line.
  outcome_recorded_ = true;
  return true;
}

void StreamUsageGuard::on_usage(const Result<TokenUsage>& counts) {
  if (!context_) return;
  if (outcome_recorded_) {
    if (extra_reported_) return;
    extra_reported_ = true;
    record_unreported_usage_with_reason(*context_, attempt_count_, kReasonExtraUsage);
    return;
  }
  claim_outcome();
  if (!counts) {
    record_unreported_usage(*context_, attempt_count_, invalid_usage_reason(counts.error().full()));
    return;
  }
  UsageRecord record = build_usage_record(*context_, attempt_count_, UsageStatus::Reported, *counts,
                                          /*cost_present=*/true, std::nullopt);
  Status st = context_->ledger ? append_usage_record(*context_->ledger, record)
                               : Status(fail("usage context has no ledger"));
  if (!st) {
    record_unreported_usage(*context_, attempt_count_, invalid_usage_reason(st.error().full()));
  }
}

void StreamUsageGuard::on_usage_missing() {
  if (claim_outcome()) {
    record_unreported_usage_with_reason(*context_, attempt_count_, kReasonUsageMissing);
  }
}

void StreamUsageGuard::on_stream_failure(std::string_view message) {
  if (claim_outcome()) {
    record_unreported_usage(*context_, attempt_count_, stream_error_reason(message));
  }
}

void StreamUsageGuard::on_stream_end() {
  if (claim_outcome()) {
    record_unreported_usage_with_reason(*context_, attempt_count_, kReasonStreamEnded);
  }
}

void StreamUsageGuard::on_released() {
  if (claim_outcome()) {
    record_unreported_usage_with_reason(*context_, attempt_count_, kReasonStreamDropped);
  }
}

// ---- Read-back and flush ----------------------------------------------------------------

TurnUsage read_turn_usage_records(UsageLedger& ledger, const ErrorReport& on_error,
                                  std::string_view billing_turn_id) {
  TurnUsage result;
  if (journal_metadata_readable(ledger.path_)) {
    // Most lines belong to other turns. Our ids need no escaping, so a line of
    // this turn holds the id verbatim unless it was written with \u escapes;
    // only such lines are parsed, which keeps the read-back of a long journal cheap.
    bool plain_id = !billing_turn_id.empty();
    for (char c : billing_turn_id) plain_id = plain_id && !escaped_in_json(c);
    Status scanned = scan_journal(*ledger.ops_, ledger.path_, [&](const JsonlLine& jl) -> Status {
      const std::string_view line = jl.bytes;
      if (plain_id && line.find(billing_turn_id) == std::string_view::npos &&
          line.find('\\') == std::string_view::npos) {
        return {};
      }
      if (text::trim(line).empty()) return {};
      Result<UsageRecord> record = read_usage_record_json(line);
      if (!record || record->billing_turn_id != billing_turn_id) return {};
      add_usage_to_summary(result.summary, *record);
      result.records.push_back(std::move(*record));
      return {};
    });
    if (!scanned) {
      // All or nothing, as when the journal could not be read at all.
      result = TurnUsage{};
      if (on_error) {
        on_error(fmt::format("Failed to read usage records for turn {}: {:#}", billing_turn_id,
                             scanned.error()));
      }
    }
  }
  std::lock_guard lock(ledger.turn_mu_);
  // A newer turn may already have replaced the id; its id stays.
  if (ledger.current_turn_ && *ledger.current_turn_ == billing_turn_id) {
    ledger.current_turn_.reset();
  }
  return result;
}

Status flush_usage_ledger(UsageLedger& ledger) {
  std::lock_guard lock(ledger.append_mu_);
  // Opened without waiting: a named pipe planted in its place would hold the open until
  // a writer came.
  Result<int> opened =
      ledger.ops_->open(ledger.path_.native(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0);
  if (!opened) {
    if (opened.error().is_not_found()) return {};
    return fail(std::move(opened.error()));
  }
  Status synced = ledger.ops_->fsync(*opened);
  Status closed = ledger.ops_->close(*opened);
  if (!synced) return synced;
  return closed;
}

}  // namespace vesk::session
