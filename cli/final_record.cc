/*
 * Builds one-line JSON records of type "final" and writes them to standard output.
 * final_record_line assembles the record of a turn member by member in a fixed key order;
 * sdk_failure_line makes one from a rejection text alone, with the same keys and empty or zero
 * values. A change of keys or version therefore has to be made in both. Neither ends its text with
 * a newline, which write_final_line adds.
 */
#include "cli/final_record.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "core/base/json_writer.h"
#include "core/base/text.h"

namespace vesk::cli {
namespace {

// The value is appended as it stands, so strings must be quoted by the caller. `out` has to start
// with the opening brace: a length of 1 means no member yet, and so no comma.
void member(std::string& out, std::string_view key, std::string_view raw_value) {
  if (out.size() > 1) out.push_back(',');
  out += json::quote(key);
  out.push_back(':');
  out += raw_value;
}

}  // namespace

std::string final_path_text(const std::filesystem::path& path) {
  return text::lossy_utf8(path.native());
}

std::string final_record_line(const runtime::TurnReport& report) {
  const runtime::TurnResult& r = report.result;
  const runtime::SessionLocator& l = report.session;
  std::string out = "{";
  member(out, "type", "\"final\"");
  member(out, "version", "3");
  member(out, "status", json::quote(runtime::turn_status_word(r.status)));
  member(out, "billing_turn_id", json::quote(r.billing_turn_id));
  member(out, "session_id", json::quote(l.session_id));
  member(out, "session_ref", json::quote(l.session_ref));
  member(out, "home", json::quote(final_path_text(l.home)));
  member(out, "cwd", json::quote(final_path_text(l.cwd)));
  member(out, "events_path", json::quote(final_path_text(l.events_path)));
  member(out, "conversation_path", json::quote(final_path_text(l.conversation_path)));
  member(out, "artifacts_dir", json::quote(final_path_text(l.artifacts_dir)));
  member(out, "summary_path", json::quote(final_path_text(l.summary_path)));
  member(out, "usage_path", json::quote(final_path_text(l.usage_path)));
  member(out, "tool_call_count", std::to_string(r.tool_call_count));
  member(out, "tool_error_count", std::to_string(r.tool_error_count));
  // The key is written even without an error, as null, so readers find it in each record.
  member(out, "error", r.error ? json::quote(*r.error) : "null");
  std::string records = "[";
  for (size_t i = 0; i < r.usage_records.size(); ++i) {
    if (i != 0) records.push_back(',');
    session::append_usage_record_json(records, r.usage_records[i]);
  }
  records.push_back(']');
  member(out, "usage_records", records);
  member(out, "usage", session::write_usage_summary_json(r.usage));
  out.push_back('}');
  return out;
}

std::string sdk_failure_line(std::string_view rejection) {
  // nlohmann::json sorts object keys, so the order differs from final_record_line; readers have to
  // go by key, not by position.
  nlohmann::json record = {{"artifacts_dir", ""},     {"billing_turn_id", ""},
                           {"conversation_path", ""}, {"cwd", ""},
                           {"error", rejection},      {"events_path", ""},
                           {"home", ""},              {"session_id", ""},
                           {"session_ref", ""},       {"status", "failed"},
                           {"summary_path", ""},      {"tool_call_count", 0},
                           {"tool_error_count", 0},   {"type", "final"},
                           {"usage", session::usage_summary_to_value(session::UsageSummary{})},
                           {"usage_path", ""},        {"usage_records", nlohmann::json::array()},
                           {"version", 3}};
  return json::dump(record);
}

void write_final_line(session::Console& console, std::string_view line) {
  console.lock_stdout();
  // Text and newline go out in one write, and the lock is held until after the flush, so output
  // that takes the same lock cannot fall inside the line.
  std::string text(line);
  text.push_back('\n');
  (void)console.write_stdout(text);
  (void)console.flush_stdout();
  console.unlock_stdout();
}

}  // namespace vesk::cli
