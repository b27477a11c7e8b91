// Runs the built program against scripted model servers whose window is smaller than the
// settings say, refusing as real local servers do: one tool result larger than the
// window (in the main agent and in sub-agents), a server that counts the requested
// output in its window, and one whose count runs above the estimate. Each run must go
// on, and what one run learned holds for the next.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/e2e/command_session.h"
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

class ServerWindowTest : public test_support::CommandSessionTest {
 protected:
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

  // How many sub-agents of the run answered "sub-agent counted" to their parent.
  size_t sub_agents_that_counted() {
    size_t finished = 0;
    for (const auto& e : fs::recursive_directory_iterator(main_session())) {
      if (e.path().filename() != "events.jsonl") continue;
      for (const json& t : test_support::read_jsonl(e.path())) {
        finished += t.value("type", "") == "tool_result" &&
                    t.value("content", "").find("sub-agent counted") != std::string::npos;
      }
    }
    return finished;
  }

  // The run of "delegate the numbers" in a new session, bounded far above a loaded
  // machine's time (a run that does not end fails): it ends 0, the main agent answers
  // "all sub-agents counted", and each of its `sub_agents` sub-agents answered "sub-agent
  // counted" to it.
  void expect_every_sub_agent_counted(int sub_agents) {
    const auto r = [&] {
      const test_support::ProcessDeadline deadline("the delegating run", std::chrono::seconds(300));
      return run({"delegate the numbers"});
    }();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("all sub-agents counted"), std::string::npos) << r.out;
    EXPECT_EQ(sub_agents_that_counted(), static_cast<size_t>(sub_agents));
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

// The main agent's answer that starts `count` sub-agents, each to print the numbers.
Reply delegate(int count) {
  Reply calls = Reply::sse();
  for (int i = 0; i < count; ++i) {
    calls.tool_call(i, fmt::format("call_sub_{}", i), "SubAgent",
                    json{{"prompt", fmt::format("print the numbers in a sub-agent ({})", i)},
                         {"description", "helper"}}
                        .dump());
  }
  return std::move(calls.finish("tool_calls").usage(50, 5).done());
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
    return delegate(kSubAgents);
  });
  const auto r = run({"print the numbers, then delegate"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("all sub-agents counted"), std::string::npos) << r.out;
  EXPECT_EQ(refusals_->load(), 1);
  EXPECT_EQ(sub_agents_that_counted(), static_cast<size_t>(kSubAgents));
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

// A refusal that states the window whole and the whole count it was asked for, without
// splitting it ("maximum context length is 32768 tokens. However, you requested 72000
// tokens."), as the server counts the output limit asked for in its window: the window
// stated is learned, not the smallest window a session keeps to, and the request is sent
// again asking for the answer's share of that window.
TEST_F(ServerWindowTest, AStatedWindowIsLearnedWhole) {
  constexpr uint64_t kStated = 32768;
  server_.set_fallback([refusals = refusals_](const RecordedRequest& r) {
    const testing::TokenCount count = testing::count_tokens(r, 1.0);
    if (count.total() > kStated) {
      ++*refusals;
      return testing::window_refusal(kStated, count, testing::RefusalCount::kTotal);
    }
    return Reply::answer("continued");
  });
  const auto r = run({"hello"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("continued"), std::string::npos) << r.out;
  EXPECT_EQ(refusals_->load(), 1);
  const json stored =
      json::parse(test_support::read_file(main_session() / "server-window.json"));
  EXPECT_EQ(stored.at("server_window").get<uint64_t>(), kStated);
  EXPECT_EQ(server_.requests().back().body_json().value("max_tokens", 0), kStated / 4);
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


// Four hundred Reads of 550 bytes in one answer at `max_context = 32768`, against a server
// whose window is 32,768 tokens, that counts 1.1 times the estimate and states only its
// window when it refuses. The request carrying the results is filled up to its budget,
// so each refusal shows a window only a little smaller than the one the request was built
// for: more refusals than the lessons a request is built again for. The window then
// steps down until a request fits, and the run ends 0 (the run ended naming settings to
// lower); the window is kept for the later runs, and no refused request is sent again.
TEST_F(ServerWindowTest, RefusalsTeachingTooLittleStepTheWindowDownAndTheRunGoesOn) {
  constexpr uint64_t kWindow = 32768;
  settings("[context]\nmax_context = 32768\n");
  Reply calls = Reply::sse();
  for (int i = 0; i < 400; ++i) {
    const std::string head = fmt::format("file-{:03}-text ", i);
    test_support::write_file(project_.path() / fmt::format("f{:03}.txt", i),
                             head + std::string(549 - head.size(), 'x') + "\n");
    calls.tool_call(i, fmt::format("call_{}", i), "Read",
                    json{{"path", fmt::format("f{:03}.txt", i)}}.dump());
  }
  calls.finish("tool_calls").usage(100, 10).done();
  auto refused = std::make_shared<std::vector<std::string>>();
  server_.set_fallback([calls, refused](const RecordedRequest& r) {
    const testing::TokenCount count = testing::count_tokens(r, 1.1);
    if (count.total() > kWindow) {
      refused->push_back(r.body);
      return testing::window_refusal(kWindow, count, testing::RefusalCount::kNone);
    }
    if (is_summary_request(r)) return Reply::answer("Task focus: reading the files");
    if (r.body_json()["messages"].back()["role"] == "tool") return Reply::answer("read them all");
    return calls;
  });
  const auto r = run({"read the files"});
  ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
  EXPECT_NE(r.out.find("read them all"), std::string::npos) << r.out;
  EXPECT_GT(refused->size(), static_cast<size_t>(4)) << "no more refusals than lessons";
  const std::vector<RecordedRequest> requests = server_.requests();
  for (const std::string& body : *refused) {
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [&](const RecordedRequest& q) { return q.body == body; }),
              1)
        << "a refused request was sent again";
  }
  const uint64_t stored = json::parse(test_support::read_file(session_dir() / "server-window.json"))
                              .at("server_window")
                              .get<uint64_t>();
  EXPECT_LT(stored, kWindow);
}

// Holds the first `count` callers until all of them have come, so that the requests they
// stand for are answered at the same time; later callers pass at once.
class Barrier {
 public:
  explicit Barrier(int count) : left_(count) {}
  void arrive() {
    std::unique_lock lock(mu_);
    if (left_ <= 0) return;
    if (--left_ == 0) {
      cv_.notify_all();
      return;
    }
    // Bounded far above what a loaded machine takes: a run that never sends the rest
    // fails here rather than hanging.
    if (!cv_.wait_for(lock, std::chrono::seconds(120), [&] { return left_ <= 0; })) {
      ADD_FAILURE() << "the sub-agents' requests did not come together";
      left_ = 0;
      cv_.notify_all();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int left_;
};

// How a 32k server words a refusal: stating its window, not stating it, or stating it
// with its count split into the messages and the completion (such a server counts the
// requested output in its window).
enum class Refusal { Stated, Unstated, Split };

constexpr uint64_t kWindow = 32768;

// Whether a 32k server counting three bytes to a token refuses `r`.
bool over_32k(const RecordedRequest& r, Refusal kind) {
  const uint64_t completion =
      kind == Refusal::Split ? r.body_json().value("max_tokens", uint64_t{0}) : 0;
  return r.body.size() / 3 + completion > kWindow;
}

Reply refusal_of(const RecordedRequest& r, Refusal kind) {
  switch (kind) {
    case Refusal::Stated:
      return window_refusal(stated_refusal(r.body.size()));
    case Refusal::Unstated:
      return window_refusal("the request exceeds the available context size, try increasing it");
    case Refusal::Split:
      break;
  }
  const uint64_t messages = r.body.size() / 3;
  const uint64_t completion = r.body_json().value("max_tokens", uint64_t{0});
  return window_refusal(fmt::format(
      "This model's maximum context length is {} tokens. However, you requested {} tokens ({} "
      "in the messages, {} in the completion). Please reduce the length of the messages or "
      "completion.",
      kWindow, messages + completion, messages, completion));
}

struct SiblingCase {
  int sub_agents;
  Refusal refusal;
  // How many sub-agents' requests the server holds until all of them have come, then
  // refuses together (a server that counts the output refuses the main agent's first
  // request already, so that its sub-agents start from the window it learned).
  int together;
};

class SiblingRefusalTest : public ServerWindowTest,
                           public ::testing::WithParamInterface<SiblingCase> {};

// A new session whose sub-agents each run a command printing 117 KB under a 32k server,
// with no window learned yet: their requests with the output are built before any of
// them learned the window and are refused at the same time. Each refused request was
// built for a larger window than the one its sibling's refusal taught, so it is built
// again within that one and sent again: every sub-agent finishes, and the main agent
// gets every result.
TEST_P(SiblingRefusalTest, SubAgentsRefusedAtOnceAllFinish) {
  const SiblingCase c = GetParam();
  auto together = std::make_shared<Barrier>(c.together);
  server_.set_fallback([c, together, refusals = refusals_](const RecordedRequest& r) {
    if (is_summary_request(r)) return Reply::answer("Task focus: the numbers");
    const json body = r.body_json();
    const bool sub_agent = mentions(body, "user", "numbers in a sub-agent");
    const bool answered = body["messages"].back()["role"] == "tool";
    if (over_32k(r, c.refusal)) {
      if (sub_agent && answered) together->arrive();
      ++*refusals;
      return refusal_of(r, c.refusal);
    }
    if (sub_agent) return answered ? Reply::answer("sub-agent counted") : bash_call("call_seq", kBigOutput);
    if (answered) return Reply::answer("all sub-agents counted");
    return delegate(c.sub_agents);
  });
  ASSERT_NO_FATAL_FAILURE(expect_every_sub_agent_counted(c.sub_agents));
  EXPECT_GE(refusals_->load(), c.together);
}

std::string sibling_case_name(const ::testing::TestParamInfo<SiblingCase>& info) {
  constexpr std::string_view kNames[] = {"Stated", "Unstated", "Split"};
  return fmt::format("{}SubAgents{}", info.param.sub_agents,
                     kNames[static_cast<int>(info.param.refusal)]);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, SiblingRefusalTest,
    ::testing::Values(SiblingCase{4, Refusal::Stated, 4}, SiblingCase{4, Refusal::Unstated, 4},
                      SiblingCase{4, Refusal::Split, 0}, SiblingCase{20, Refusal::Stated, 6},
                      SiblingCase{20, Refusal::Unstated, 6}),
    sibling_case_name);

// The sub-agents' summary requests that a server refuses together, in the order a server
// holding them would answer: all of them are held until `count` have come; the smallest
// is refused first, and the others are held until the next summary request comes (the
// first refused sub-agent's, built again within the window its refusal taught the run),
// then refused too.
class HeldSummaries {
 public:
  explicit HeldSummaries(int count) : count_(static_cast<size_t>(count)) {}

  // Returns when the summary request of `size` bytes may be answered.
  void arrive(size_t size) {
    std::unique_lock lock(mu_);
    if (sizes_.size() >= count_) {
      built_again_ = true;
      cv_.notify_all();
      return;
    }
    const size_t me = sizes_.size();
    sizes_.push_back(size);
    cv_.notify_all();
    // Bounded far above what a loaded machine takes: a run that never sends the request
    // waited for fails here rather than hanging.
    if (!cv_.wait_for(lock, std::chrono::seconds(120), [&] { return sizes_.size() >= count_; })) {
      ADD_FAILURE() << "the sub-agents' summary requests did not come together";
      return;
    }
    const size_t smallest = static_cast<size_t>(
        std::min_element(sizes_.begin(), sizes_.end()) - sizes_.begin());
    if (me == smallest) return;
    if (!cv_.wait_for(lock, std::chrono::seconds(120), [&] { return built_again_; })) {
      ADD_FAILURE() << "the first refused summary request was not built again";
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const size_t count_;
  std::vector<size_t> sizes_;
  bool built_again_ = false;
};

// Sub-agents that compact under settings of 60,000 tokens, compacting at half of them,
// each summary request asking for 24,000 tokens of output, against a 32k server that
// counts the requested output in its window (the agent's requests ask for 1,000).
constexpr std::string_view kCompactingSubAgentSettings =
    "[context]\nmax_context = \"60000\"\ncontext_reserve_tokens = 1000\ncontext_compact_pct = "
    "50\ncontext_compact_tail_tokens = 1000\ncontext_compact_max_output_tokens = 24000\n";

// The command of a sub-agent's step `step`, printing 2,500 numbers (17.5 KB) of its own:
// each step adds some 6,700 tokens to the sub-agent's conversation, so that its agent
// requests stay within the server's window up to the compaction while its summary
// request, with its output, is over it.
std::string step_command(size_t step) {
  return fmt::format("seq {} {}", 100000 + step * 2500, 102499 + step * 2500);
}
// The steps after which a sub-agent that never compacted gives up.
constexpr size_t kMostSteps = 10;

// Each case's sub-agents all reach compaction together: `together` is their number.
class SiblingSummaryRefusalTest : public ServerWindowTest,
                                  public ::testing::WithParamInterface<SiblingCase> {};

// A new session whose sub-agents reach compaction together under settings larger than the
// server's window, no window learned yet: their summary requests are all built for the
// settings' budget and held, the first is refused and teaches the run the window, and
// only after that sub-agent built its request again within that window are the others
// refused. Each of those was built for a larger window than the one known by then, so it
// is built again within that one and sent again, even though its own refusal shows no
// smaller window: every sub-agent finishes, and the main agent gets every result.
TEST_P(SiblingSummaryRefusalTest, SummaryRequestsRefusedAfterASiblingLearnedTheWindowAllFinish) {
  const SiblingCase c = GetParam();
  settings(kCompactingSubAgentSettings);
  auto held = std::make_shared<HeldSummaries>(c.together);
  auto summary_refusals = std::make_shared<std::atomic<int>>(0);
  server_.set_fallback([c, held, summary_refusals, refusals = refusals_](const RecordedRequest& r) {
    const json body = r.body_json();
    // What the server counts: the messages at three bytes to a token and the output asked.
    const uint64_t messages = r.body.size() / 3;
    const bool over = messages + body.value("max_tokens", uint64_t{0}) > kWindow;
    if (is_summary_request(r)) {
      held->arrive(r.body.size());
      if (!over) return Reply::answer("Task focus: the numbers");
      ++*summary_refusals;
    }
    if (over) {
      ++*refusals;
      return refusal_of(r, c.refusal);
    }
    // Answers report the input the server counted, as a real server's do: the run's
    // measure of its context follows them.
    const auto counted = static_cast<int64_t>(messages);
    const auto answer = [&](std::string_view text) {
      return std::move(Reply::sse().text(text).finish("stop").usage(counted, 5).done());
    };
    // Only the sub-agents compact: a compacted conversation no longer holds their prompt.
    if (mentions(body, "user", "<compacted-summary>")) return answer("sub-agent counted");
    if (!mentions(body, "user", "numbers in a sub-agent")) {
      return mentions(body, "assistant", "SubAgent") ? answer("all sub-agents counted")
                                                     : delegate(c.sub_agents);
    }
    size_t steps = 0;
    for (const json& m : body["messages"]) steps += m.value("role", "") == "tool";
    if (steps >= kMostSteps) return answer("the sub-agent never compacted");
    return std::move(Reply::sse()
                         .tool_call(0, fmt::format("call_step_{}", steps), "Bash",
                                    json{{"command", step_command(steps)}}.dump())
                         .finish("tool_calls")
                         .usage(counted, 5)
                         .done());
  });
  ASSERT_NO_FATAL_FAILURE(expect_every_sub_agent_counted(c.sub_agents));
  // Only the summary requests were refused, each sub-agent's once.
  EXPECT_EQ(summary_refusals->load(), c.sub_agents);
  EXPECT_EQ(refusals_->load(), c.sub_agents);
}

INSTANTIATE_TEST_SUITE_P(Servers, SiblingSummaryRefusalTest,
                         ::testing::Values(SiblingCase{2, Refusal::Stated, 2},
                                           SiblingCase{2, Refusal::Unstated, 2},
                                           SiblingCase{3, Refusal::Split, 3}),
                         sibling_case_name);

// A server that counts more tokens than the estimate refuses one request twice in a row,
// the second time within the window the first refusal taught: each refusal shows a
// smaller window than the one the request was built for, so it is built again within
// each, and the third is answered. The server refuses bodies more than 12 KB larger than
// the run's first request (system prompt, tools and a short prompt), stating 32,768 tokens.
TEST_F(ServerWindowTest, ARequestRefusedTwiceInARowIsSentAThirdTime) {
  auto first_body = std::make_shared<std::atomic<size_t>>(0);
  server_.set_fallback([first_body, refusals = refusals_](const RecordedRequest& r) {
    size_t expected = 0;
    first_body->compare_exchange_strong(expected, r.body.size());
    if (r.body.size() > first_body->load() + 12000) {
      ++*refusals;
      return window_refusal(stated_refusal(r.body.size()));
    }
    const json body = r.body_json();
    if (body["messages"].back()["role"] == "tool") return Reply::answer("counted them");
    return bash_call("call_seq", kBigOutput);
  });
  const auto r = run({"print the numbers"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("counted them"), std::string::npos) << r.out;
  EXPECT_EQ(refusals_->load(), 2);
}

// The window learned from a glitch (a refusal stating a window of one token, taken at the
// floor) is a hint: once it is older than its lifetime the next run asks for the
// settings' output again and is answered.
TEST_F(ServerWindowTest, AGlitchWindowOfOneTokenIsGivenUp) {
  auto glitched = std::make_shared<std::atomic<bool>>(false);
  server_.set_fallback([glitched](const RecordedRequest&) {
    if (!glitched->exchange(true)) {
      return window_refusal(
          "This model's maximum context length is 1 tokens. However, you requested 9000 tokens.");
    }
    return Reply::answer("answered");
  });
  const auto first = run({"hello"});
  ASSERT_EQ(first.status, 0) << first.err;
  const auto asked = [&] {
    return server_.requests().back().body_json().value("max_tokens", uint64_t{0});
  };
  EXPECT_LE(asked(), 4096u) << "the glitch taught no window";

  const fs::path file = main_session() / "server-window.json";
  json stored = json::parse(test_support::read_file(file));
  const auto two_hours_ago = std::chrono::system_clock::now() - std::chrono::hours(2);
  stored["learned_at"] =
      std::chrono::duration_cast<std::chrono::seconds>(two_hours_ago.time_since_epoch()).count();
  test_support::write_file(file, stored.dump());
  const auto next = run({"--continue", "again"});
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_NE(next.out.find("answered"), std::string::npos) << next.out;
  EXPECT_GT(asked(), kWindow / 4) << "the glitch's window still holds";
}

// A glitch refusal stating a window of one token, to one of four sub-agents refused at
// once, after the server accepted the main agent's requests: a window below a request
// the server accepted is no window (a number cut, or wrong), and teaches no more than a
// refusal stating none would, never the floor; the other three requests, built before it
// and larger, are accepted after it, the main agent asks for more output than the
// floor's, and nothing below what the server accepted is kept for later runs.
TEST_F(ServerWindowTest, AGlitchWindowAfterAnAcceptedRequestTeachesNoFloor) {
  constexpr int kSubAgents = 4;
  constexpr size_t kWithOutput = 100000;  // a sub-agent's request with the 117 KB output
  auto together = std::make_shared<Barrier>(kSubAgents);
  struct Order {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> glitched;  // the prompt of the sub-agent refused
    bool retried = false;
  };
  auto order = std::make_shared<Order>();
  server_.set_fallback([together, order](const RecordedRequest& r) {
    const json body = r.body_json();
    // The sub-agent's prompt, "print the numbers in a sub-agent (N)"; none for the main
    // agent.
    std::optional<std::string> prompt;
    for (const json& m : body["messages"]) {
      if (m.value("role", "") == "user" && m["content"].is_string() &&
          m["content"].get<std::string>().find("numbers in a sub-agent") != std::string::npos) {
        prompt = m["content"].get<std::string>();
      }
    }
    const bool answered = body["messages"].back()["role"] == "tool";
    if (prompt && answered) {
      std::unique_lock lock(order->mu);
      if (order->glitched == prompt) {
        // The refused sub-agent's request sent again: it has learned from the glitch.
        order->retried = true;
        order->cv.notify_all();
        return Reply::answer("sub-agent counted");
      }
    }
    if (prompt && answered && r.body.size() > kWithOutput) {
      together->arrive();
      std::unique_lock lock(order->mu);
      if (!order->glitched) {
        order->glitched = prompt;
        return window_refusal(
            "This model's maximum context length is 1 tokens. However, you requested 40000 "
            "tokens.");
      }
      // Answered once the glitched sub-agent sent its request again.
      if (!order->cv.wait_for(lock, std::chrono::seconds(120), [&] { return order->retried; })) {
        ADD_FAILURE() << "the refused sub-agent did not send its request again";
      }
      return Reply::answer("sub-agent counted");
    }
    if (prompt && answered) return Reply::answer("sub-agent counted");
    if (prompt) return bash_call("call_seq", kBigOutput);
    if (answered) return Reply::answer("all sub-agents counted");
    return delegate(kSubAgents);
  });
  ASSERT_NO_FATAL_FAILURE(expect_every_sub_agent_counted(kSubAgents));
  const fs::path file = main_session() / "server-window.json";
  if (fs::exists(file)) {
    EXPECT_GT(json::parse(test_support::read_file(file)).value("server_window", uint64_t{0}),
              kWithOutput / 3)
        << "a window below what the server accepted was kept";
  }
  EXPECT_GT(server_.requests().back().body_json().value("max_tokens", uint64_t{0}), 4096u);
}

// A learned window's cut of a stored prompt that quotes an artifact note (a pasted log of
// an earlier run) treats the note as text: the prompt is kept whole as an artifact of its
// own that the request names, never as the artifact the quote names, which does not
// exist.
TEST_F(ServerWindowTest, AQuotedNoteInAStoredPromptIsTextToTheWindowsCut) {
  std::string prompt;
  for (int i = 0; i < 3000; ++i) prompt += fmt::format("line {:05} of a pasted log\n", i);
  prompt += "[Full output: artifact://bash-0007]";
  // Stored whole under the settings, refused once by a server taking bodies of up to
  // 90 KB: 81 KB and the system prompt and tools are more.
  server_.set_fallback([refusals = refusals_](const RecordedRequest& r) {
    if (r.body.size() > 90000) {
      ++*refusals;
      return window_refusal(stated_refusal(r.body.size()));
    }
    return Reply::answer("read it");
  });
  const auto r = test_support::run_program(argv({}), env(), prompt, project_.path());
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(refusals_->load(), 1);
  const std::string sent = server_.requests().back().body_json()["messages"].dump();
  const size_t at = sent.rfind("[Full output: artifact://");
  ASSERT_NE(at, std::string::npos);
  const std::string id = sent.substr(at + 25, sent.find(']', at) - at - 25);
  EXPECT_NE(id, "bash-0007") << "the cut points at the artifact the prompt quotes";
  const fs::path kept = main_session() / "artifacts" / (id + ".txt");
  ASSERT_TRUE(fs::exists(kept)) << id;
  EXPECT_NE(test_support::read_file(kept).find("line 01500 of a pasted log"), std::string::npos)
      << "the artifact does not hold the prompt's middle";
}

// `server-window.json` of any kind (a link, a FIFO, a directory) is passed over like a
// damaged one: the session continues, without waiting on it.
TEST_F(ServerWindowTest, AServerWindowFileOfAnyKindIsPassedOver) {
  server_.set_fallback([](const RecordedRequest&) { return Reply::answer("continued"); });
  const auto first = run({"hello"});
  ASSERT_EQ(first.status, 0) << first.err;
  const fs::path file = main_session() / "server-window.json";
  const fs::path elsewhere = home_.path() / "elsewhere.json";
  test_support::write_file(elsewhere, "{}");
  const std::vector<std::pair<std::string, std::function<void()>>> kinds = {
      {"a link", [&] { fs::create_symlink(elsewhere, file); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"a directory", [&] { fs::create_directory(file); }},
  };
  for (const auto& entry : kinds) {
    const std::string& kind = entry.first;
    fs::remove_all(file);
    entry.second();
    const auto next = [&] {
      const test_support::ProcessDeadline deadline(kind, std::chrono::seconds(120));
      return run({"--continue", "go on"});
    }();
    EXPECT_EQ(next.status, 0) << kind << ": " << next.err;
    EXPECT_NE(next.out.find("continued"), std::string::npos) << kind << ": " << next.out;
  }
}

// Servers whose refusals step the session's window down: what an earlier run kept is a
// hint the server is asked about, not a verdict that ends a run before anything is sent;
// with no budget set the window learned still holds the requests; a window a refusal
// teaches past the retries is tried as shown; a server whose window holds the tools ends
// no run with advice, and one whose window does not is named so at once.
class WindowStepTest : public test_support::CommandSessionTest {
 protected:
  // A server of `window` tokens counting `ratio` times the estimate that states nothing
  // when it refuses ("Input is too long"); the model runs one command, then answers.
  // With `counted`, the refusal states the window and the server's count instead.
  void serve(uint64_t window, double ratio, std::string command = "seq 1 100",
             bool counted = false) {
    server_.set_fallback([window, ratio, command, counted](const RecordedRequest& r) {
      const testing::TokenCount count = testing::count_tokens(r, ratio);
      if (count.total() > window) {
        if (counted) return testing::window_refusal(window, count);
        return Reply::json(400, json{{"error",
                                      {{"message", "Input is too long for the requested model."},
                                       {"type", "invalid_request_error"}}}}
                                    .dump());
      }
      return test_support::command_then_answer(r, command);
    });
  }

  // `rounds` runs of the session, each printing some 3,000 tokens of numbers, each
  // continuing it (the first starting it when `fresh`); each must end 0 with the model's
  // answer.
  void continue_rounds(int rounds, bool fresh = false) {
    for (int round = 1; round <= rounds; ++round) {
      SCOPED_TRACE(round);
      std::vector<std::string> args;
      if (!fresh || round > 1) args.push_back("--continue");
      args.push_back(fmt::format("print the numbers, round {}", round));
      const auto r = run(args);
      ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
      EXPECT_NE(r.out.find("counted them"), std::string::npos) << r.out.substr(0, 2000);
    }
  }
};

// A 16k server counting four times the estimate, stating its window and its count,
// teaches the floor, in which the system prompt and every tool's definitions do not fit,
// and refuses even there: the run ends naming fewer tools or a server with a larger
// window. The user restarts the server with a window of 64k (the same address and model)
// and continues the session: the server is asked, and the run goes on.
TEST_F(WindowStepTest, AWindowTooSmallForTheToolsIsAskedAgainOnTheNextRun) {
  serve(16384, 4.0, "seq 1 100", true);
  const auto first = run({"print the numbers"});
  // What the run was told to do: use a server with a larger window.
  ASSERT_NE(first.status, 0) << first.out;
  ASSERT_NE(first.err.find("use a server with a larger window"), std::string::npos) << first.err;
  const size_t before = server_.request_count();
  serve(65536, 1.6);
  const auto second = run({"--continue", "print the numbers again"});
  EXPECT_EQ(second.status, 0) << second.err.substr(0, 2000);
  EXPECT_NE(second.out.find("counted them"), std::string::npos) << second.out;
  EXPECT_GT(server_.request_count(), before + 1) << "the server was not asked";
}

// `max_context = 0` (no budget set) against a 16k server counting 1.1 times the estimate,
// each refusal stating the window and the server's count: the window learned, and each
// step down from it, holds the session's requests as it does under the default
// settings. Four runs each adding some 3,000 tokens of output all end 0.
TEST_F(WindowStepTest, WithNoBudgetSetTheRequestIsBuiltWithinTheWindowLearned) {
  settings("[context]\nmax_context = 0\n");
  serve(16384, 1.1, "seq 1 1800", true);
  ASSERT_NO_FATAL_FAILURE(continue_rounds(4, true));
}

// A server stating 32,768 tokens whose counts of the messages show it counting more each
// time, so that the first four refusals teach windows of 30,000, 26,000, 22,000 and
// 18,000 tokens in the estimate's measure, and the fifth the floor (a count of four times
// the estimate): the request is built within that floor and sent, and the run ends 0; it
// does not end with advice before a request built for the floor was refused.
//
// The same with every tool offered and a fifth lesson of 11,400 tokens, a window whose
// budget holds the system prompt and the tool definitions: the request is built within
// that window as the server showed it, not within one a step below it (where they no
// longer fit and the run would end naming fewer tools).
TEST_F(WindowStepTest, AWindowTaughtAfterTheRetriesIsTriedAsShown) {
  struct Case {
    std::string_view name;
    std::string_view settings;
    uint64_t last;  // the fifth lesson; 0: the floor
  };
  for (const Case& c : {Case{"the floor, one tool", "[tools]\nenabled_tools = [\"Read\"]\n", 0},
                        Case{"11,400 tokens, every tool", "", 11400}}) {
    SCOPED_TRACE(c.name);
    settings(c.settings);
    auto refused = std::make_shared<int>(0);
    server_.set_fallback([refused, last = c.last](const RecordedRequest& r) {
      if (is_summary_request(r) || *refused >= 5) return Reply::answer("answered as shown");
      constexpr uint64_t kStated = 32768;
      const uint64_t targets[] = {30000, 26000, 22000, 18000, last};
      const uint64_t target = targets[(*refused)++];
      testing::TokenCount count = testing::count_tokens(r, 1.0);
      count.messages = target == 0 ? count.messages * 4 : count.messages * kStated / target + 1;
      return testing::window_refusal(kStated, count);
    });
    const auto r = run({"hello"});
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
    EXPECT_NE(r.out.find("answered as shown"), std::string::npos) << r.out;
    EXPECT_EQ(*refused, 5);
    std::filesystem::remove_all(home_.path() / ".vesk");
  }
}


// Two runs against a 64k server counting 1.6 times the estimate make some history; then
// a 16k server counting four times the estimate teaches the floor, a window the system
// prompt and the tools alone are over, kept with the session, and the run ends with
// advice. The server is given its 64k again: the next run's first request goes to it with
// the history whole (no compaction could bring it within the kept window; before this was
// guarded, the run sent a summary request first and replaced the conversation with it).
// The requests it accepts raise the window kept, and the later runs go on.
TEST_F(WindowStepTest, AKeptWindowTooSmallForTheToolsCostsNoHistory) {
  // Some history first, against the larger server.
  serve(65536, 1.6, "seq 1 1800", true);
  ASSERT_NO_FATAL_FAILURE(continue_rounds(2, true));
  serve(16384, 4.0, "seq 1 100", true);
  const auto first = run({"--continue", "print the numbers"});
  ASSERT_NE(first.status, 0) << first.out;
  const size_t before = server_.request_count();
  serve(65536, 1.6, "seq 1 1800", true);
  ASSERT_NO_FATAL_FAILURE(continue_rounds(1));
  const std::vector<RecordedRequest> sent = server_.requests();
  ASSERT_GT(sent.size(), before);
  EXPECT_FALSE(is_summary_request(sent[before]))
      << "the history was summarised before the first request, which no compaction could "
         "bring within the kept window";
  // The requests the server accepted raise the window kept; the later runs go on.
  ASSERT_NO_FATAL_FAILURE(continue_rounds(2));
}

// Servers whose window holds the system prompt, every tool's definitions, a quarter of
// it for the answer and a few hundred tokens of messages (the command's output cut to
// them): four runs of one session, each printing some 3,000 tokens of numbers, all end
// 0. Before this was guarded, each ended a run with advice no refusal of the floor
// called for:
// - 11,700 tokens stated with the count, counting as estimated: the stated window is
//   taken as 16,384 and stepped down past it to 10,976, where the first run ends naming
//   fewer tools ("within the server's context window of 10976 tokens");
// - 12,000 tokens, refusing with "Input is too long", counting as estimated: the
//   refusal of a request built within the run's guess of 16,384 teaches about 10,700 as
//   if the server counted more, and the first run ends naming fewer tools, while
//   later runs, sending all the same, are served;
// - 13,000 tokens stated with the count, counting 1.1 times: the second and later runs
//   end before any refusal, after one compaction and one request, with "lower
//   max_context to 11403, ... context_compact_tail_tokens to 272" in place of applying it
//   (the first run, which learned the window, is served).
TEST_F(WindowStepTest, ServersHoldingTheToolsEndNoRunWithAdvice) {
  struct Case {
    std::string_view name;
    uint64_t window;
    double ratio;
    bool stated;
  };
  for (const Case& c : {Case{"11,700 stated", 11700, 1.0, true},
                        Case{"12,000 unstated", 12000, 1.0, false},
                        Case{"13,000 stated, 1.1 times", 13000, 1.1, true}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home_.path() / ".vesk");
    serve(c.window, c.ratio, "seq 1 1800", c.stated);
    continue_rounds(4, true);
  }
}

// A server of 9,000 tokens counting 1.2 times the estimate, stating its window and its
// count: the system prompt and every tool's definitions (some 8,000 tokens, 9,600 as it
// counts them) are over its window, so the run ends, naming fewer tools, not with advice
// to lower max_context that a run following it would end with again.
TEST_F(WindowStepTest, AServerTooSmallForTheToolsIsNamedSoAtOnce) {
  serve(9000, 1.2, "seq 1 1800", true);
  const auto r = run({"print the numbers"});
  ASSERT_NE(r.status, 0) << r.out.substr(0, 2000);
  EXPECT_NE(r.err.find("offer fewer tools"), std::string::npos) << r.err.substr(0, 2000);
  EXPECT_EQ(r.err.find("showed no smaller window"), std::string::npos) << r.err.substr(0, 2000);
}

}  // namespace
}  // namespace vesk
