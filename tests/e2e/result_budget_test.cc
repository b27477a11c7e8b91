// Runs the built program on one response with a great many tool calls: the results of a
// batch share a quarter of the input budget, and a result too small for a cut to save
// anything is kept as it is, with no artifact made for it.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "tests/support/compaction_runs.h"
#include "tests/support/files.h"
#include "tests/support/run_program.h"
#include "tests/support/scripted_server.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Reply;

class ResultBudgetTest : public test_support::CompactionSessionTest {};

// 20,000 distinct calls that each list one file of a 150-byte name: each result's share
// of the batch's quarter of the budget is smaller than its own size, but a cut with its
// note would be no shorter than the result. Every result goes to the model whole, the run
// ends 0, and no artifact file is made. The decision engine is off: it is not what is
// tried here.
TEST_F(ResultBudgetTest, TwentyThousandTinyResultsAreKeptWhole) {
  constexpr int kCalls = 20000;
  constexpr size_t kStem = 150;
  const std::string name = std::string(kStem, 'n') + ".txt";
  test_support::write_file(project_.path() / name, "x");
  const std::string listed = (project_.path() / name).string();
  ASSERT_LE(listed.size(), 256u);  // too small for a cut to save anything
  // A window the whole batch fits in (each call and its result take about 415 bytes
  // beside the listed path, four bytes a token), whose quarter gives each result fewer
  // bytes than its text (below 20,000 tokens a byte of the path): halfway between, so the
  // test holds whatever the length of the temporary directory's path.
  const size_t fits = kCalls / 4 * (listed.size() + 415);
  const size_t quarter_under = size_t{kCalls} * listed.size();
  ASSERT_LT(fits, quarter_under) << "the temporary directory's path is too short";
  settings(fmt::format(
      "[context]\nmax_context = \"{}\"\ncontext_reserve_tokens = 2000\n"
      "[signal]\npolicy = \"off\"\n",
      (fits + quarter_under) / 2));
  Reply calls = Reply::sse();
  // Calls that differ from each other (the same call repeated is suppressed as a loop),
  // each matching the one file: a run of its stem, a star, the rest of its stem.
  int i = 0;
  for (const std::string_view suffix : {".txt", ".t?t"}) {
    for (size_t a = 0; a <= kStem && i < kCalls; ++a) {
      for (size_t b = 0; a + b <= kStem && i < kCalls; ++b, ++i) {
        const std::string pattern =
            std::string(a, 'n') + "*" + std::string(b, 'n') + std::string(suffix);
        calls.tool_call(i, fmt::format("call_{}", i), "Glob", json{{"pattern", pattern}}.dump());
      }
    }
  }
  ASSERT_EQ(i, kCalls);
  server_.reply(std::move(calls.finish("tool_calls").usage(100, 10).done()));
  server_.reply(Reply::answer("found them"));
  const auto r = vesk({"find the files"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("found them"), std::string::npos) << r.out;

  const json sent = server_.request(1).body_json();
  size_t whole = 0;
  size_t results = 0;
  for (const json& m : sent["messages"]) {
    if (m["role"] != "tool") continue;
    ++results;
    whole += m["content"].get<std::string>() == listed;
  }
  EXPECT_EQ(results, static_cast<size_t>(kCalls));
  EXPECT_EQ(whole, static_cast<size_t>(kCalls));
  size_t artifacts = 0;
  if (fs::exists(session_dir() / "artifacts")) {
    for (const auto& e : fs::directory_iterator(session_dir() / "artifacts")) {
      artifacts += e.path().filename() != "index.jsonl";
    }
  }
  EXPECT_EQ(artifacts, 0u);
}

// A prompt far over a small window that quotes an artifact note at its end (a log of an
// earlier run pasted in) is kept whole as a new artifact like any other: the note it
// quotes names nothing of it, and a cut that kept that note would lose its middle.
TEST_F(ResultBudgetTest, APromptQuotingAnArtifactNoteIsKeptWholeAsItsOwnArtifact) {
  settings(std::string(test_support::kSmallContextSettings));
  std::string prompt;
  for (int i = 0; i < 8000; ++i) prompt += fmt::format("line {:05} of a pasted log\n", i);
  prompt += "[Full output: artifact://prompt-0042]";
  server_.reply(Reply::answer("read it"));
  const auto r = test_support::run_program(argv({}), env(), prompt, project_.path());
  ASSERT_EQ(r.status, 0) << r.err;

  const json body = server_.request(0).body_json();
  std::string sent;
  for (const json& m : body["messages"]) {
    if (m["role"] == "user") sent = m["content"].dump();
  }
  const size_t at = sent.rfind("[Full output: artifact://");
  ASSERT_NE(at, std::string::npos) << sent.substr(0, 300);
  const std::string id = sent.substr(at + 25, sent.find(']', at) - at - 25);
  EXPECT_NE(id, "prompt-0042");
  const fs::path kept = session_dir() / "artifacts" / (id + ".txt");
  ASSERT_TRUE(fs::exists(kept)) << id;
  EXPECT_NE(test_support::read_file(kept).find("line 04000 of a pasted log"), std::string::npos)
      << "the artifact does not hold the prompt's middle";
}

}  // namespace
}  // namespace vesk
