#include "cli/masking_sink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::cli {
namespace {

constexpr std::string_view kKey = "sk-term-0123456789";

// Every call as one line: "{kind}:{texts joined with |}".
struct LogSink final : ui::UiSink {
  void on_thinking(std::string_view d) override { log.push_back("thinking:" + std::string(d)); }
  void on_text(std::string_view d) override { log.push_back("text:" + std::string(d)); }
  void on_tool_call(std::string_view, std::string_view name, std::string_view summary,
                    const nlohmann::json& input) override {
    log.push_back("tool_call:" + std::string(name) + "|" + std::string(summary) + "|" +
                  input.dump());
  }
  void on_tool_result(const ui::ToolResultView& r) override {
    log.push_back("tool_result:" + std::string(r.preview) + "|" + std::string(r.content));
  }
  void on_turn_stop(std::string_view reason) override { log.push_back("stop:" + std::string(reason)); }
  void on_error(std::string_view m) override { log.push_back("error:" + std::string(m)); }
  void on_notice(std::string_view m) override { log.push_back("notice:" + std::string(m)); }
  void on_stats(std::string_view title, const ui::StatsView&) override {
    log.push_back("stats:" + std::string(title));
  }
  void on_sub_agent_result(std::string_view, std::string_view, std::string_view thinking,
                           std::string_view text, uint64_t, uint64_t) override {
    log.push_back("sub_agent:" + std::string(thinking) + "|" + std::string(text));
  }
  std::vector<std::string> log;
};

// The streamed text as the inner sink got it, the pieces of each kind joined.
std::string joined(const std::vector<std::string>& log, std::string_view kind) {
  std::string out;
  for (const std::string& line : log) {
    if (line.starts_with(kind)) out += line.substr(kind.size());
  }
  return out;
}

TEST(MaskingUiSinkTest, AKeySplitBetweenDeltasIsMaskedWhereverItIsCut) {
  const base::SecretMask secrets({std::string(kKey)});
  const std::string text = "use " + std::string(kKey) + " now";
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    auto inner = std::make_shared<LogSink>();
    MaskingUiSink sink(inner, secrets);
    sink.on_text(text.substr(0, cut));
    // The statistics do not close the streamed line: while text is held back they wait
    // (a terminal would show the title between the two parts), then follow it.
    sink.on_stats("model", ui::StatsView{});
    sink.on_text(text.substr(cut));
    sink.on_turn_stop("stop");
    ASSERT_EQ(joined(inner->log, "text:"), "use [redacted] now") << cut;
    const auto& log = inner->log;
    const auto stats = std::find(log.begin(), log.end(), "stats:model");
    ASSERT_NE(stats, log.end()) << cut;
    const bool after_the_text = std::none_of(
        stats, log.end(), [](const std::string& line) { return line.starts_with("text:"); });
    // Held back: an end of the first part that may begin the key.
    bool held = false;
    for (size_t n = 1; n < kKey.size() && n <= cut; ++n) {
      held = held || text.substr(cut - n, n) == kKey.substr(0, n);
    }
    // With nothing after the cut, every text came before the statistics.
    ASSERT_EQ(after_the_text, held || cut == text.size()) << cut;
    ASSERT_EQ(log.back(), "stop:stop") << cut;
  }
}

// What the terminal drops (a NUL, an escape sequence, a sequence begun in one delta and
// ended in the next) parts no key: the key, or its start at the end, is masked as the
// terminal would show it, in the stream and in a sub-agent's result. An escape that takes
// the key's first byte, in the same delta or the one before, hides none of the rest.
TEST(MaskingUiSinkTest, WhatTheTerminalDropsPartsNoKey) {
  const base::SecretMask secrets({std::string(kKey)});
  const std::string key(kKey);
  struct Case {
    std::vector<std::string> deltas;
    std::string shown;
  };
  const Case cases[] = {
      {{"a " + key.substr(0, 5) + std::string(1, '\0'), key.substr(5) + " b"}, "a [redacted] b"},
      {{"a " + key.substr(0, 5) + "\x1b[0m", key.substr(5) + " b"}, "a [redacted] b"},
      {{"a " + key.substr(0, 5) + "\x1b[", "0m" + key.substr(5) + " b"}, "a [redacted] b"},
      {{"a " + key.substr(0, 5) + "\x1b]0;t", "\x07" + key.substr(5, 3), key.substr(8)}, "a [redacted]"},
      {{"a " + key.substr(0, 12) + std::string(1, '\0')}, "a [redacted]"},
      {{"a " + key.substr(0, 12) + "\x1b[0m"}, "a [redacted]"},
      {{"a \x1b" + key + " b"}, "a [redacted] b"},
      {{"a \x1b", key + " b"}, "a [redacted] b"},
      {{"a \x1b(", key.substr(0, 3), key.substr(3) + " b"}, "a [redacted] b"},
      // A sequence ends where the terminal closes the line: what follows is text again.
      {{"a \x1b["}, "a "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    auto inner = std::make_shared<LogSink>();
    {
      MaskingUiSink sink(inner, secrets);
      for (const std::string& d : c.deltas) sink.on_text(d);
      sink.on_turn_stop("stop");
      std::string whole;
      for (const std::string& d : c.deltas) whole += d;
      sink.on_sub_agent_result("j", "ok", whole, whole, 1, 2);
    }
    EXPECT_EQ(joined(inner->log, "text:"), c.shown);
    EXPECT_EQ(inner->log.back(), "sub_agent:" + c.shown + "|" + c.shown);
  }
  // The state of a sequence does not outlive what closes the line.
  auto inner = std::make_shared<LogSink>();
  MaskingUiSink sink(inner, secrets);
  sink.on_text("a \x1b[");
  sink.on_turn_stop("stop");
  sink.on_text("0m b");
  sink.on_turn_stop("stop");
  EXPECT_EQ(joined(inner->log, "text:"), "a 0m b");
}

TEST(MaskingUiSinkTest, WhatClosesTheStreamGivesOutTheHeldTextFirstAndEveryTextIsMasked) {
  const base::SecretMask secrets({std::string(kKey)});
  const std::string key(kKey);
  auto inner = std::make_shared<LogSink>();
  MaskingUiSink sink(inner, secrets);
  sink.on_thinking("think " + key.substr(0, 4));
  sink.on_text("say ");  // the reasoning's held part waits for the reasoning to go on
  sink.on_tool_call("id", "Bash", "echo " + key, nlohmann::json{{"command", "echo " + key}});
  const std::string output = "out " + key + "\n";
  ui::ToolResultView result;
  result.preview = output;
  result.content = output;
  sink.on_tool_result(result);
  sink.on_error("bad key " + key);
  sink.on_notice("notice " + key);
  sink.on_sub_agent_result("j1", "ok", "t " + key, "a " + key, 1, 2);
  // A sub-agent's answer is a text that ends: an end that begins the key is masked too.
  sink.on_sub_agent_result("j2", "failed", "t " + key.substr(0, 8), "a " + key.substr(0, 17), 1, 2);
  EXPECT_EQ(inner->log,
            (std::vector<std::string>{
                "thinking:think ",
                "text:say ",
                "thinking:sk-t",  // held back as a possible start of the key, then given out
                R"(tool_call:Bash|echo [redacted]|{"command":"echo [redacted]"})",
                "tool_result:out [redacted]\n|out [redacted]\n",
                "error:bad key [redacted]",
                "notice:notice [redacted]",
                "sub_agent:t [redacted]|a [redacted]",
                "sub_agent:t [redacted]|a [redacted]",
            }));
  // Without a key nothing is held back.
  auto plain = std::make_shared<LogSink>();
  MaskingUiSink open(plain, base::SecretMask());
  open.on_text("all of it");
  EXPECT_EQ(plain->log, std::vector<std::string>{"text:all of it"});
}

// A tool call's arguments and a tool-result line are texts that end where they are shown:
// each string of the arguments, and the result line before its line feed, ending in 8 or
// more of the key's bytes (a NUL between them or not) shows the mark, and so does such a
// start in the middle that a space or a line's end follows; a shorter start stays. The
// content goes on masked as it was shaped.
TEST(MaskingUiSinkTest, ArgumentsAndAResultLineEndingInTheKeysStartShowTheMark) {
  const base::SecretMask secrets({std::string(kKey)});
  const std::string key(kKey);
  const std::string nul(1, '\0');
  struct Case {
    std::string start;
    std::string shown;
  };
  const Case cases[] = {
      {key.substr(0, 8), "[redacted]"},
      {key.substr(0, 3) + nul + key.substr(3, 14), "[redacted]"},
      {key.substr(0, 7), key.substr(0, 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    auto inner = std::make_shared<LogSink>();
    MaskingUiSink sink(inner, secrets);
    sink.on_tool_call("id", "Bash", "Bash(echo)",
                      nlohmann::json{{"command", "echo " + c.start}, {"n", {c.start + " x"}}});
    ui::ToolResultView result;
    const std::string line = "out " + c.start + "\n";
    result.preview = line;
    result.content = line;
    sink.on_tool_result(result);
    ASSERT_EQ(inner->log.size(), 2u);
    const nlohmann::json shown_input = {{"command", "echo " + c.shown}, {"n", {c.shown + " x"}}};
    EXPECT_EQ(inner->log[0], "tool_call:Bash|Bash(echo)|" + shown_input.dump());
    EXPECT_EQ(inner->log[1], "tool_result:out " + c.shown + "\n|out " + c.shown + "\n");
  }
}

// The answer text a sink got, safe to read while the release thread writes it.
struct WaitingSink final : ui::UiSink {
  void on_text(std::string_view d) override {
    std::lock_guard lock(mu);
    text += d;
    grew.notify_all();
  }
  // Waits (at most `bound`) until the text is `want`.
  bool wait_for(std::string_view want, std::chrono::seconds bound) {
    std::unique_lock lock(mu);
    return grew.wait_for(lock, bound, [&] { return text == want; });
  }
  std::mutex mu;
  std::condition_variable grew;
  std::string text;
};

// The interactive terminal's sink gives out what it holds back once the stream has paused
// for the pause the README promises, never sooner, through its own release thread (a long
// start of the key as the mark); the one-shot run's sink holds it until the stream goes on.
TEST(MaskingUiSinkTest, TheInteractiveSinkGivesOutHeldTextAfterItsPause) {
  using std::chrono::milliseconds;
  const base::SecretMask secrets({std::string(kKey)});
  EXPECT_EQ(MaskingUiSink::for_terminal(std::make_shared<LogSink>(), secrets, false)->release_after(),
            std::nullopt);
  auto inner = std::make_shared<WaitingSink>();
  const auto sink = MaskingUiSink::for_terminal(inner, secrets, true);
  ASSERT_EQ(sink->release_after(), milliseconds(300));
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"last words sk-t", "last words sk-t"},
      {"and then sk-term-01", "and then [redacted]"},
  };
  for (const auto& [last, shown] : cases) {
    SCOPED_TRACE(last);
    const std::string before = [&] {
      std::lock_guard lock(inner->mu);
      return inner->text;
    }();
    const auto pushed = std::chrono::steady_clock::now();
    sink->on_text(last);
    ASSERT_TRUE(inner->wait_for(before + std::string(shown), std::chrono::seconds(30)))
        << "the held-back end was never given out";
    EXPECT_GE(std::chrono::steady_clock::now() - pushed, milliseconds(300));
  }
  // The rest of the key that the release parted is masked when it comes.
  sink->on_text(kKey.substr(10));
  sink->on_turn_stop("stop");
  std::lock_guard lock(inner->mu);
  EXPECT_TRUE(inner->text.ends_with("and then [redacted]")) << inner->text;
}

// The release comes after the pause, not after a multiple of it: with a pause of a second,
// held text is out well before five seconds have passed (a deadline far beyond any delay
// in waking a thread, and far short of ten pauses).
TEST(MaskingUiSinkTest, HeldTextIsGivenOutSoonAfterThePause) {
  using std::chrono::milliseconds;
  const base::SecretMask secrets({std::string(kKey)});
  auto inner = std::make_shared<WaitingSink>();
  MaskingUiSink sink(inner, secrets, milliseconds(1000));
  const auto pushed = std::chrono::steady_clock::now();
  sink.on_text("stalled sk-t");
  ASSERT_TRUE(inner->wait_for("stalled sk-t", std::chrono::seconds(30)));
  const auto waited = std::chrono::steady_clock::now() - pushed;
  EXPECT_GE(waited, milliseconds(1000));
  EXPECT_LT(waited, milliseconds(5000));
}

}  // namespace
}  // namespace vesk::cli
