// Runs the built program against scripted model servers whose window is smaller than the
// settings say, refusing as real local servers do: one tool result larger than the
// window (in the main agent and in sub-agents), a server that counts the requested
// output in its window, and one whose count runs above the estimate. Each run must go
// on, and what one run learned holds for the next.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/compaction_runs.h"
#include "tests/support/deadline.h"
#include "tests/support/files.h"
#include "tests/support/run_program.h"
#include "tests/support/scripted_server.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::is_summary_request;
using testing::RecordedRequest;
using testing::Reply;

// The refusal of a server whose window is `window` tokens, as local servers word it.
Reply window_refusal(std::string_view message) {
  return Reply::json(400, json{{"error",
                                {{"message", message},
                                 {"type", "invalid_request_error"},
                                 {"code", "context_length_exceeded"}}}}
                              .dump());
}

// Whether a request's conversation holds a message of `role` whose text holds `text`,
// or an assistant message that calls `text`.
bool mentions(const json& body, std::string_view role, std::string_view text) {
  for (const json& m : body["messages"]) {
    if (m.value("role", "") != role) continue;
    if (m.contains("content") && m["content"].is_string() &&
        m["content"].get<std::string>().find(text) != std::string::npos) {
      return true;
    }
    if (m.contains("tool_calls")) {
      for (const json& call : m["tool_calls"]) {
        if (call["function"]["name"] == text) return true;
      }
    }
  }
  return false;
}

Reply bash_call(std::string_view id, std::string_view command) {
  return Reply::sse()
      .tool_call(0, id, "Bash", json{{"command", command}}.dump())
      .finish("tool_calls")
      .usage(50, 5)
      .done();
}

class ServerWindowTest : public test_support::CompactionSessionTest {
 protected:
  std::map<std::string, std::string> env() const {
    auto e = CompactionSessionTest::env();
    e["BASH_ENV"] = "";
    return e;
  }
  test_support::ProgramResult run(std::vector<std::string> args) {
    return test_support::run_program(argv(std::move(args)), env(), "", project_.path());
  }

  // The only primary session directory (sub-agents' homes lie inside it).
  fs::path main_session() const {
    for (const auto& e : fs::recursive_directory_iterator(home_.path() / ".vesk" / "projects")) {
      if (e.path().filename() != "session.json") continue;
      if (e.path().parent_path().parent_path().filename() == "subagents") continue;
      return e.path().parent_path();
    }
    ADD_FAILURE() << "no session";
    return {};
  }

  std::shared_ptr<std::atomic<int>> refusals_ = std::make_shared<std::atomic<int>>(0);
};

// The command of the issue: 13,001 numbers of nine characters, 117 KB.
constexpr std::string_view kBigOutput = "seq 77000000 77013000";
// A server that states a window of 32,768 tokens and refuses bodies over 120 KB.
constexpr size_t kRefusedBody = 120000;

std::string stated_refusal(size_t body) {
  return fmt::format(
      "This model's maximum context length is 32768 tokens. However, you requested {} tokens. "
      "Please reduce the length of the messages.",
      body / 3);
}

// The 32k server's answer to a body over its limit (counted in `refusals`) and to a
// summary request; nothing for any other request.
std::optional<Reply> refusal_or_summary(const RecordedRequest& r, std::atomic<int>& refusals) {
  if (r.body.size() > kRefusedBody) {
    ++refusals;
    return window_refusal(stated_refusal(r.body.size()));
  }
  if (is_summary_request(r)) return Reply::answer("Task focus: the numbers");
  return std::nullopt;
}

// Under the default settings (`max_context` one million tokens), a command prints more
// than the server's window holds: the refused request teaches the window, the stored
// result is cut to what it holds (the whole output kept as an artifact that the request
// names), and the turn goes on. The next run starts from the learned window.
TEST_F(ServerWindowTest, OneResultLargerThanTheWindowIsCutAndTheTurnGoesOn) {
  server_.set_fallback([refusals = refusals_](const RecordedRequest& r) {
    if (std::optional<Reply> reply = refusal_or_summary(r, *refusals)) return std::move(*reply);
    const json body = r.body_json();
    if (body["messages"].back()["role"] == "tool") return Reply::answer("counted them");
    if (mentions(body, "user", "again")) return Reply::answer("once more");
    return bash_call("call_seq", kBigOutput);
  });
  const auto r = run({"print the numbers"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("counted them"), std::string::npos) << r.out;
  EXPECT_EQ(refusals_->load(), 1);
  // The accepted request names the artifact that keeps the whole output.
  const RecordedRequest last = server_.requests().back();
  EXPECT_NE(last.body.find("[Full output: artifact://bash-"), std::string::npos);
  bool whole = false;
  for (const auto& e : fs::directory_iterator(main_session() / "artifacts")) {
    whole = whole || test_support::read_file(e.path()).find("77013000") != std::string::npos;
  }
  EXPECT_TRUE(whole) << "no artifact holds the whole output";

  const auto again = run({"--continue", "again"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("once more"), std::string::npos) << again.out;
  EXPECT_EQ(refusals_->load(), 1) << "the next run learned the window again";
}

// Four sub-agents each run the same command after the main agent learned the window:
// each keeps within it (no sub-agent pays a refused request of its own), and all of
// them and the main agent finish.
TEST_F(ServerWindowTest, SubAgentsKeepWithinTheWindowTheirRunLearned) {
  constexpr int kSubAgents = 4;
  server_.set_fallback([refusals = refusals_](const RecordedRequest& r) {
    if (std::optional<Reply> reply = refusal_or_summary(r, *refusals)) return std::move(*reply);
    const json body = r.body_json();
    const bool sub_agent = mentions(body, "user", "numbers in a sub-agent");
    const bool answered = body["messages"].back()["role"] == "tool";
    if (sub_agent) return answered ? Reply::answer("sub-agent counted") : bash_call("call_seq", kBigOutput);
    if (!answered) return bash_call("call_seq", kBigOutput);
    if (mentions(body, "assistant", "SubAgent")) return Reply::answer("all sub-agents counted");
    Reply calls = Reply::sse();
    for (int i = 0; i < kSubAgents; ++i) {
      calls.tool_call(i, fmt::format("call_sub_{}", i), "SubAgent",
                      json{{"prompt", fmt::format("print the numbers in a sub-agent ({})", i)},
                           {"description", "helper"}}
                          .dump());
    }
    return std::move(calls.finish("tool_calls").usage(50, 5).done());
  });
  const auto r = run({"print the numbers, then delegate"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("all sub-agents counted"), std::string::npos) << r.out;
  EXPECT_EQ(refusals_->load(), 1);
  size_t finished = 0;
  for (const auto& e : fs::recursive_directory_iterator(main_session())) {
    if (e.path().filename() != "events.jsonl") continue;
    for (const json& t : test_support::read_jsonl(e.path())) {
      finished += t.value("type", "") == "tool_result" &&
                  t.value("content", "").find("sub-agent counted") != std::string::npos;
    }
  }
  EXPECT_EQ(finished, static_cast<size_t>(kSubAgents));
}

// A session of 10,000 messages written without compaction, over `max_context` (one
// million tokens) and so far over the 32k server's window, continued under the default
// settings: the first summary request, built for `max_context`, is refused and teaches
// the window; the cut is chosen again within it, so the summary request sent again and
// the agent's request after it are accepted and the run ends 0 after that one refusal.
TEST_F(ServerWindowTest, ALongSessionResumedAgainstASmallWindowIsRefusedOnce) {
  start_session();
  append_messages(test_support::exchanges(5000, 400));
  server_.set_fallback([refusals = refusals_](const RecordedRequest& r) {
    if (std::optional<Reply> reply = refusal_or_summary(r, *refusals)) return std::move(*reply);
    return Reply::answer("continued");
  });
  const auto r = [&] {
    // A run that does not end fails here; the bound is far above a loaded machine's time.
    const test_support::ProcessDeadline deadline("the resumed run", std::chrono::seconds(120));
    return run({"--continue", "go on"});
  }();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("continued"), std::string::npos) << r.out;
  EXPECT_EQ(refusals_->load(), 1) << "a request was built for more than the window learned";
  const std::vector<RecordedRequest> summaries = summary_requests();
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_GT(summaries[0].body.size(), kRefusedBody);
  EXPECT_LE(summaries[1].body.size(), kRefusedBody);
}

// A local server of 32,768 tokens that counts the requested output in its window and
// says how it counted, its refusals counted in `refusals`; a summary request gets a
// summary, any other "continued".
constexpr uint64_t kOutputCountingWindow = 32768;
auto output_counting_server(std::shared_ptr<std::atomic<int>> refusals) {
  return [refusals = std::move(refusals)](const RecordedRequest& r) {
    const json body = r.body_json();
    const uint64_t messages = r.body.size() / 3;
    const uint64_t completion = body.value("max_tokens", uint64_t{0});
    if (messages + completion > kOutputCountingWindow) {
      ++*refusals;
      return window_refusal(fmt::format(
          "This model's maximum context length is {} tokens. However, you requested {} tokens "
          "({} in the messages, {} in the completion). Please reduce the length of the "
          "messages or completion.",
          kOutputCountingWindow, messages + completion, messages, completion));
    }
    if (is_summary_request(r)) return Reply::answer("Task focus: the earlier turns");
    return Reply::answer("continued");
  };
}

// A local server that counts the requested output in its window and says how it
// counted: the first refusal shows the window, every later request (the retried one,
// the summary requests, the next run's) asks for an output that fits beside its
// messages, and both runs end 0.
TEST_F(ServerWindowTest, AServerCountingTheOutputInItsWindowIsAnsweredWithin) {
  server_.set_fallback(output_counting_server(refusals_));
  const auto first = run({"hello"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("continued"), std::string::npos) << first.out;
  EXPECT_EQ(refusals_->load(), 1);

  const auto next = run({"--continue", "go on"});
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_NE(next.out.find("continued"), std::string::npos) << next.out;
  EXPECT_EQ(refusals_->load(), 1) << "the next run did not start from the learned window";
}

// A window learned from one server says nothing of another's: the session continued
// against a larger server (another base URL) asks for the settings' output again, and
// back on the first server the run starts from what it learned there.
TEST_F(ServerWindowTest, AWindowLearnedFromOneServerHoldsOnlyForIt) {
  server_.set_fallback(output_counting_server(refusals_));
  const auto first = run({"hello"});
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(refusals_->load(), 1);

  testing::ScriptedServer larger;
  larger.set_fallback([](const RecordedRequest&) { return Reply::answer("from the larger"); });
  auto moved_env = env();
  moved_env["DEEPSEEK_BASE_URL"] = larger.base_url();
  const auto moved =
      test_support::run_program(argv({"--continue", "go on"}), moved_env, "", project_.path());
  ASSERT_EQ(moved.status, 0) << moved.err;
  EXPECT_NE(moved.out.find("from the larger"), std::string::npos) << moved.out;
  ASSERT_FALSE(larger.requests().empty());
  EXPECT_GT(larger.requests().back().body_json().value("max_tokens", uint64_t{0}),
            kOutputCountingWindow / 4)
      << "the window learned from the first server held for the larger one";

  const auto back = run({"--continue", "and back"});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_NE(back.out.find("continued"), std::string::npos) << back.out;
  EXPECT_EQ(refusals_->load(), 1) << "the window learned from the first server was lost";
}

// A server that states a window of 32,768 tokens but counts two bytes to a token
// (digits, logs): it refuses bodies over 64 KB. Each refusal shows a smaller window
// than the one before, and the request is compacted within it and sent again until it
// fits; the window learned is kept for the next run. Eight runs of 30 KB prompts all
// end 0, and once a run has learned the window the later ones are refused no more.
TEST_F(ServerWindowTest, AServerCountingAboveTheEstimateIsLearnedInStepsAndKept) {
  static constexpr size_t kBytesPerToken = 2;
  static constexpr size_t kWindow = 32768;
  server_.set_fallback([refusals = refusals_](const RecordedRequest& r) {
    if (r.body.size() > kWindow * kBytesPerToken) {
      ++*refusals;
      return window_refusal(
          fmt::format("This model's maximum context length is {} tokens. However, you "
                      "requested {} tokens. Please reduce the length of the messages.",
                      kWindow, r.body.size() / kBytesPerToken));
    }
    if (is_summary_request(r)) return Reply::answer("Task focus: the earlier turns");
    return Reply::answer("continued");
  });
  start_session();
  std::vector<int> refused_by_run;
  for (int turn = 1; turn <= 8; ++turn) {
    const int before = refusals_->load();
    const auto r = run({"--continue", fmt::format("turn {} {}", turn, std::string(30000, 'p'))});
    ASSERT_EQ(r.status, 0) << "turn " << turn << ": " << r.err;
    EXPECT_NE(r.out.find("continued"), std::string::npos) << r.out;
    refused_by_run.push_back(refusals_->load() - before);
  }
  EXPECT_GE(refusals_->load(), 1);
  const std::string stored = test_support::read_file(session_dir() / "server-window.json");
  const uint64_t window = json::parse(stored).at("server_window").get<uint64_t>();
  EXPECT_LT(window, kWindow);
  // The last runs start from what the earlier ones learned.
  for (size_t i = 4; i < refused_by_run.size(); ++i) {
    EXPECT_EQ(refused_by_run[i], 0) << "run " << i + 1;
  }
}

}  // namespace
}  // namespace vesk
