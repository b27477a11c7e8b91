/*
 * Pins the JSON form of usage records and the arithmetic that adds them into a summary. Two
 * builder functions give the sample records, and two golden strings hold the exact lines those
 * records must become. The reader tests mostly parse a golden line, change one key or some bytes,
 * and check that the text is accepted or refused. The summary tests fold records into totals,
 * including totals that reach the 64-bit limit. Builders and golden lines describe the same data,
 * so they have to change together.
 */
#include "core/session/usage.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/base/json_writer.h"

namespace vesk::session {
namespace {

using Json = nlohmann::json;
constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();

// Returns a fresh record on each call, so a test may change its copy freely. The version is left
// at its default, which the golden line shows as 1, and the cost is set to 0, which must be
// written as 0 and not as null.
UsageRecord reported_record() {
  return UsageRecord{.billing_turn_id = "turn-1765700000000000000-1",
                     .request_id = "request-1765700000000000001-2",
                     .kind = UsageKind::Agent,
                     .origin_session_id = "20261214-081700-abcd",
                     .model = "deepseek-chat",
                     .attempt_count = 1,
                     .status = UsageStatus::Reported,
                     .tokens = TokenUsage{1200, 800, 0, 150},
                     .cost_nano_cny = 0,
                     .completed_at = "2026-12-14T08:17:13.5Z"};
}

// The counterpart with no tokens and no cost: both stay unset and must appear as null, while the
// reason carries text.
UsageRecord unreported_record() {
  return UsageRecord{.billing_turn_id = "operation-5-3",
                     .request_id = "request-6-4",
                     .kind = UsageKind::SubAgent,
                     .origin_session_id = "sub_20261214-081700-ef",
                     .model = "m",
                     .attempt_count = 3,
                     .status = UsageStatus::Unreported,
                     .reason = "provider sent no usage",
                     .completed_at = "2026-12-14T08:17:14Z"};
}

// Compared byte for byte, so key order and the lack of spaces count too. Other tests cut this text
// at fixed offsets and search it for "1200", so an edit here can disturb them.
constexpr const char* kReportedLine =
    R"({"version":1,"billing_turn_id":"turn-1765700000000000000-1","request_id":"request-1765700000000000001-2","kind":"agent","origin_session_id":"20261214-081700-abcd","model":"deepseek-chat","attempt_count":1,"status":"reported","tokens":{"input_tokens":1200,"cache_read_tokens":800,"cache_creation_tokens":0,"output_tokens":150},"cost_nano_cny":0,"reason":null,"completed_at":"2026-12-14T08:17:13.5Z"})";
constexpr const char* kUnreportedLine =
    R"({"version":1,"billing_turn_id":"operation-5-3","request_id":"request-6-4","kind":"sub_agent","origin_session_id":"sub_20261214-081700-ef","model":"m","attempt_count":3,"status":"unreported","tokens":null,"cost_nano_cny":null,"reason":"provider sent no usage","completed_at":"2026-12-14T08:17:14Z"})";

TEST(UsageRecordTest, GoldenLines) {
  EXPECT_EQ(write_usage_record_json(reported_record()), kReportedLine);
  EXPECT_EQ(write_usage_record_json(unreported_record()), kUnreportedLine);
  // The non-empty start shows that appending keeps what the buffer already holds.
  std::string buffer = "x";
  append_usage_record_json(buffer, unreported_record());
  EXPECT_EQ(buffer, std::string("x") + kUnreportedLine);
  // Four different values tie each position to its key: a swap of two counts would show, for
  // example 3 must land under cache_creation_tokens.
  EXPECT_EQ(
      write_token_usage_json(TokenUsage{1, 2, 3, 4}),
      R"({"input_tokens":1,"cache_read_tokens":2,"cache_creation_tokens":3,"output_tokens":4})");
}

TEST(UsageRecordTest, RoundTripThroughTheStrictReader) {
  // Neither builder uses this kind, so the copy is what brings the third kind into the round trip.
  UsageRecord compaction = reported_record();
  compaction.kind = UsageKind::Compaction;
  UsageRecord extremes = reported_record();
  extremes.version = std::numeric_limits<uint32_t>::max();
  extremes.attempt_count = std::numeric_limits<uint32_t>::max();
  // These counts lie above the signed 64-bit range and cannot be held exactly by a double, so a
  // reader going through either type would lose them.
  extremes.tokens = TokenUsage{kMax64, kMax64, kMax64, kMax64};
  extremes.cost_nano_cny = kMax64;
  extremes.completed_at = "";
  UsageRecord odd_text = unreported_record();
  // Covers quotes, a newline, a tab, a control byte and a two-byte UTF-8 character. The space
  // after \x01 ends that escape.
  odd_text.reason = "HTTP 500: \"bad\"\n\ttab \x01 \xc3\xa9";
  odd_text.model = "vendor/model:latest";

  for (const UsageRecord& r :
       {reported_record(), unreported_record(), compaction, extremes, odd_text}) {
    const std::string line = write_usage_record_json(r);
    SCOPED_TRACE(line);
    auto back = read_usage_record_json(line);
    // Must be an ASSERT: the lines below dereference the result, which holds no record on failure.
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, r);
    // Writing the parsed record again must give the same bytes, so nothing is lost or reformatted
    // on the way.
    EXPECT_EQ(write_usage_record_json(*back), line);
    // The parsed-value entry point agrees.
    auto from_value = read_usage_record_value(Json::parse(line));
    ASSERT_TRUE(from_value.has_value());
    EXPECT_EQ(*from_value, r);
  }
}

TEST(UsageRecordTest, ReaderToleratesWhatLaterVersionsMayWrite) {
  Json line = Json::parse(kUnreportedLine);
  // Optional keys left out read as absent.
  Json bare = line;
  bare.erase("tokens");
  bare.erase("cost_nano_cny");
  bare.erase("reason");
  // Json keeps its keys sorted, so the dumped line has another key order than the golden one, and
  // the reader has to accept it.
  auto r = read_usage_record_json(vesk::json::dump(bare));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(r->tokens);
  EXPECT_FALSE(r->cost_nano_cny);
  EXPECT_FALSE(r->reason);

  // Extra keys, in the record and in `tokens`, are dropped; version and time are not checked.
  Json extra = Json::parse(kReportedLine);
  extra["future_field"] = {{"a", 1}};
  extra["tokens"]["reasoning_tokens"] = 7;
  extra["version"] = 9;
  extra["completed_at"] = "not a time";
  // Whitespace around the object is allowed on both sides, newlines included; other trailing text
  // is refused, as a later test checks.
  r = read_usage_record_json("  \n" + vesk::json::dump(extra) + " \n");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->tokens, (TokenUsage{1200, 800, 0, 150}));
  EXPECT_EQ(r->version, 9u);
  EXPECT_EQ(r->completed_at, "not a time");

  // "reported" with null tokens is readable (this system never writes it).
  Json no_tokens = Json::parse(kReportedLine);
  no_tokens["tokens"] = nullptr;
  r = read_usage_record_json(vesk::json::dump(no_tokens));
  ASSERT_TRUE(r.has_value());
  // The status is taken as written and not derived from the presence of tokens, so code using a
  // reported record must still check that it has them.
  EXPECT_EQ(r->status, UsageStatus::Reported);
  EXPECT_FALSE(r->tokens);
}

// Removes one required key at a time and expects the error to name it. Tokens, cost and reason are
// not in the list because they may be absent.
TEST(UsageRecordTest, ReaderRefusesMissingRequiredKeys) {
  for (const char* key : {"version", "billing_turn_id", "request_id", "kind", "origin_session_id",
                          "model", "attempt_count", "status", "completed_at"}) {
    SCOPED_TRACE(key);
    Json line = Json::parse(kReportedLine);
    line.erase(key);
    auto r = read_usage_record_json(vesk::json::dump(line));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().full().find(std::string("missing field `") + key + "`"), std::string::npos)
        << r.error().full();
  }
  Json line = Json::parse(kReportedLine);
  // Tokens may be left out as a whole, but once the object is there a missing count inside it is
  // an error and is not read as 0.
  line["tokens"].erase("output_tokens");
  auto r = read_usage_record_json(vesk::json::dump(line));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().full().find("missing field `output_tokens`"), std::string::npos);
}

TEST(UsageRecordTest, ReaderRefusesBadValues) {
  // The value is a Json so that each case keeps its own JSON type: 1, 1.0 and "1" must stay
  // distinct.
  struct Case {
    const char* key;
    Json value;
    const char* message;
  };
  // Two kinds of refusal are told apart. An integer outside the field's range, such as -1 or
  // 4294967296 (one past the u32 maximum), is an invalid value; another JSON type is an invalid
  // type, even 1.0, which equals a whole number.
  const std::vector<Case> cases = {
      {"kind", "Agent",
       "unknown variant `Agent`, expected one of `agent`, `compaction`, `sub_agent`"},
      {"kind", "compact",
       "unknown variant `compact`, expected one of `agent`, `compaction`, `sub_agent`"},
      {"status", "Reported",
       "unknown variant `Reported`, expected one of `reported`, `unreported`"},
      {"status", "ok", "unknown variant `ok`, expected one of `reported`, `unreported`"},
      {"attempt_count", 4294967296ull, "invalid value: integer `4294967296`, expected u32"},
      {"attempt_count", -1, "invalid value: integer `-1`, expected u32"},
      {"attempt_count", 1.0, "invalid type: floating point `1.0`, expected u32"},
      {"attempt_count", "1", "invalid type: string \"1\", expected u32"},
      {"version", 4294967296ull, "invalid value: integer `4294967296`, expected u32"},
      {"model", 5, "invalid type: integer `5`, expected a string"},
      {"reason", false, "invalid type: boolean `false`, expected a string"},
      {"cost_nano_cny", -1, "invalid value: integer `-1`, expected u64"},
      {"cost_nano_cny", 0.5, "invalid type: floating point `0.5`, expected u64"},
      {"tokens", "x", "invalid type: string \"x\", expected struct TokenUsage"},
      {"tokens", Json::array(), "invalid type: sequence, expected struct TokenUsage"},
  };
  for (const Case& c : cases) {
    Json line = Json::parse(kReportedLine);
    // The reported line already has every one of these keys, reason included as null, so this
    // replaces a value and leaves the rest of the record valid.
    line[c.key] = c.value;
    SCOPED_TRACE(line.dump());
    auto r = read_usage_record_json(vesk::json::dump(line));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().full(), c.message);
  }

  // Faults only visible in the text.
  const std::string good = kReportedLine;
  // These are built as strings because a Json object holds a key once and could not carry the
  // duplicate. The offset 13 is the length of {"version":1, so the remainder starts at the
  // billing_turn_id key. The other texts have a trailing character, no closing brace, an exponent
  // in an integer field, a top level that is no object, or no content.
  for (const std::string& text : {
           std::string(R"({"version":1,"version":1,)") + (good.c_str() + 13),
           good + "x",
           good.substr(0, good.size() - 1),
           R"({"version":1e0,)" + good.substr(13),
           std::string("[]"),
           std::string("null"),
           std::string(""),
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(read_usage_record_json(text).has_value());
  }
  // A token count just past u64 is refused; the largest is accepted.
  std::string big = good;
  // The first "1200" in the line is the input_tokens value; a fixture with those digits earlier
  // would make this edit the wrong field.
  big.replace(big.find("1200"), 4, "18446744073709551616");
  EXPECT_FALSE(read_usage_record_json(big).has_value());
  big = good;
  big.replace(big.find("1200"), 4, "18446744073709551615");
  EXPECT_TRUE(read_usage_record_json(big).has_value());
}

TEST(UsageSummaryTest, AddsRecordsInOrder) {
  UsageRecord reported_without_tokens = reported_record();
  // A reported record without tokens still counts as reported, but adds nothing to the token sums.
  reported_without_tokens.tokens.reset();
  reported_without_tokens.attempt_count = 2;
  const std::vector<UsageRecord> records = {reported_record(), unreported_record(),
                                            reported_without_tokens};
  const UsageSummary s = summarize_usage(records);
  // Attempts add up over all three records, 1 + 3 + 2 = 6, whatever their status, while the token
  // sums come from the first record alone.
  EXPECT_EQ(s, (UsageSummary{.request_count = 3,
                             .reported_request_count = 2,
                             .unreported_request_count = 1,
                             .attempt_count = 6,
                             .tokens = {1200, 800, 0, 150}}));
  EXPECT_EQ(
      write_usage_summary_json(s),
      R"({"request_count":3,"reported_request_count":2,"unreported_request_count":1,"attempt_count":6,"tokens":{"input_tokens":1200,"cache_read_tokens":800,"cache_creation_tokens":0,"output_tokens":150}})");
  // Same data as the written text above, but the value form dumps its keys in alphabetical order,
  // so the two strings differ and are not interchangeable.
  EXPECT_EQ(
      vesk::json::dump(usage_summary_to_value(s)),
      R"({"attempt_count":6,"reported_request_count":2,"request_count":3,"tokens":{"cache_creation_tokens":0,"cache_read_tokens":800,"input_tokens":1200,"output_tokens":150},"unreported_request_count":1})");
}

TEST(UsageSummaryTest, EmptyListIsTheZeroSummary) {
  const UsageSummary s = summarize_usage({});
  EXPECT_EQ(s, UsageSummary{});
  EXPECT_EQ(
      write_usage_summary_json(s),
      R"({"request_count":0,"reported_request_count":0,"unreported_request_count":0,"attempt_count":0,"tokens":{"input_tokens":0,"cache_read_tokens":0,"cache_creation_tokens":0,"output_tokens":0}})");
}

// A total that would pass the 64-bit maximum stays there instead of wrapping to a small number.
// Input tokens start 5 below the maximum and gain 10, so they stop at it, while output tokens go
// from 10 to 11 as usual: each counter saturates on its own.
TEST(UsageSummaryTest, SumsSaturateInsteadOfWrapping) {
  UsageSummary s{.request_count = kMax64,
                 .reported_request_count = 5,
                 .attempt_count = kMax64 - 1,
                 .tokens = {.input_tokens = kMax64 - 5, .output_tokens = 10}};
  UsageRecord r = reported_record();
  r.attempt_count = 5;
  r.tokens = TokenUsage{.input_tokens = 10, .cache_read_tokens = kMax64, .output_tokens = 1};
  add_usage_to_summary(s, r);
  EXPECT_EQ(s.request_count, kMax64);
  EXPECT_EQ(s.reported_request_count, 6u);
  EXPECT_EQ(s.attempt_count, kMax64);
  EXPECT_EQ(s.tokens.input_tokens, kMax64);
  EXPECT_EQ(s.tokens.cache_read_tokens, kMax64);
  EXPECT_EQ(s.tokens.output_tokens, 11u);
  // A second add shows that a counter at the maximum stays there, even when the maximum itself is
  // added, and that the others keep counting.
  add_usage_to_summary(s, r);
  EXPECT_EQ(s.tokens.input_tokens, kMax64);
  EXPECT_EQ(s.tokens.cache_read_tokens, kMax64);
  EXPECT_EQ(s.tokens.output_tokens, 12u);
  EXPECT_EQ(s.reported_request_count, 7u);
}

// Each name must parse back to its own value. The values are listed by hand, so a new kind or
// status has to be added here to be covered. Near misses are refused: the stored word is sub_agent
// with an underscore, spaces are not trimmed and case matters.
TEST(UsageWordsTest, ExactWordsOnly) {
  for (UsageKind k : {UsageKind::Agent, UsageKind::Compaction, UsageKind::SubAgent}) {
    EXPECT_EQ(parse_usage_kind(usage_kind_name(k)), k);
  }
  for (UsageStatus s : {UsageStatus::Reported, UsageStatus::Unreported}) {
    EXPECT_EQ(parse_usage_status(usage_status_name(s)), s);
  }
  EXPECT_FALSE(parse_usage_kind("sub-agent"));
  EXPECT_FALSE(parse_usage_kind(" agent"));
  EXPECT_FALSE(parse_usage_status("UNREPORTED"));
}

}  // namespace
}  // namespace vesk::session
