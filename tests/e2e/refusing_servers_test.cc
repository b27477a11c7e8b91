// Runs the built program against model servers, and proxies in front of them, whose
// refusals as too long show less than a window: ones that state none, ones that refuse
// summary requests, every request or any request now and then, a proxy's 413 page, and a
// refusal whose number was cut. What a session keeps for its later runs is only what a
// server showed, the advice that ends a run works when written in as printed, and a cut
// number is no window.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/e2e/command_session.h"
#include "tests/support/compaction_runs.h"
#include "tests/support/files.h"
#include "tests/support/run_program.h"
#include "tests/support/scripted_server.h"

namespace vesk {
namespace {

// The window of the servers here, in tokens.
constexpr uint64_t kWindow = 16384;
// The smallest window a session keeps to.
constexpr uint64_t kFloor = 8192;

using nlohmann::json;
using test_support::is_summary_request;
using testing::RecordedRequest;
using testing::Reply;

// A refusal as too long that states no window.
Reply input_too_long() {
  return Reply::json(400, json{{"error",
                                {{"message", "Input is too long for the requested model."},
                                 {"type", "invalid_request_error"}}}}
                              .dump());
}

// The page a proxy answers a body it will not take with.
Reply proxy_page() {
  return Reply::status(
      413,
      "<html><head><title>413 Request Entity Too Large</title></head><body><center><h1>413 "
      "Request Entity Too Large</h1></center><hr><center>nginx</center></body></html>",
      "text/html");
}

class RefusingServerTest : public test_support::CommandSessionTest {
 protected:
  // The window the session keeps for its later runs; 0 while it keeps none.
  uint64_t stored_window() {
    const std::filesystem::path file = session_dir() / "server-window.json";
    if (!std::filesystem::exists(file)) return 0;
    return json::parse(test_support::read_file(file)).value("server_window", uint64_t{0});
  }

  // The arguments of round `round` of the session: the first starts it.
  static std::vector<std::string> round_args(int round) {
    std::vector<std::string> args;
    if (round > 1) args.push_back("--continue");
    args.push_back(fmt::format("print the numbers, round {}", round));
    return args;
  }

  // `rounds` runs of a new session against a server of kWindow tokens counting `ratio`
  // times the estimate, which refuses a larger request stating its window and its count
  // (`stated`) or only "Input is too long": each ends 0 with the model's answer, spending
  // at most `most` refused requests; with `nothing_kept`, no window is kept after any.
  void run_rounds(double ratio, bool stated, int rounds, int most, bool nothing_kept) {
    std::filesystem::remove_all(home_.path() / ".vesk");
    server_.set_fallback([ratio, stated, refusals = refusals_](const RecordedRequest& r) {
      const testing::TokenCount count = testing::count_tokens(r, ratio);
      if (count.total() > kWindow) {
        ++*refusals;
        return stated ? testing::window_refusal(kWindow, count) : input_too_long();
      }
      return test_support::command_then_answer(r, "seq 1 1800");
    });
    for (int round = 1; round <= rounds; ++round) {
      SCOPED_TRACE(round);
      const int before = refusals_->load();
      const auto r = run(round_args(round));
      ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
      EXPECT_NE(r.out.find("counted them"), std::string::npos) << r.out.substr(0, 2000);
      EXPECT_LE(refusals_->load() - before, most);
      if (nothing_kept) {
        EXPECT_EQ(stored_window(), 0u) << "a window the server did not show was kept";
      }
    }
  }

  std::shared_ptr<std::atomic<int>> refusals_ = std::make_shared<std::atomic<int>>(0);
};

// `max_context = 0` (no budget set) against a server of 16,384 tokens that refuses with
// "Input is too long" and states no window, counting as the estimate does or 1.1 times
// it: four runs, each printing some 2,500 tokens of numbers, all end 0. No run keeps a
// window the server did not show (before, requests built within the run's guess taught
// windows of 19,879 and 16,932 that were kept for an hour), and no turn spends more
// refused requests than the README says: two where the server counts as the estimate
// does, three where it counts 1.1 times that.
TEST_F(RefusingServerTest, WithNoBudgetSetNothingTheServerDidNotShowIsKept) {
  for (const auto& [ratio, most] : {std::pair{1.0, 2}, std::pair{1.1, 3}}) {
    SCOPED_TRACE(ratio);
    settings("[context]\nmax_context = 0\n");
    ASSERT_NO_FATAL_FAILURE(run_rounds(ratio, false, 4, most, true));
  }
}

// A server of 16,384 tokens whose tokenizer counts 1.6 times the estimate, stating its
// window and its count or only "Input is too long", under the default settings with every
// tool: eight runs of one session, each printing some 2,500 tokens of numbers, all end 0,
// none spending more than four refused requests (the README's count).
TEST_F(RefusingServerTest, ASixteenKServerCountingOnePointSixTimesServesEveryRun) {
  for (const bool stated : {true, false}) {
    SCOPED_TRACE(stated ? "stated" : "Input is too long");
    ASSERT_NO_FATAL_FAILURE(run_rounds(1.6, stated, 8, 4, false));
  }
}

// How a server refuses (each as too long).
enum class Refusing : uint8_t {
  kSummaries,       // every summary request, stating nothing; others over its window
                    // stating it
  kOtherSummaries,  // the first of each two summary requests so; others as kSummaries
  kEverything,      // every request, stating nothing
  kProxyPage,       // every request, with a proxy's 413 page
  kHalf,            // any request with a chance of one half, stating nothing
};

struct RefusingCase {
  std::string_view name;
  Refusing refusing;
};

void PrintTo(const RefusingCase& c, std::ostream* os) { *os << c.name; }

class RefusingServersTest : public RefusingServerTest,
                            public ::testing::WithParamInterface<RefusingCase> {
 protected:
  // The settings the advice in `err` names, written into the user's file as printed:
  // "offer fewer tools (... or none ...)" as no tool, "lower max_context below N" as the
  // largest value below N, "X to N" as each value. False when `err` holds no advice.
  bool write_advice(const std::string& err) {
    const size_t at = err.find("lower max_context");
    if (at == std::string::npos) return false;
    std::string advice = err.substr(at, err.find('\n', at) - at);
    advice = advice.substr(0, advice.find(": HTTP"));
    std::string text = "[context]\n";
    std::smatch m;
    static const std::regex below(R"(^lower max_context below ([0-9]+))");
    if (std::regex_search(advice, m, below)) {
      text += fmt::format("max_context = {}\n", std::stoull(m[1].str()) - 1);
    }
    static const std::regex to(R"(([a-z_]+) to ([0-9]+))");
    for (auto it = std::sregex_iterator(advice.begin(), advice.end(), to);
         it != std::sregex_iterator(); ++it) {
      text += fmt::format("{} = {}\n", (*it)[1].str(), (*it)[2].str());
    }
    if (err.find("offer fewer tools") != std::string::npos) text += "[tools]\nenabled_tools = []\n";
    settings(text);
    return true;
  }
};

// A server of 16,384 tokens that states its window and its count when it refuses an
// agent's request and refuses every summary request, or the first of each two ("Input is
// too long"), under the default settings (the window learned from it); or, under
// `max_context = 16384`, one that refuses every request, or a proxy's 413 page for every
// request, or refusals of any request at random with a chance of one half: rounds of one
// session until a run ends with advice (four at most). Nothing the refusals did not
// state is kept for the session's later runs (before, the window kept fell to 8,192 for
// an hour): the window the server stated at most; of the refusals at random, at most a
// window one of them taught and a request within it was then accepted in, never the
// floor. The advice, written in as printed, works in one step once a sound server is
// back: the next run is accepted at once (before, "lower max_context below 5360" written
// in ended it at once, the system prompt and the tools alone being more than that).
TEST_P(RefusingServersTest, NothingUnshownIsKeptAndTheAdviceWorksInOneStep) {
  const RefusingCase c = GetParam();
  const bool summaries =
      c.refusing == Refusing::kSummaries || c.refusing == Refusing::kOtherSummaries;
  if (!summaries) settings("[context]\nmax_context = 16384\n");
  struct Coin {
    std::mutex mu;
    std::mt19937 draw{112};
    int summaries = 0;
  };
  auto coin = std::make_shared<Coin>();
  server_.set_fallback([c, coin, refusals = refusals_](const RecordedRequest& r) {
    bool refuse = false;
    switch (c.refusing) {
      case Refusing::kSummaries:
      case Refusing::kOtherSummaries:
        if (const testing::TokenCount count = testing::count_tokens(r, 1.0);
            !is_summary_request(r) && count.total() > kWindow) {
          ++*refusals;
          return testing::window_refusal(kWindow, count);
        }
        if (is_summary_request(r)) {
          std::lock_guard lock(coin->mu);
          refuse = c.refusing == Refusing::kSummaries || coin->summaries++ % 2 == 0;
        }
        break;
      case Refusing::kEverything:
      case Refusing::kProxyPage:
        refuse = true;
        break;
      case Refusing::kHalf: {
        std::lock_guard lock(coin->mu);
        refuse = coin->draw() % 2 == 0;
        break;
      }
    }
    if (!refuse) return test_support::command_then_answer(r, "seq 1 1800");
    ++*refusals;
    return c.refusing == Refusing::kProxyPage ? proxy_page() : input_too_long();
  });
  // Nothing no refusal stated is kept; after refusals at random, at most a window that a
  // request was accepted within, never the floor.
  const auto expect_kept = [&] {
    const uint64_t kept = stored_window();
    if (c.refusing == Refusing::kHalf) {
      EXPECT_TRUE(kept == 0 || kept > kFloor) << kept;
    } else if (summaries) {
      EXPECT_TRUE(kept == 0 || kept >= kWindow) << kept << ": below the window the server stated";
    } else {
      EXPECT_EQ(kept, 0u) << "a window no refusal stated was kept";
    }
  };
  std::optional<std::string> advice;
  for (int round = 1; round <= 4 && !advice; ++round) {
    SCOPED_TRACE(round);
    const auto r = run(round_args(round));
    if (r.status != 0) {
      ASSERT_EQ(r.status, 1) << r.err.substr(0, 3000);
      advice = r.err;
    }
    expect_kept();
  }
  ASSERT_GT(refusals_->load(), 0) << "the server refused nothing: the case shows nothing";
  if (c.refusing == Refusing::kOtherSummaries) {
    ASSERT_GT(summary_requests().size(), 1u) << "no summary request was refused";
  } else if (c.refusing != Refusing::kHalf) {
    ASSERT_TRUE(advice) << "no run ended with advice";
  }

  // A sound server: every request answered.
  server_.set_fallback([](const RecordedRequest& r) { return test_support::command_then_answer(r, "seq 1 1800"); });
  if (advice) {
    ASSERT_TRUE(write_advice(*advice)) << "no advice: " << advice->substr(0, 3000);
  }
  const size_t before = server_.request_count();
  const auto followed = run({"--continue", "print the numbers once more"});
  ASSERT_EQ(followed.status, 0) << (advice ? advice->substr(0, 2000) : "") << "\n---\n"
                                << followed.err.substr(0, 3000);
  EXPECT_NE(followed.out.find("counted them"), std::string::npos) << followed.out.substr(0, 2000);
  EXPECT_GT(server_.request_count(), before);
  expect_kept();
}

INSTANTIATE_TEST_SUITE_P(Servers, RefusingServersTest,
                         ::testing::Values(RefusingCase{"Summaries", Refusing::kSummaries},
                                           RefusingCase{"OtherSummaries",
                                                        Refusing::kOtherSummaries},
                                           RefusingCase{"Everything", Refusing::kEverything},
                                           RefusingCase{"ProxyPage", Refusing::kProxyPage},
                                           RefusingCase{"Half", Refusing::kHalf}),
                         [](const auto& info) { return std::string(info.param.name); });

// A server that took a request of some 63 KB, then refuses the next, larger one with a
// refusal whose number was cut where this program cannot tell ("... context length is
// 327", the message closed after it): a window below a request the server accepted is no
// window. The request sent next is smaller than the refused one and about as large as the
// one accepted (before, it was built for the floor: 40,666 bytes after 63 KB), the run
// goes on, and no window is kept.
TEST_F(RefusingServerTest, AWindowStatedBelowAnAcceptedRequestIsNoWindow) {
  constexpr size_t kRefusedAbove = 80'000;
  server_.set_fallback([refusals = refusals_](const RecordedRequest& r) {
    if (r.body.size() > kRefusedAbove) {
      ++*refusals;
      return Reply::json(400, json{{"error",
                                    {{"message", "This model's maximum context length is 327"},
                                     {"type", "invalid_request_error"},
                                     {"code", "context_length_exceeded"}}}}
                                  .dump());
    }
    return test_support::command_then_answer(r, "seq 1 6000");
  });
  const auto r = run({fmt::format("read this {}", std::string(36'000, 'p'))});
  ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
  EXPECT_NE(r.out.find("counted them"), std::string::npos) << r.out.substr(0, 2000);
  // The agent's requests: the one accepted, the one refused, the one sent after it (a
  // summary request comes between them).
  std::vector<RecordedRequest> requests = server_.requests();
  std::erase_if(requests, [](const RecordedRequest& q) { return is_summary_request(q); });
  ASSERT_EQ(requests.size(), 3u);
  ASSERT_GE(requests[0].body.size(), 60'000u) << "the accepted request is not as large as meant";
  EXPECT_LT(requests[2].body.size(), requests[1].body.size());
  EXPECT_GT(requests[2].body.size(), requests[0].body.size() * 9 / 10)
      << "built for a window far below what the server accepted";
  EXPECT_EQ(stored_window(), 0u);
}

// A server whose refusals of requests over its window are in words no rule reads as too
// long: the run ends with the server's text and one line naming max_context (before, no
// hint of it), where the refused request was larger than the smallest window a session
// keeps to; a small request refused so gets the server's text alone.
TEST_F(RefusingServerTest, ARefusalInWordsNoRuleKnowsNamesMaxContext) {
  server_.set_fallback([](const RecordedRequest& r) {
    if (r.body.size() > 30'000) {
      return Reply::json(
          400, json{{"error", {{"message", "request rejected by the model gateway"}}}}.dump());
    }
    return Reply::answer("read it");
  });
  const auto large = run({fmt::format("read this {}", std::string(40'000, 'p'))});
  ASSERT_EQ(large.status, 1) << large.out.substr(0, 2000);
  EXPECT_NE(large.err.find("request rejected by the model gateway"), std::string::npos)
      << large.err.substr(0, 2000);
  EXPECT_NE(large.err.find("as more than its context window, set max_context (now 1000000) to "
                           "that window"),
            std::string::npos)
      << large.err.substr(0, 2000);

  server_.set_fallback([](const RecordedRequest&) {
    return Reply::json(
        400, json{{"error", {{"message", "request rejected by the model gateway"}}}}.dump());
  });
  settings("[tools]\nenabled_tools = []\n");
  const auto small = run({"hello"});
  ASSERT_EQ(small.status, 1) << small.out.substr(0, 2000);
  EXPECT_NE(small.err.find("request rejected by the model gateway"), std::string::npos);
  EXPECT_EQ(small.err.find("max_context"), std::string::npos) << small.err.substr(0, 2000);
}

}  // namespace
}  // namespace vesk
