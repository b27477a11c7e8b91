// Sessions against model servers whose window is the smallest one a session keeps to,
// 16,384 tokens, run through the built program with every tool offered: the system
// prompt and the tool definitions take half of such a window, and the session must go
// on all the same, compacting into what they leave.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/llm/send.h"
#include "tests/e2e/command_session.h"
#include "tests/support/compaction_runs.h"
#include "tests/support/files.h"
#include "tests/support/run_program.h"
#include "tests/support/scripted_server.h"

namespace vesk {
namespace {

using nlohmann::json;
using test_support::is_summary_request;
using testing::RecordedRequest;
using testing::Reply;

constexpr uint64_t kWindow = 16384;

// A refusal of a request as too long, as local servers word it.
Reply refusal(std::string_view message) {
  return Reply::json(400, json{{"error",
                                {{"message", message},
                                 {"type", "invalid_request_error"},
                                 {"code", "context_length_exceeded"}}}}
                              .dump());
}

// An answer of `count` Bash calls, each echoing its number.
Reply echo_calls(int count) {
  Reply calls = Reply::sse();
  for (int i = 0; i < count; ++i) {
    calls.tool_call(i, fmt::format("call_{}", i), "Bash",
                    json{{"command", fmt::format("echo {}", i)}}.dump());
  }
  return std::move(calls.finish("tool_calls").done());
}

class SmallWindowTest : public test_support::CommandSessionTest {
 protected:
  // A server with a window of kWindow tokens that counts 3.5 bytes of body to a token and
  // the output limit asked for besides, refusing a larger request (counted in
  // `refusals_`). The model runs `command` once per prompt, then answers; its summaries
  // are `summary`.
  void serve_small_window(std::string command = "seq 1 1500",
                          std::string summary = "Task focus: the numbers") {
    server_.set_fallback([refusals = refusals_, command, summary](const RecordedRequest& r) {
      const json body = r.body_json();
      const uint64_t tokens = r.body.size() * 2 / 7 + body.value("max_tokens", uint64_t{0});
      if (tokens > kWindow) {
        ++*refusals;
        return refusal(fmt::format("This model's maximum context length is {} tokens. However, "
                                   "you requested {} tokens. Please reduce the length of the "
                                   "messages.",
                                   kWindow, tokens));
      }
      if (is_summary_request(r)) return Reply::answer(summary);
      if (body["messages"].back()["role"] == "tool") return Reply::answer("counted them");
      return Reply::sse()
          .tool_call(0, "call_seq", "Bash", json{{"command", command}}.dump())
          .finish("tool_calls")
          .usage(50, 5)
          .done();
    });
  }

  // `rounds` runs of one session, each after the first continuing it: every one ends 0
  // with the model's last answer.
  void run_rounds(int rounds) {
    for (int run_number = 1; run_number <= rounds; ++run_number) {
      SCOPED_TRACE(run_number);
      std::vector<std::string> args;
      if (run_number > 1) args.push_back("--continue");
      args.push_back(fmt::format("print the numbers, round {}", run_number));
      const auto r = run(args);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.out.find("counted them"), std::string::npos) << r.out;
    }
  }

  std::shared_ptr<std::atomic<int>> refusals_ = std::make_shared<std::atomic<int>>(0);
};

// Six prompts in six runs of one session, each adding some 3,000 tokens of command output
// where the system prompt and the tools leave about 4,000 for messages: every run ends 0,
// the session compacting again and again. The window is given by `max_context` alone, or
// learned from the server's refusal under the default settings.
class SixteenKSessionTest : public SmallWindowTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SixteenKSessionTest, GoesOnThroughCompactionsWithEveryTool) {
  const bool from_settings = GetParam();
  if (from_settings) settings("[context]\nmax_context = 16384\n");
  serve_small_window();
  ASSERT_NO_FATAL_FAILURE(run_rounds(6));
  EXPECT_GE(summary_requests().size(), 2u);
  // Compacting made the room: no request needed a result cut to fit.
  for (const RecordedRequest& r : server_.requests()) {
    const json body = r.body_json();
    for (const json& m : body["messages"]) {
      if (m.value("role", "") != "tool") continue;
      EXPECT_EQ(m["content"].dump().find("artifact://"), std::string::npos) << "a result was cut";
    }
  }
  if (from_settings) {
    EXPECT_EQ(refusals_->load(), 0) << "a request within max_context was refused";
  } else {
    const json stored =
        json::parse(test_support::read_file(session_dir() / "server-window.json"));
    EXPECT_EQ(stored.at("server_window").get<uint64_t>(), kWindow);
  }
}

INSTANTIATE_TEST_SUITE_P(SettingsAndLearned, SixteenKSessionTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Settings" : "Learned"; });

// Where the tail a compaction must keep (the last call and its 8 KB result) does not fit
// beside a long summary in what the system prompt and the tools leave, the request
// carries that result cut to its share, the whole output kept as an artifact, and the
// session goes on.
TEST_F(SmallWindowTest, ATailTooLargeForTheRoomHasItsResultCut) {
  settings("[context]\nmax_context = 16384\n");
  serve_small_window("seq 1 1800", "Task focus: the numbers. " + std::string(4000, 'n'));
  ASSERT_NO_FATAL_FAILURE(run_rounds(3));
  EXPECT_GE(summary_requests().size(), 2u);
  EXPECT_EQ(refusals_->load(), 0);
  // The last answer was asked for with the result cut, naming the artifact that holds it.
  const json last = server_.requests().back().body_json();
  const std::string result = last["messages"].back()["content"].dump();
  EXPECT_NE(result.find("artifact://"), std::string::npos) << result.substr(0, 500);
  EXPECT_LT(result.size(), 7000u);
}

// Eight runs of one session at `max_context = 16384` with every tool, against a server
// whose window is 16,384 tokens and whose tokenizer counts 0.9, 1.0 or 1.1 times the
// program's estimate, with the output limit asked for, and says how it counted when it
// refuses; or one that counts the estimate and 30 tokens of chat template more and says
// nothing of its count; or one counting 1.1 or 1.2 times the estimate that states only
// its window (worded "maximum context length is 16384 tokens" or "Input is too long ...
// The context window is 16384 tokens"), with `max_context = 16384` or with the window
// learned from it under the default settings. Every summary is as long as the summary request's output limit
// lets the server count it. The fixed part (system prompt and tools) takes about half of
// the window, so every run compacts; every run goes on, whatever the server refuses on
// the way, and no refused request is sent again as it was.
// How a server words a refusal besides its count (CountingServer::shown).
enum class Wording : uint8_t {
  kCounted,              // "maximum context length is 16384 tokens", with the count shown
  kInputTooLongWindow,   // "Input is too long ... The context window is 16384 tokens."
  kInputTooLong,         // "Input is too long for the requested model.", nothing more
  kCut,                  // a body cut inside the window's number where the program keeps no more
};

struct CountingServer {
  double ratio;
  uint64_t extra;
  testing::RefusalCount shown;
  bool learned = false;  // the window learned from the server, under the default settings
  Wording wording = Wording::kCounted;
};

void PrintTo(const CountingServer& c, std::ostream* os) {
  *os << c.ratio << "x+" << c.extra << (c.learned ? " learned" : "") << " wording "
      << static_cast<int>(c.wording);
}

Reply refusal_cut_inside_its_number(uint64_t stated);

class CountingServerTest : public SmallWindowTest,
                           public ::testing::WithParamInterface<CountingServer> {};

TEST_P(CountingServerTest, ASixteenKSessionGoesOnThroughCompactionsWithLongSummaries) {
  const CountingServer counting = GetParam();
  const double ratio = counting.ratio;
  if (!counting.learned) settings("[context]\nmax_context = \"16384\"\n");
  auto refused = std::make_shared<std::vector<std::string>>();
  server_.set_fallback([counting, ratio, refused](const RecordedRequest& r) {
    if (std::optional<Reply> refusal = testing::refuse_over_window(
            r, kWindow, counting.ratio, counting.extra, counting.shown)) {
      refused->push_back(r.body);
      switch (counting.wording) {
        case Wording::kCounted:
          break;
        case Wording::kInputTooLongWindow:
          return ::vesk::refusal(fmt::format(
              "Input is too long for the requested model. The context window is {} tokens.",
              kWindow));
        case Wording::kInputTooLong:
          return ::vesk::refusal("Input is too long for the requested model.");
        case Wording::kCut:
          return refusal_cut_inside_its_number(kWindow);
      }
      return std::move(*refusal);
    }
    const json body = r.body_json();
    if (is_summary_request(r)) {
      // As long as the output limit lets the server count it.
      const auto limit = body.value("max_tokens", uint64_t{0});
      const auto bytes = static_cast<size_t>(static_cast<double>(limit) * 3 / ratio * 0.98);
      std::string summary = "Task focus: the numbers. ";
      while (summary.size() < bytes) summary += "Progress: printed and counted them. ";
      summary.resize(bytes);
      return Reply::answer(summary);
    }
    if (body["messages"].back()["role"] == "tool") return Reply::answer("counted them");
    return Reply::sse()
        .tool_call(0, "call_seq", "Bash", json{{"command", "seq 1 1800"}}.dump())
        .finish("tool_calls")
        .usage(50, 5)
        .done();
  });
  ASSERT_NO_FATAL_FAILURE(run_rounds(8));
  EXPECT_GE(events_of("compact").size(), 5u);
  const std::filesystem::path file = session_dir() / "server-window.json";
  if ((counting.wording == Wording::kInputTooLong || counting.wording == Wording::kCut) &&
      !counting.learned) {
    // A refusal that states no window, of a request built within `max_context`, taught
    // the session, for its later runs too, the window of a server counting more than the
    // estimate.
    ASSERT_TRUE(std::filesystem::exists(file)) << "nothing kept for the later runs";
    EXPECT_LT(json::parse(test_support::read_file(file)).value("server_window", kWindow), kWindow);
  } else if (counting.wording == Wording::kInputTooLong || counting.wording == Wording::kCut) {
    // Under the default settings each run's window was its guess, and what refusals of
    // requests built within it showed was a guess too: nothing of it is kept.
    EXPECT_FALSE(std::filesystem::exists(file)) << test_support::read_file(file);
  }
  // A refused request is never sent again as it was.
  const std::vector<RecordedRequest> requests = server_.requests();
  for (const std::string& body : *refused) {
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [&](const RecordedRequest& r) { return r.body == body; }),
              1)
        << "a refused request was sent again: " << body.substr(0, 300);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tokenizers, CountingServerTest,
    ::testing::Values(CountingServer{0.9, 0, testing::RefusalCount::kSplit},
                      CountingServer{1.0, 0, testing::RefusalCount::kSplit},
                      CountingServer{1.1, 0, testing::RefusalCount::kSplit},
                      CountingServer{1.0, 30, testing::RefusalCount::kNone},
                      // The window alone, for requests built within it: each refusal shows
                      // the server counting more than the estimate.
                      CountingServer{1.1, 0, testing::RefusalCount::kNone},
                      CountingServer{1.2, 0, testing::RefusalCount::kNone},
                      CountingServer{1.2, 0, testing::RefusalCount::kNone, false,
                                     Wording::kInputTooLongWindow},
                      CountingServer{1.1, 0, testing::RefusalCount::kNone, true},
                      CountingServer{1.2, 0, testing::RefusalCount::kNone, true},
                      // No window stated: each refusal of a request built within the window
                      // in use shows the server counting more, for the session's later runs
                      // too.
                      CountingServer{1.1, 0, testing::RefusalCount::kNone, false,
                                     Wording::kInputTooLong},
                      CountingServer{1.2, 0, testing::RefusalCount::kNone, false,
                                     Wording::kInputTooLong},
                      CountingServer{1.1, 0, testing::RefusalCount::kNone, true,
                                     Wording::kInputTooLong},
                      CountingServer{1.2, 0, testing::RefusalCount::kNone, true,
                                     Wording::kInputTooLong},
                      CountingServer{1.1, 0, testing::RefusalCount::kNone, false, Wording::kCut},
                      CountingServer{1.2, 0, testing::RefusalCount::kNone, false, Wording::kCut},
                      CountingServer{1.1, 0, testing::RefusalCount::kNone, true, Wording::kCut},
                      CountingServer{1.2, 0, testing::RefusalCount::kNone, true, Wording::kCut},
                      // A chat template of 200 tokens on top, unsaid.
                      CountingServer{1.1, 200, testing::RefusalCount::kNone, false,
                                     Wording::kInputTooLong},
                      CountingServer{1.2, 200, testing::RefusalCount::kNone, true,
                                     Wording::kInputTooLong},
                      CountingServer{1.2, 200, testing::RefusalCount::kNone, false, Wording::kCut},
                      CountingServer{1.1, 200, testing::RefusalCount::kNone, true, Wording::kCut},
                      CountingServer{1.2, 200, testing::RefusalCount::kNone, false},
                      CountingServer{1.1, 200, testing::RefusalCount::kNone, true}),
    [](const auto& info) {
      const CountingServer& c = info.param;
      const std::string_view wording =
          c.wording == Wording::kInputTooLongWindow ? "InputTooLongWithItsWindow"
          : c.wording == Wording::kInputTooLong     ? "InputTooLong"
          : c.wording == Wording::kCut              ? "CutInsideItsNumber"
          : c.shown == testing::RefusalCount::kNone ? "WindowOnly"
                                                    : "";
      return fmt::format("Counting{}Percent{}{}{}", static_cast<int>(c.ratio * 100 + 0.5),
                         c.extra == 30    ? "AndATemplateUnsaid"
                         : c.extra != 0 ? fmt::format("AndA{}TokenTemplate", c.extra)
                                        : std::string(),
                         c.extra == 30 ? std::string_view() : wording,
                         c.learned ? "Learned" : "");
    });

// An answer of 300 calls at `max_context = 16384`: the request after it shows as many of
// them as fit its budget, up to its last few tokens, against a server that counts the
// estimate and 100 tokens of chat template more and says nothing of its count when it
// refuses. The margin kept below such a window lets it through, and the turn goes on.
TEST_F(SmallWindowTest, ARequestFilledToItsBudgetKeepsAMarginBelowTheWindow) {
  settings("[context]\nmax_context = \"16384\"\n");
  server_.set_fallback([refusals = refusals_](const RecordedRequest& r) {
    if (std::optional<Reply> refusal = testing::refuse_over_window(
            r, kWindow, 1.0, 100, testing::RefusalCount::kNone)) {
      ++*refusals;
      return std::move(*refusal);
    }
    const json body = r.body_json();
    if (is_summary_request(r)) return Reply::answer("Task focus: the numbers");
    if (body["messages"].back()["role"] == "tool") return Reply::answer("counted them");
    return echo_calls(300);
  });
  const auto r = run({"echo the numbers"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("counted them"), std::string::npos) << r.out;
  EXPECT_EQ(refusals_->load(), 0);
}

// The same against a server counting 700 tokens more, beyond that margin, that says
// nothing of its count: the request was built within the window it states, so the
// server counted more than the estimate; the request is built again smaller by as much,
// never sent again as it was refused, and the turn goes on.
TEST_F(SmallWindowTest, ARefusedRequestIsNeverSentAgainUnchanged) {
  settings("[context]\nmax_context = \"16384\"\n");
  auto refused = std::make_shared<std::vector<std::string>>();
  server_.set_fallback([refused](const RecordedRequest& r) {
    if (std::optional<Reply> refusal = testing::refuse_over_window(
            r, kWindow, 1.0, 700, testing::RefusalCount::kNone)) {
      refused->push_back(r.body);
      return std::move(*refusal);
    }
    if (is_summary_request(r)) return Reply::answer("Task focus: the numbers");
    if (r.body_json()["messages"].back()["role"] == "tool") return Reply::answer("counted them");
    return echo_calls(300);
  });
  const auto r = run({"echo the numbers"});
  ASSERT_FALSE(refused->empty()) << "the server refused nothing: the test shows nothing";
  const std::vector<RecordedRequest> requests = server_.requests();
  for (const std::string& body : *refused) {
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [&](const RecordedRequest& q) { return q.body == body; }),
              1)
        << "a refused request was sent again";
  }
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("counted them"), std::string::npos) << r.out;
}

// A refusal of a window of `stated` tokens longer than the part of an error body that is
// kept, cut inside the number it states: the kept part ends after its first three digits
// ("... context length is 327").
Reply refusal_cut_inside_its_number(uint64_t stated) {
  const std::string words = "This model's maximum context length is ";
  const std::string head = "{\"error\":{\"message\":\"";
  const std::string shown_number = std::to_string(stated).substr(0, 3);
  const size_t pad = llm::kErrorBodyShown - head.size() - words.size() - shown_number.size();
  std::string body = head + std::string(pad, 'x') + words + std::to_string(stated) +
                     " tokens. Please reduce the length of the messages.\"," +
                     "\"type\":\"invalid_request_error\"," +
                     "\"code\":\"context_length_exceeded\"}}";
  return Reply::json(400, std::move(body));
}

// A refusal cut inside the window it states: the cut number is no window. The session
// learns the refused request's size instead and goes on; it does not sit at the
// smallest window.
TEST_F(SmallWindowTest, ARefusalCutInsideItsNumberTeachesNoWindow) {
  constexpr uint64_t kStated = 32768;
  server_.set_fallback([refusals = refusals_](const RecordedRequest& r) {
    if (r.body.size() * 2 / 7 > kStated) {
      ++*refusals;
      return refusal_cut_inside_its_number(kStated);
    }
    return Reply::answer("read it");
  });
  // About 40,000 tokens of prompt: over the server's window, within the settings'.
  const auto r = run({fmt::format("read this {}", std::string(120'000, 'p'))});
  ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
  EXPECT_NE(r.out.find("read it"), std::string::npos) << r.out;
  ASSERT_GE(refusals_->load(), 1);
  // Nor is the refused request's size kept as the server's window for later runs.
  const std::filesystem::path file = session_dir() / "server-window.json";
  if (std::filesystem::exists(file)) {
    EXPECT_EQ(json::parse(test_support::read_file(file)).value("server_window", uint64_t{0}), 0u)
        << test_support::read_file(file);
  }
}

// A request the server accepted, then the next one refused with a refusal cut inside its
// number, which teaches no window: the request sent instead is smaller than the refused
// one, and no smaller than the one accepted (as this program measures both), though each
// of its messages is more than a quarter of what the window left would hold. The server
// counts a token to 3.5 bytes of messages and tools and refuses above 30,000 tokens; the
// first request holds a prompt of 66,000 bytes, the one refused the command's 21,000 bytes
// of output besides.
TEST_F(SmallWindowTest, ARefusalThatTeachesNothingKeepsWhatTheServerAccepted) {
  constexpr uint64_t kStated = 30000;
  const auto counted = [](const RecordedRequest& r) {
    return testing::count_tokens(r, 1.0).messages;  // the program's own estimate
  };
  server_.set_fallback([refusals = refusals_, counted](const RecordedRequest& r) {
    if (counted(r) * 6 / 7 > kStated) {
      ++*refusals;
      return refusal_cut_inside_its_number(kStated);
    }
    if (r.body_json()["messages"].back()["role"] == "tool") return Reply::answer("read it");
    return Reply::sse()
        .tool_call(0, "call_b", "Bash",
                   json{{"command", "seq 1 4500"}}.dump())
        .finish("tool_calls")
        .done();
  });
  const auto r = run({fmt::format("read this {}", std::string(66'000, 'p'))});
  ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
  EXPECT_NE(r.out.find("read it"), std::string::npos) << r.out;
  const std::vector<RecordedRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  ASSERT_EQ(refusals_->load(), 1) << counted(requests[0]) << " " << counted(requests[1]);
  const uint64_t accepted = counted(requests[0]);
  const uint64_t refused = counted(requests[1]);
  const uint64_t sent = counted(requests[2]);
  EXPECT_LT(sent, refused);
  EXPECT_GE(sent, accepted) << "the request after the refusal is smaller than one accepted";
}

// A request of 30,000 tokens the server accepted in one run; in the next, a request
// over its window refused with a refusal cut inside its number, which teaches nothing: the
// request sent instead is cut to fit a guess, and the run goes on. The run after that
// builds its first request no smaller than the one the server accepted: the guess was
// not kept as the server's window. The server counts as ARefusalThatTeachesNothing-
// KeepsWhatTheServerAccepted's does.
TEST_F(SmallWindowTest, ARefusalThatTeachesNothingLeavesNoWindowForLaterRuns) {
  constexpr uint64_t kStated = 30000;
  const auto counted = [](const RecordedRequest& r) {
    return testing::count_tokens(r, 1.0).messages;  // the program's own estimate
  };
  server_.set_fallback([refusals = refusals_, counted](const RecordedRequest& r) {
    if (counted(r) * 6 / 7 > kStated) {
      ++*refusals;
      return refusal_cut_inside_its_number(kStated);
    }
    return Reply::answer("read it");
  });
  const std::vector<std::vector<std::string>> runs = {
      {fmt::format("read this {}", std::string(66'000, 'p'))},
      {"--continue", fmt::format("and this {}", std::string(21'000, 'q'))},
      {"--continue", "go on"},
  };
  std::vector<size_t> first_requests;
  for (const std::vector<std::string>& args : runs) {
    SCOPED_TRACE(args.back().substr(0, 12));
    first_requests.push_back(server_.request_count());
    const auto r = run(args);
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
    EXPECT_NE(r.out.find("read it"), std::string::npos) << r.out;
  }
  ASSERT_GE(refusals_->load(), 1) << "no request was refused: the test shows nothing";
  const std::vector<RecordedRequest> requests = server_.requests();
  const uint64_t accepted = counted(requests[first_requests[0]]);
  EXPECT_GE(counted(requests[first_requests[2]]), accepted)
      << "a later run built its request smaller than one the server accepted";
}

}  // namespace
}  // namespace vesk
