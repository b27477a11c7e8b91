// The advice printed when a model server's refusal as too long ends a run, followed as
// printed: the settings it names, with the values it names, written into the user's file,
// and the session continued. The run that follows must be accepted by the server, every
// request of it; a session that goes on by itself needs no advice at all.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/llm/send.h"
#include "tests/e2e/command_session.h"
#include "tests/support/compaction_runs.h"
#include "tests/support/run_program.h"
#include "tests/support/scripted_server.h"

namespace vesk {
namespace {

using nlohmann::json;
using test_support::is_summary_request;
using testing::RecordedRequest;
using testing::Reply;

constexpr uint64_t kWindow = 16384;

// How the server words a refusal.
enum class Wording : uint8_t {
  kCount,         // the window and its split count of the request
  kWindowOnly,    // "maximum context length is 16384 tokens", nothing of its count
  kInputTooLong,  // "Input is too long ... The context window is 16384 tokens."
  kCut,           // a body longer than what is kept of it, cut inside the window's number
};

Reply context_refusal(std::string message) {
  return Reply::json(400, json{{"error",
                                {{"message", std::move(message)},
                                 {"type", "invalid_request_error"},
                                 {"code", "context_length_exceeded"}}}}
                              .dump());
}

// A refusal whose body is cut inside the window it states where the program keeps no
// more of it: the kept part ends "... context length is 163".
Reply cut_refusal() {
  const std::string head = "{\"error\":{\"message\":\"";
  const std::string words = "This model's maximum context length is ";
  const std::string number = std::to_string(kWindow);
  const size_t pad = llm::kErrorBodyShown - head.size() - words.size() - 3;
  return Reply::json(400, head + std::string(pad, 'x') + words + number +
                              " tokens. Please reduce the length of the messages.\","
                              "\"type\":\"invalid_request_error\","
                              "\"code\":\"context_length_exceeded\"}}");
}

struct Case {
  std::string_view name;
  double ratio;         // the server's count over the program's estimate
  uint64_t extra;       // tokens it counts besides (a chat template)
  Wording wording;
  bool learned;         // default settings, the window learned; else max_context = 16384
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// A setting the advice names and the value to write.
struct Setting {
  std::string name;
  uint64_t value;
};

// The settings that the advice in `err` names, as printed: "lower max_context to 16000,
// context_reserve_tokens to 4000 and ..." names each value; "lower max_context below N"
// the largest value below N. Nullopt when `err` holds no advice with a value.
std::optional<std::vector<Setting>> advice_of(const std::string& err) {
  const size_t lower = err.find("lower max_context");
  if (lower == std::string::npos) return std::nullopt;
  std::string advice = err.substr(lower, err.find('\n', lower) - lower);
  advice = advice.substr(0, advice.find(": HTTP"));
  std::vector<Setting> out;
  static const std::regex below(R"(^lower max_context below ([0-9]+))");
  static const std::regex to(R"(([a-z_]+) to ([0-9]+))");
  std::smatch m;
  if (std::regex_search(advice, m, below)) {
    out.push_back({"max_context", std::stoull(m[1].str()) - 1});
  }
  for (auto it = std::sregex_iterator(advice.begin(), advice.end(), to);
       it != std::sregex_iterator(); ++it) {
    out.push_back({(*it)[1].str(), std::stoull((*it)[2].str())});
  }
  if (out.empty()) return std::nullopt;
  return out;
}

class AdviceFollowedTest : public test_support::CommandSessionTest,
                           public ::testing::WithParamInterface<Case> {
 protected:
  // A server with a window of kWindow tokens that counts as `c` says and refuses a larger
  // request in its wording (counted in `refusals_`). The model runs a command printing
  // some 8,000 bytes once per prompt, then answers; its summaries are as long as their
  // output limit lets the server count them.
  void serve(const Case& c) {
    server_.set_fallback([c, refusals = refusals_](const RecordedRequest& r) {
      const testing::TokenCount count = testing::count_tokens(r, c.ratio, c.extra);
      if (count.total() > kWindow) {
        ++*refusals;
        switch (c.wording) {
          case Wording::kCount:
            return testing::window_refusal(kWindow, count, testing::RefusalCount::kSplit);
          case Wording::kWindowOnly:
            return testing::window_refusal(kWindow, count, testing::RefusalCount::kNone);
          case Wording::kInputTooLong:
            return context_refusal(fmt::format(
                "Input is too long for the requested model. The context window is {} tokens.",
                kWindow));
          case Wording::kCut:
            return cut_refusal();
        }
      }
      const json body = r.body_json();
      if (is_summary_request(r)) {
        const auto limit = body.value("max_tokens", uint64_t{0});
        const auto bytes = static_cast<size_t>(static_cast<double>(limit) * 3 / c.ratio * 0.98);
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
  }

  std::shared_ptr<std::atomic<int>> refusals_ = std::make_shared<std::atomic<int>>(0);
};

// Rounds of one session, each a run continuing it: a run ends 0 with the model's answer,
// or 1 with advice; the advice written into the user's file as printed, the same task
// run again goes through without a refusal.
TEST_P(AdviceFollowedTest, EachAdviceWorksInOneStep) {
  const Case c = GetParam();
  std::string written = "[context]\n";
  if (!c.learned) written += "max_context = 16384\n";
  settings(written);
  serve(c);
  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    std::vector<std::string> args;
    if (round > 1) args.push_back("--continue");
    args.push_back(fmt::format("print the numbers, round {}", round));
    const auto r = run(args);
    if (r.status == 0) {
      EXPECT_NE(r.out.find("counted them"), std::string::npos) << r.out;
      continue;
    }
    ASSERT_EQ(r.status, 1) << r.err.substr(0, 3000);
    const std::optional<std::vector<Setting>> advice = advice_of(r.err);
    ASSERT_TRUE(advice) << "no advice with a value: " << r.err.substr(0, 3000);
    written = "[context]\n";
    for (const Setting& s : *advice) written += fmt::format("{} = {}\n", s.name, s.value);
    settings(written);
    const int refused = refusals_->load();
    const auto followed = run({"--continue", args.back()});
    ASSERT_EQ(followed.status, 0) << written << r.err.substr(0, 1000) << "\n---\n"
                                  << followed.err.substr(0, 3000);
    EXPECT_NE(followed.out.find("counted them"), std::string::npos) << followed.out;
    EXPECT_EQ(refusals_->load(), refused)
        << "the advice followed as printed was refused: " << written << r.err.substr(0, 1000);
  }
  ASSERT_GT(refusals_->load(), 0) << "the server refused nothing: the row shows nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, AdviceFollowedTest,
    ::testing::Values(Case{"LearnedWithACount", 1.2, 0, Wording::kCount, true},
                      Case{"SettingsWithACount", 1.2, 0, Wording::kCount, false},
                      Case{"LearnedWindowOnly", 1.2, 0, Wording::kWindowOnly, true},
                      Case{"SettingsWindowOnly110", 1.1, 0, Wording::kWindowOnly, false},
                      Case{"SettingsWindowOnly120", 1.2, 0, Wording::kWindowOnly, false},
                      Case{"SettingsInputTooLong", 1.2, 0, Wording::kInputTooLong, false},
                      Case{"SettingsTemplateUnsaid", 1.0, 700, Wording::kWindowOnly, false},
                      Case{"LearnedCut110", 1.1, 0, Wording::kCut, true},
                      Case{"SettingsCut110", 1.1, 0, Wording::kCut, false},
                      Case{"LearnedCut120", 1.2, 0, Wording::kCut, true},
                      Case{"SettingsCut120", 1.2, 0, Wording::kCut, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vesk
