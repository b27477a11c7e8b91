// Runs the built program where a text of the model ends in the start of the provider key,
// as a text cut off inside the key does: a compaction's summary and a sub-agent's answer.
// The start is masked like the whole key on the terminal, in every session file and in
// the requests that follow.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/base/json_writer.h"
#include "tests/e2e/command_runs.h"
#include "tests/support/compaction_runs.h"
#include "tests/support/files.h"

namespace vesk::test_support {
namespace {

using nlohmann::json;
using testing::Reply;

class KeyEndsTest : public CommandRunTest {
 protected:
  // A key of 43 bytes, as the providers' are.
  static std::string long_key(std::string_view prefix) {
    std::string key = unique_token(prefix);
    key.resize(43, 'k');
    return key;
  }

  // The program run with `mode` (none: the terminal's text) and "go" on a fresh data home,
  // the model answering `first`, `second` and then "done": its result, and the body of its
  // last request, which sends both answers.
  std::pair<ProgramResult, std::string> run_with(std::vector<std::string> mode, const std::string& key,
                                                 Reply first, Reply second) {
    fs::remove_all(vesk_home_ / ".vesk");
    const size_t before = server_.request_count();
    server_.reply(std::move(first));
    server_.reply(std::move(second));
    server_.reply(Reply::answer("done"));
    mode.push_back("go");
    ProgramResult r = run_program(vesk_argv(mode), env(key), "", work_);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(server_.request_count(), before + 3);
    std::string body = server_.request_count() == before + 3 ? server_.request(before + 2).body : "";
    return {std::move(r), std::move(body)};
  }

  // No part of `start` on either stream of `r` nor in any file of the data home.
  void expect_nowhere(const ProgramResult& r, const std::string& start) const {
    EXPECT_EQ(r.out.find(start), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(start), std::string::npos) << r.err;
    for (const fs::path& p : files_containing(vesk_home_, start)) ADD_FAILURE() << p;
  }
};

// The summary of a compaction that a refused request started ends in 20 bytes of the key:
// summary.txt and the compaction state keep the mark, and neither the request sent again
// after the compaction nor the next run's request carries the start.
TEST_F(KeyEndsTest, ASummaryEndingInTheStartOfTheKeyKeepsTheMarkInItsPlace) {
  const std::string key = long_key("sk-sum-");
  const std::string start = key.substr(0, 20);
  server_.reply(Reply::answer("ready"));
  ASSERT_EQ(run_program(vesk_argv({"start"}), env(key), "", work_).status, 0);
  const fs::path dir = session_dir();
  std::string lines;
  for (const json& m : exchanges(3, 5000)) lines += vesk::json::dump(m) + "\n";
  write_file(dir / "conversation.jsonl", read_file(dir / "conversation.jsonl") + lines);
  write_file(vesk_home_ / ".veskrc", "[context]\ncontext_compact_tail_tokens = 200\n");

  const std::string summary = "Task focus: the key begins " + start;
  server_.set_fallback([&summary](const testing::RecordedRequest& r) {
    return is_summary_request(r) ? Reply::answer(summary) : Reply::answer("fits now");
  });
  server_.reply(
      Reply::json(400, R"({"error":{"message":"This model's maximum context length is 8192 tokens"}})"));
  auto r = run_program(vesk_argv({"--continue", "go on"}), env(key), "", work_);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(server_.request_count(), 4u);
  ASSERT_TRUE(is_summary_request(server_.request(2)));
  const std::string masked = "Task focus: the key begins [redacted]";
  EXPECT_TRUE(read_file(dir / "summary.txt").starts_with(masked)) << read_file(dir / "summary.txt");
  const json state = json::parse(read_file(dir / "context-state.json"), nullptr, false);
  ASSERT_TRUE(state.is_object());
  EXPECT_TRUE(state.value("summary", "").starts_with(masked)) << state;
  EXPECT_NE(server_.request(3).body.find(masked), std::string::npos);
  EXPECT_EQ(server_.request(3).body.find(start), std::string::npos);
  expect_nowhere(r, start);

  auto next = run_program(vesk_argv({"--continue", "and then"}), env(key), "", work_);
  ASSERT_EQ(next.status, 0) << next.err;
  ASSERT_EQ(server_.request_count(), 5u);
  EXPECT_NE(server_.request(4).body.find(masked), std::string::npos);
  EXPECT_EQ(server_.request(4).body.find(start), std::string::npos);
  expect_nowhere(next, start);
}

// A sub-agent's answer ends in 8, 20 or 42 of the key's 43 bytes, whole or cut off there:
// the terminal shows the mark in the start's place (as text, and in the JSON lines), and
// neither the session's files nor the parent's next request, which sends the result, carry
// the start.
TEST_F(KeyEndsTest, ASubAgentsAnswerEndingInTheStartOfTheKeyShowsTheMark) {
  const std::string key = long_key("sk-sub-");
  struct Case {
    std::vector<std::string> mode;
    size_t bytes;
    bool cut_off;  // the sub-agent's stream breaks off there, and it fails
  };
  const Case cases[] = {{{}, 8, false}, {{"--print"}, 20, false}, {{}, 42, false}, {{}, 20, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.mode.empty() ? "text" : c.mode[0]) << " " << c.bytes
                                      << (c.cut_off ? " cut off" : ""));
    const std::string start = key.substr(0, c.bytes);
    const auto [r, body] = run_with(
        c.mode, key,
        Reply::sse()
            .tool_call(0, "c1", "SubAgent", json{{"prompt", "look"}, {"description", "one look"}}.dump())
            .finish("tool_calls")
            .done(),
        c.cut_off ? Reply::sse().text("child saw " + start).cut() : Reply::answer("child saw " + start));
    EXPECT_NE(r.out.find("child saw [redacted]"), std::string::npos) << r.out;
    EXPECT_NE(body.find("child saw [redacted]"), std::string::npos);
    EXPECT_EQ(body.find(start), std::string::npos);
    expect_nowhere(r, start);
  }
}

// An answer ends in the start of the key at a tool call, and the next request's answer
// begins with the rest of it: the rest is masked as the terminal masks it, in the JSON
// lines, the session's files and the requests that follow, for a start long enough to be
// the mark and for one too short.
TEST_F(KeyEndsTest, TheRestOfAKeyAfterAToolCallIsMaskedWhereverTheAnswerGoes) {
  std::string key = unique_token("sk-rest-") + "abcdefghijklmnopqrstuvwxyz";
  key.resize(43);
  struct Case {
    std::vector<std::string> mode;
    size_t start;
  };
  const Case cases[] = {{{}, 20}, {{"--print"}, 20}, {{}, 7}, {{"--print"}, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.mode.empty() ? "text" : c.mode[0]) << " " << c.start);
    const std::string rest = key.substr(c.start);
    const auto bash = [](Reply r) {
      return r.tool_call(0, "c1", "Bash", json{{"command", "true"}}.dump()).finish("tool_calls").done();
    };
    const auto [r, body] = run_with(c.mode, key, bash(Reply::sse().text("look: " + key.substr(0, c.start))),
                                    bash(Reply::sse().text(rest + " then")));
    EXPECT_NE(r.out.find("[redacted]"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" then"), std::string::npos) << r.out;
    EXPECT_NE(body.find(" then"), std::string::npos);
    EXPECT_EQ(body.find(rest), std::string::npos);
    expect_nowhere(r, rest);
  }
}

// A NUL or an escape sequence, which the terminal drops, parts the key between deltas or
// follows its start at the end: the terminal shows neither the key nor the start.
TEST_F(KeyEndsTest, WhatTheTerminalDropsPartsNoKeyItShows) {
  const std::string key = long_key("sk-drop-");
  const std::string nul(1, '\0');
  const std::vector<std::vector<std::string>> cases = {
      {"a " + key.substr(0, 9) + nul, key.substr(9) + " b"},
      {"a " + key.substr(0, 9) + "\x1b[", "0m" + key.substr(9) + " b"},
      {"a " + key.substr(0, 20) + nul},
  };
  for (const std::vector<std::string>& deltas : cases) {
    SCOPED_TRACE(deltas.size());
    Reply reply = Reply::sse();
    for (const std::string& d : deltas) reply.text(d);
    server_.reply(std::move(reply.finish("stop").usage(10, 5).done()));
    auto r = run_program(vesk_argv({"go"}), env(key), "", work_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("a [redacted]"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(key.substr(0, 9)), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace vesk::test_support
