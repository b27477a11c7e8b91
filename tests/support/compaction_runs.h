// Reading what runs of the built program left in a home with one session, and telling a
// compaction's summary request from the agent's requests at a scripted model server.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/jsonl_file.h"
#include "tests/support/scripted_server.h"

namespace vesk::test_support {

// A request whose last message is the merge instruction that ends every summary request.
inline bool is_summary_request(const testing::RecordedRequest& r) {
  const nlohmann::json body = r.body_json();
  if (!body.contains("messages") || body["messages"].empty()) return false;
  const nlohmann::json& last = body["messages"].back()["content"];
  return last.is_string() && last.get<std::string>().starts_with("Merge the conversation history");
}

// The only session directory under the vesk home `home`; a test failure when there is none.
inline std::filesystem::path only_session_dir(const std::filesystem::path& home) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(home / ".vesk" / "projects")) {
    if (e.path().filename() == "session.json") return e.path().parent_path();
  }
  ADD_FAILURE() << "no session";
  return {};
}

// The records of `type` in the session's events.jsonl, in order.
inline std::vector<nlohmann::json> events_of_type(const std::filesystem::path& session_dir,
                                                  std::string_view type) {
  std::vector<nlohmann::json> out;
  for (nlohmann::json& e : read_jsonl(session_dir / "events.jsonl")) {
    if (e.value("type", "") == type) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace vesk::test_support
