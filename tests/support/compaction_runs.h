// Reading what runs of the built program left in a home with one session, and telling a
// compaction's summary request from the agent's requests at a scripted model server.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <span>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json_writer.h"
#include "core/session/messages.h"
#include "tests/support/files.h"
#include "tests/support/jsonl_file.h"
#include "tests/support/run_program.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"

namespace vesk::test_support {

// A request whose last message is the merge instruction that ends every summary request.
inline bool is_summary_request(const testing::RecordedRequest& r) {
  const nlohmann::json body = r.body_json();
  if (!body.contains("messages") || body["messages"].empty()) return false;
  const nlohmann::json& last = body["messages"].back()["content"];
  return last.is_string() && last.get<std::string>().starts_with("Merge the conversation history");
}

// The model's part of a scripted run that runs `command` once in Bash, then answers
// "counted them" to its result; a summary request is answered with a short summary.
inline testing::Reply command_then_answer(const testing::RecordedRequest& r,
                                          std::string_view command) {
  if (is_summary_request(r)) return testing::Reply::answer("Task focus: the numbers");
  if (r.body_json()["messages"].back()["role"] == "tool") {
    return testing::Reply::answer("counted them");
  }
  return std::move(testing::Reply::sse()
                       .tool_call(0, "call_seq", "Bash",
                                  nlohmann::json{{"command", command}}.dump())
                       .finish("tool_calls")
                       .usage(50, 5)
                       .done());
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

// A 40,000-token window with 38,000 tokens of request input.
inline constexpr std::string_view kSmallContextSettings =
    "[context]\nmax_context = \"40000\"\ncontext_reserve_tokens = "
    "2000\ncontext_compact_tail_tokens = 20000\n";

// `count` exchanges of a user prompt and its answer, each with `size` filler characters.
inline std::vector<nlohmann::json> exchanges(int count, size_t size) {
  std::vector<nlohmann::json> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(
        session::user_prompt_message(fmt::format("task {} {}", i, std::string(size, 'p'))));
    out.push_back(
        session::assistant_message("", fmt::format("done {} {}", i, std::string(size, 'a')), {}));
  }
  return out;
}

// Ten exchanges of 5,000 characters each way, a Read call answered by `result`, then
// eight more exchanges: about 100,000 tokens with the result.
inline std::vector<nlohmann::json> history_with_result(std::string result) {
  std::vector<nlohmann::json> history = exchanges(10, 5000);
  history.push_back(session::assistant_message(
      "", "", {session::tool_use_block("call_big", nlohmann::json{{"path", "big.txt"}}, "Read")}));
  session::ToolResult answer;
  answer.tool_use_id = "call_big";
  answer.content = std::move(result);
  history.push_back(session::build_tool_results_message(std::span(&answer, 1)));
  for (nlohmann::json& m : exchanges(8, 5000)) history.push_back(std::move(m));
  return history;
}

// A home, a project and a scripted model server for runs of the built program on one
// session, with the steps that push the session over its budget.
class CompactionSessionTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() const {
    return {{"VESK_HOME", home_.path().string()},
            {"HOME", home_.path().string()},
            {"DEEPSEEK_API_KEY", "test-key"},
            {"DEEPSEEK_BASE_URL", server_.base_url()}};
  }
  // The program's argument list: the built program, then `args`.
  static std::vector<std::string> argv(std::vector<std::string> args) {
    args.insert(args.begin(), vesk_binary());
    return args;
  }
  ProgramResult vesk(std::vector<std::string> args) {
    return run_program(argv(std::move(args)), env(), "", project_.path());
  }

  // The only session directory under the home.
  std::filesystem::path session_dir() { return only_session_dir(home_.path()); }

  // A session of one answered prompt under the default settings.
  void start_session() {
    server_.reply(testing::Reply::answer("ready"));
    const auto r = vesk({"start"});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Adds `messages` to the session's conversation as an earlier run would have left them.
  void append_messages(const std::vector<nlohmann::json>& messages) {
    std::string lines;
    for (const nlohmann::json& m : messages) lines += vesk::json::dump(m) + "\n";
    const std::filesystem::path conversation = session_dir() / "conversation.jsonl";
    write_file(conversation, read_file(conversation) + lines);
  }

  // Summary requests get a summary, every other request `answer`.
  void answer_everything(std::string answer) {
    server_.set_fallback([answer](const testing::RecordedRequest& r) {
      if (is_summary_request(r)) return testing::Reply::answer("Task focus: the earlier work");
      return testing::Reply::answer(answer);
    });
  }

  // Continues the session with "go on", every request answered (a summary request with
  // a summary, the others with "continued"): the run answers after one summary request,
  // whose body is returned.
  std::string continue_after_one_summary() {
    answer_everything("continued");
    auto r = vesk({"--continue", "go on"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("continued"), std::string::npos) << r.out;
    const auto summaries = summary_requests();
    EXPECT_EQ(summaries.size(), 1u);
    return summaries.empty() ? std::string() : summaries[0].body;
  }

  void settings(std::string_view text) { write_file(home_.path() / ".veskrc", text); }

  std::vector<nlohmann::json> events_of(std::string_view type) {
    return events_of_type(session_dir(), type);
  }

  std::vector<testing::RecordedRequest> summary_requests() const {
    std::vector<testing::RecordedRequest> out;
    for (auto& r : server_.requests()) {
      if (is_summary_request(r)) out.push_back(std::move(r));
    }
    return out;
  }

  // Runs a turn whose response is `reply` under a 1,000-token response limit (an
  // argument bound of 16 MiB): the run fails naming the bound, no file of `written`
  // exists in the project, neither session file holds `call_id` or grew large, and the
  // next run goes on.
  void expect_calls_refused(testing::Reply reply, std::string_view call_id,
                            const std::vector<std::string>& written) {
    settings("[generation]\nmax_tokens = 1000\n");
    server_.reply(std::move(reply));
    server_.set_fallback(
        [](const testing::RecordedRequest&) { return testing::Reply::answer("fine"); });
    auto r = vesk({"--continue", "write it"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("tool call arguments exceed the 16777216 byte limit"), std::string::npos)
        << r.err.substr(0, 2000);
    for (const std::string& file : written) {
      EXPECT_FALSE(std::filesystem::exists(project_.path() / file)) << file;
    }
    for (const char* file : {"conversation.jsonl", "events.jsonl"}) {
      const std::string text = read_file(session_dir() / file);
      EXPECT_EQ(text.find(call_id), std::string::npos) << file;
      EXPECT_LT(text.size(), size_t{1} << 20) << file;
    }
    auto again = vesk({"--continue", "go on"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("fine"), std::string::npos) << again.out;
  }

  TempDir home_{"vesk-e2e-budget home"};
  TempDir project_{"vesk-e2e-budget project"};
  testing::ScriptedServer server_;
};

}  // namespace vesk::test_support
