/*
 * Pins the text of the two JSON lines that end a run, the run form and the failure form. The first
 * two tests fill a TurnReport by hand and pass it to final_record_line; the third gives
 * sdk_failure_line only a message. Key order and escaping are checked on the raw text, since a
 * parsed object would hide both, while single values are looked up after parsing. No state is
 * shared between the tests.
 */
#include "cli/final_record.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vesk::cli {
namespace {

TEST(FinalRunRecord, RunFormKeepsItsKeyOrder) {
  runtime::TurnReport report;
  runtime::TurnResult& r = report.result;
  r.status = runtime::TurnStatus::MaxTurnsExceeded;
  r.billing_turn_id = "turn-1-1";
  report.session.session_id = "s";
  report.session.session_ref = "name";
  // The byte 0xff can't occur in UTF-8, so the line must carry U+FFFD in its place, the three
  // bytes EF BF BD looked for below.
  report.session.cwd = std::string("/w/bad\xff");
  r.error = "max_turns exhausted before end_turn";
  const std::string line = final_record_line(report);
  EXPECT_TRUE(line.starts_with(R"({"type":"final","version":3,"status":"max_turns_exceeded",)"))
      << line;
  EXPECT_NE(line.find("\"cwd\":\"/w/bad\xEF\xBF\xBD\""), std::string::npos);
  EXPECT_NE(line.find(R"("error":"max_turns exhausted before end_turn","usage_records":[],"usage":{)"),
            std::string::npos);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  // ordered_json keeps the keys in the order of the text, so back() is the last key written; plain
  // json would sort them and make the check meaningless.
  const auto parsed = nlohmann::ordered_json::parse(line);
  EXPECT_EQ(parsed.back().size(), 5u);  // usage is last
  // Without an error the key stays and its value is null, not an empty string.
  r.error.reset();
  EXPECT_NE(final_record_line(report).find(R"("error":null)"), std::string::npos);
}

TEST(FinalRunRecord, EachFieldComesFromItsSource) {
  runtime::TurnReport report;
  runtime::SessionLocator& l = report.session;
  l.home = "/h";
  l.cwd = "/w";
  l.events_path = "/s/events.jsonl";
  l.conversation_path = "/s/conversation.jsonl";
  l.artifacts_dir = "/s/artifacts";
  l.summary_path = "/s/summary.txt";
  l.usage_path = "/s/usage.jsonl";
  l.plan_path = "/s/plan.md";
  // The two counts differ so that a swap of the fields would show.
  report.result.tool_call_count = 2;
  report.result.tool_error_count = 1;
  const std::string line = final_record_line(report);
  const auto v = nlohmann::json::parse(line);
  EXPECT_EQ(v["home"], "/h");
  EXPECT_EQ(v["cwd"], "/w");
  EXPECT_EQ(v["events_path"], "/s/events.jsonl");
  EXPECT_EQ(v["conversation_path"], "/s/conversation.jsonl");
  EXPECT_EQ(v["artifacts_dir"], "/s/artifacts");
  EXPECT_EQ(v["summary_path"], "/s/summary.txt");
  EXPECT_EQ(v["usage_path"], "/s/usage.jsonl");
  EXPECT_EQ(v["tool_call_count"], 2);
  EXPECT_EQ(v["tool_error_count"], 1);
  // A turn that made no model request: no records and every total 0.
  EXPECT_TRUE(line.ends_with(
      R"("usage_records":[],"usage":{"request_count":0,"reported_request_count":0,)"
      R"("unreported_request_count":0,"attempt_count":0,"tokens":{"input_tokens":0,)"
      R"("cache_read_tokens":0,"cache_creation_tokens":0,"output_tokens":0}}})"))
      << line;
}

TEST(FinalRunRecord, FailureFormIsSortedAndEscaped) {
  const std::string line = sdk_failure_line("invalid SDK request: \"x\"\nmore");
  EXPECT_TRUE(line.starts_with(R"({"artifacts_dir":"","billing_turn_id":"")")) << line;
  EXPECT_TRUE(line.ends_with(R"("usage_path":"","usage_records":[],"version":3})")) << line;
  // The raw string holds backslashes as written: the quotes and the line break of the message must
  // come out as \" and \n, which keeps the record on one line.
  EXPECT_NE(line.find(R"("error":"invalid SDK request: \"x\"\nmore")"), std::string::npos);
  EXPECT_NE(line.find(R"("usage":{"attempt_count":0,"reported_request_count":0,"request_count":0,"tokens":{"cache_creation_tokens":0,"cache_read_tokens":0,"input_tokens":0,"output_tokens":0},"unreported_request_count":0})"),
            std::string::npos)
      << line;
}

}  // namespace
}  // namespace vesk::cli
