/*
 * Turns usage records and totals into JSON text or values, reads records back, and folds them into
 * summaries. Writers append to a caller's string. Reading goes from strict parsing to field
 * lookups by name to enum words, and the first error ends it. Tables pairing a JSON key with a
 * member pointer drive the token and summary loops, so text form, value form, reader and totals
 * stay in step. Nothing here keeps state between calls.
 */
#include "core/session/usage.h"

#include <array>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/base/json_fields.h"
#include "core/base/json_parser.h"
#include "core/base/json_writer.h"
#include "core/base/saturate.h"

namespace vesk::session {
namespace {

// Both directions use this table. Changing a word makes lines already written with the old one
// fail to read, since the lookup is exact.
constexpr std::array<std::pair<UsageKind, std::string_view>, 3> kKindWords{{
    {UsageKind::Agent, "agent"},
    {UsageKind::Compaction, "compaction"},
    {UsageKind::SubAgent, "sub_agent"},
}};
constexpr std::array<std::pair<UsageStatus, std::string_view>, 2> kStatusWords{{
    {UsageStatus::Reported, "reported"},
    {UsageStatus::Unreported, "unreported"},
}};

template <class E, size_t N>
std::string_view word_of(const std::array<std::pair<E, std::string_view>, N>& table, E value) {
  for (const auto& [e, word] : table) {
    if (e == value) return word;
  }
  // An enumerator with no row comes out as an empty word, which the reader then rejects, so a new
  // enumerator needs its row here too.
  return {};
}

template <class E, size_t N>
std::optional<E> enum_of(const std::array<std::pair<E, std::string_view>, N>& table,
                         std::string_view word) {
  for (const auto& [e, w] : table) {
    if (w == word) return e;
  }
  return std::nullopt;
}

// The message a strict record reader gives for a word outside an enumeration.
template <class E, size_t N>
Error unknown_variant(const std::array<std::pair<E, std::string_view>, N>& table,
                      std::string_view word) {
  std::string msg = "unknown variant `" + std::string(word) + "`, expected one of ";
  // For the word "Agent" and the kind table the text is: unknown variant `Agent`, expected one of
  // `agent`, `compaction`, `sub_agent`.
  for (size_t i = 0; i < N; ++i) {
    if (i > 0) msg += ", ";
    msg += "`" + std::string(table[i].second) + "`";
  }
  return Error(std::move(msg));
}

void append_uint(std::string& out, uint64_t v) {
  // The largest uint64_t has 20 decimal digits, so the conversion always fits and ec needs no
  // check. to_chars writes no terminator, hence the append by range.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// The comma goes before the key, so only the first key of an object passes true and no trailing
// comma has to be removed.
void append_key(std::string& out, std::string_view key, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += key;  // keys here are plain ASCII identifiers
  out += "\":";
}

// The token keys in their written order, shared by the writers and the reader.
constexpr std::array<std::pair<std::string_view, uint64_t TokenUsage::*>, 4> kTokenFields{{
    {"input_tokens", &TokenUsage::input_tokens},
    {"cache_read_tokens", &TokenUsage::cache_read_tokens},
    {"cache_creation_tokens", &TokenUsage::cache_creation_tokens},
    {"output_tokens", &TokenUsage::output_tokens},
}};
// The summary's counts in their written order; `tokens` follows them.
constexpr std::array<std::pair<std::string_view, uint64_t UsageSummary::*>, 4> kSummaryCounts{{
    {"request_count", &UsageSummary::request_count},
    {"reported_request_count", &UsageSummary::reported_request_count},
    {"unreported_request_count", &UsageSummary::unreported_request_count},
    {"attempt_count", &UsageSummary::attempt_count},
}};

void append_token_usage(std::string& out, const TokenUsage& t) {
  out += '{';
  bool first = true;
  for (const auto& [key, member] : kTokenFields) {
    // exchange yields true on the first pass and false afterwards.
    append_key(out, key, std::exchange(first, false));
    append_uint(out, t.*member);
  }
  out += '}';
}

nlohmann::json token_usage_to_value(const TokenUsage& t) {
  nlohmann::json v = nlohmann::json::object();
  for (const auto& [key, member] : kTokenFields) v[std::string(key)] = t.*member;
  return v;
}

}  // namespace

std::string_view usage_kind_name(UsageKind kind) { return word_of(kKindWords, kind); }
std::string_view usage_status_name(UsageStatus status) { return word_of(kStatusWords, status); }
std::optional<UsageKind> parse_usage_kind(std::string_view word) {
  return enum_of(kKindWords, word);
}
std::optional<UsageStatus> parse_usage_status(std::string_view word) {
  return enum_of(kStatusWords, word);
}

void append_usage_record_json(std::string& out, const UsageRecord& r) {
  out += '{';
  append_key(out, "version", true);
  append_uint(out, r.version);
  append_key(out, "billing_turn_id");
  out += json::quote(r.billing_turn_id);
  append_key(out, "request_id");
  out += json::quote(r.request_id);
  append_key(out, "kind");
  out += json::quote(usage_kind_name(r.kind));
  append_key(out, "origin_session_id");
  out += json::quote(r.origin_session_id);
  append_key(out, "model");
  out += json::quote(r.model);
  append_key(out, "attempt_count");
  append_uint(out, r.attempt_count);
  append_key(out, "status");
  out += json::quote(usage_status_name(r.status));
  append_key(out, "tokens");
  // Absent optionals are written as null rather than left out, so each line has the same keys. The
  // reader maps null back to an empty optional.
  if (r.tokens) {
    append_token_usage(out, *r.tokens);
  } else {
    out += "null";
  }
  append_key(out, "cost_nano_cny");
  if (r.cost_nano_cny) {
    append_uint(out, *r.cost_nano_cny);
  } else {
    out += "null";
  }
  append_key(out, "reason");
  out += r.reason ? json::quote(*r.reason) : std::string("null");
  append_key(out, "completed_at");
  out += json::quote(r.completed_at);
  out += '}';
}

std::string write_usage_record_json(const UsageRecord& record) {
  std::string out;
  out.reserve(256);
  append_usage_record_json(out, record);
  return out;
}

std::string write_token_usage_json(const TokenUsage& tokens) {
  std::string out;
  append_token_usage(out, tokens);
  return out;
}

std::string write_usage_summary_json(const UsageSummary& s) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, member] : kSummaryCounts) {
    append_key(out, key, std::exchange(first, false));
    append_uint(out, s.*member);
  }
  // The four counts come before this key, so it takes the default leading comma.
  append_key(out, "tokens");
  append_token_usage(out, s.tokens);
  out += '}';
  return out;
}

nlohmann::json usage_summary_to_value(const UsageSummary& s) {
  nlohmann::json v = nlohmann::json::object();
  for (const auto& [key, member] : kSummaryCounts) v[std::string(key)] = s.*member;
  v["tokens"] = token_usage_to_value(s.tokens);
  return v;
}

Result<TokenUsage> read_token_usage_json(const nlohmann::json& value) {
  const json::FieldReader f(value, "TokenUsage");
  TokenUsage t;
  // Each row is required, so adding one to kTokenFields makes older `tokens` objects without that
  // key fail to read.
  for (const auto& [key, member] : kTokenFields) {
    auto v = f.u64(key);
    if (!v) return fail(std::move(v.error()));
    t.*member = *v;
  }
  return t;
}

Result<UsageRecord> read_usage_record_value(const nlohmann::json& value) {
  const json::FieldReader f(value, "UsageRecord");
  UsageRecord r;
  // The two enum words land in plain strings first and are converted only after the string and
  // integer fields have been read. When a record has several faults, a missing string is therefore
  // reported ahead of an unknown word.
  std::string kind;
  std::string status;
  for (auto [key, slot] : {std::pair{"billing_turn_id", &r.billing_turn_id},
                           {"request_id", &r.request_id},
                           {"kind", &kind},
                           {"origin_session_id", &r.origin_session_id},
                           {"model", &r.model},
                           {"status", &status},
                           {"completed_at", &r.completed_at}}) {
    auto v = f.string(key);
    if (!v) return fail(std::move(v.error()));
    *slot = std::move(*v);
  }
  // Slots point straight into the record. A failure returns only the error, so a half-filled
  // record never reaches the caller.
  for (auto [key, slot] : {std::pair{"version", &r.version}, {"attempt_count", &r.attempt_count}}) {
    auto v = f.u32(key);
    if (!v) return fail(std::move(v.error()));
    *slot = *v;
  }
  auto kind_value = parse_usage_kind(kind);
  if (!kind_value) return fail(unknown_variant(kKindWords, kind));
  r.kind = *kind_value;
  auto status_value = parse_usage_status(status);
  if (!status_value) return fail(unknown_variant(kStatusWords, status));
  r.status = *status_value;

  // Optional members: absent and null both mean none.
  if (const nlohmann::json* tokens = f.find("tokens"); tokens && !tokens->is_null()) {
    // A `tokens` value that is present but incomplete fails the whole record instead of counting
    // as none.
    auto t = read_token_usage_json(*tokens);
    if (!t) return fail(std::move(t.error()));
    r.tokens = *t;
  }
  // Two layers: the outer result fails on a bad value, while the inner optional is empty when
  // there is no cost.
  auto cost = f.opt_u64("cost_nano_cny");
  if (!cost) return fail(std::move(cost.error()));
  r.cost_nano_cny = *cost;
  auto reason = f.opt_string("reason");
  if (!reason) return fail(std::move(reason.error()));
  r.reason = std::move(*reason);
  return r;
}

Result<UsageRecord> read_usage_record_json(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return fail(std::move(value.error()));
  return read_usage_record_value(*value);
}

// Starting from zero, a reported record with 2 attempts and an unreported one with 3 give
// request_count 2, attempt_count 5, and one each in the reported and unreported counts. Cost is
// not totalled.
void add_usage_to_summary(UsageSummary& s, const UsageRecord& r) {
  s.request_count = base::sat_add<uint64_t>(s.request_count, 1);
  s.attempt_count = base::sat_add<uint64_t>(s.attempt_count, r.attempt_count);
  if (r.status == UsageStatus::Reported) {
    s.reported_request_count = base::sat_add<uint64_t>(s.reported_request_count, 1);
  } else {
    s.unreported_request_count = base::sat_add<uint64_t>(s.unreported_request_count, 1);
  }
  // Tokens are added by presence, not by status, so an unreported record that carries counts still
  // contributes them.
  if (r.tokens) {
    for (const auto& [key, member] : kTokenFields) {
      s.tokens.*member = base::sat_add<uint64_t>(s.tokens.*member, (*r.tokens).*member);
    }
  }
}

UsageSummary summarize_usage(std::span<const UsageRecord> records) {
  UsageSummary s;
  // Uses the same step as the turn read-back in the ledger, so both total a given list alike.
  for (const UsageRecord& r : records) add_usage_to_summary(s, r);
  return s;
}

}  // namespace vesk::session
