// Usage records: one line of `usage.jsonl` per model request, and the totals over
// a list of them.
//
// A journal line is `write_usage_record_json(record)` followed by "\n". Lines are
// read back strictly (duplicate keys, wrong types, out-of-range integers and unknown
// kind or status words are errors) but tolerate keys added by later versions.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace vesk::session {

// Token counts of one request as the provider reported them.
struct TokenUsage {
  uint64_t input_tokens = 0;  // input neither read from nor written to the prompt cache
  uint64_t cache_read_tokens = 0;
  uint64_t cache_creation_tokens = 0;
  uint64_t output_tokens = 0;

  bool operator==(const TokenUsage&) const = default;
};

// Who made a request. Journal words: "agent", "compaction", "sub_agent".
enum class UsageKind { Agent, Compaction, SubAgent };
// Whether the provider reported usable counts. Journal words: "reported", "unreported".
enum class UsageStatus { Reported, Unreported };

std::string_view usage_kind_name(UsageKind kind);
std::string_view usage_status_name(UsageStatus status);
// The enumerator for an exact journal word; nullopt for any other text (case matters).
std::optional<UsageKind> parse_usage_kind(std::string_view word);
std::optional<UsageStatus> parse_usage_status(std::string_view word);

// One journal line. Fields are in the key order of the line.
struct UsageRecord {
  uint32_t version = 1;
  std::string billing_turn_id{};
  std::string request_id{};
  UsageKind kind = UsageKind::Agent;
  std::string origin_session_id{};
  std::string model{};
  uint32_t attempt_count = 0;
  UsageStatus status = UsageStatus::Unreported;
  std::optional<TokenUsage> tokens{};       // set exactly when reported (as written by us)
  std::optional<uint64_t> cost_nano_cny{};  // 0 when reported, absent when unreported
  std::optional<std::string> reason{};      // absent when reported
  std::string completed_at{};               // RFC 3339 UTC, or empty

  bool operator==(const UsageRecord&) const = default;
};

// Totals over a list of records. Every sum saturates at UINT64_MAX.
struct UsageSummary {
  uint64_t request_count = 0;
  uint64_t reported_request_count = 0;
  uint64_t unreported_request_count = 0;
  uint64_t attempt_count = 0;
  TokenUsage tokens{};

  bool operator==(const UsageSummary&) const = default;
};

// Compact text of a record: all twelve keys in field order, absent optionals as null.
std::string write_usage_record_json(const UsageRecord& record);
// Appends the same text to `out`.
void append_usage_record_json(std::string& out, const UsageRecord& record);
// Compact object with the four token keys in field order.
std::string write_token_usage_json(const TokenUsage& tokens);
// Compact object with the five summary keys in field order (the final run record's form).
std::string write_usage_summary_json(const UsageSummary& summary);
// The summary as a JSON value; its keys sort in byte order wherever it is dumped
// (the event log's form).
nlohmann::json usage_summary_to_value(const UsageSummary& summary);

// Reads one journal line (surrounding white space allowed). Errors name the
// offending field or describe the syntax fault.
Result<UsageRecord> read_usage_record_json(std::string_view text);
// Reads a record from an already parsed value (duplicate keys can no longer be seen).
// Named apart from the text form because a std::string converts to both parameter types.
Result<UsageRecord> read_usage_record_value(const nlohmann::json& value);
// Reads a `tokens` object: all four keys required, other keys ignored.
Result<TokenUsage> read_token_usage_json(const nlohmann::json& value);

// Adds one record to `summary`, saturating every sum.
void add_usage_to_summary(UsageSummary& summary, const UsageRecord& record);
// The zero summary with every record added in order.
UsageSummary summarize_usage(std::span<const UsageRecord> records);

}  // namespace vesk::session
