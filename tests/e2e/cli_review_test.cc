// Runs of the built program at the edges of what the front end takes in and gives
// back: session names a shell or the argument parser would read otherwise, and what
// the interactive reader and the output streams make of unusual input.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test_support::run_program;
using test_support::vesk_binary;
using testing::Reply;
using testing::ScriptedServer;

class CliReviewTest : public ::testing::Test {
 protected:
  CliReviewTest() { fs::create_directories(work_); }

  test_support::ProgramResult run(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), vesk_binary());
    return run_program(args,
                       {{"VESK_HOME", home_.path().string()},
                        {"DEEPSEEK_API_KEY", "test-key"},
                        {"DEEPSEEK_BASE_URL", server_.base_url()}},
                       input, work_);
  }

  size_t session_count() const {
    size_t n = 0;
    if (!fs::exists(home_.path() / ".vesk")) return 0;
    for (const auto& e : fs::recursive_directory_iterator(home_.path() / ".vesk")) {
      n += e.path().filename() == "session.json";
    }
    return n;
  }

  test_support::TempDir home_{"vesk-e2e-review"};
  fs::path work_ = home_.path() / "work";
  ScriptedServer server_;
};

// The words a shell makes of the resume hint's text after "Resume with: ".
std::vector<std::string> pasted_hint(const std::string& err) {
  const std::string head = "Resume with: ";
  const size_t from = err.rfind(head);
  if (from == std::string::npos) return {};
  const size_t start = from + head.size();
  const std::string hint = err.substr(start, err.rfind("  or  --continue") - start);
  auto words = run_program({"/bin/sh", "-c", "printf '%s\\n' " + hint});
  std::vector<std::string> out;
  std::istringstream lines(words.out);
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  return out;
}

TEST_F(CliReviewTest, TheResumeHintOfANameStartingWithADashResumesIt) {
  server_.set_fallback([](const testing::RecordedRequest&) { return Reply::answer("ok"); });
  for (const std::string name : {"-rf", "--print"}) {
    SCOPED_TRACE(name);
    auto first = run({"--session=" + name, "first"});
    ASSERT_EQ(first.status, 0) << first.err;
    std::vector<std::string> args = pasted_hint(first.err);
    ASSERT_FALSE(args.empty()) << first.err;
    args.push_back("second");
    const size_t before = session_count();
    auto again = run(args);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(session_count(), before);
  }
}

}  // namespace
}  // namespace vesk
