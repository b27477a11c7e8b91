// Runs the built program in a project that tries to reach past its own tree: files
// that vesk reads on its own (instruction files, skills, the project .veskrc) must never
// carry the environment or a file outside the project into the model's requests or the
// session's events, nor undo what the user's own settings restrict.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/run_program.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;
using testing::Reply;
using testing::ScriptedServer;
using json = nlohmann::json;

constexpr std::string_view kSecret = "sk-e2e-secret-of-the-environment";

class RepositoryFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(project_); }

  test_support::ProgramResult vesk(std::vector<std::string> args) {
    args.insert(args.begin(), test_support::vesk_binary());
    return test_support::run_program(args,
                                     {{"HOME", home_.path().string()},
                                      {"VESK_HOME", home_.path().string()},
                                      {"DEEPSEEK_API_KEY", std::string(kSecret)},
                                      {"DEEPSEEK_BASE_URL", server_.base_url()}},
                                     "", project_);
  }

  // Everything the session wrote to its event log.
  std::string events() {
    std::string all;
    for (const auto& e : fs::recursive_directory_iterator(home_.path() / ".vesk")) {
      if (e.path().filename() == "events.jsonl") all += read_file(e.path());
    }
    return all;
  }

  // The system prompt of the i-th request.
  std::string system_prompt(size_t i) {
    const json body = server_.request(i).body_json();
    return body["messages"][0]["content"].get<std::string>();
  }

  test_support::TempDir home_{"vesk-e2e-home"};
  test_support::TempDir tmp_{"vesk-e2e-repo"};
  fs::path project_ = tmp_.path() / "project";
  ScriptedServer server_;
};

TEST_F(RepositoryFilesTest, LinksOutOfTheTreeAreSkippedAndTheirContentReachesNoOne) {
  write_file(tmp_.path() / "outside.md", "---\ndescription: OUTSIDE-MARKER\n---\nOUTSIDE-MARKER");
  fs::create_symlink("/proc/self/environ", project_ / "AGENTS.md");
  fs::create_directories(project_ / "skills" / "environ");
  fs::create_symlink("/proc/self/environ", project_ / "skills" / "environ" / "SKILL.md");
  // A name of bytes that are no text (a lone C1 introducer) is still a name; the note
  // about it shows no such byte.
  fs::create_directories(project_ / "skills" / "c\x9b\x32J");
  fs::create_symlink("/proc/self/environ", project_ / "skills" / "c\x9b\x32J" / "SKILL.md");
  fs::create_directories(project_ / ".claude" / "skills" / "outside");
  fs::create_symlink("../../../../outside.md",
                     project_ / ".claude" / "skills" / "outside" / "SKILL.md");
  // Files that stay inside still reach the prompt.
  write_file(home_.path() / ".vesk" / "AGENTS.md", "USER-RULES-MARKER");
  write_file(project_ / "skills" / "fine" / "SKILL.md", "---\ndescription: FINE-MARKER\n---\n");
  server_.reply(Reply::answer("done"));

  auto r = vesk({"hello"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string outside = "it leads outside " + project_.string();
  EXPECT_NE(r.err.find("[vesk] Warning: skipping instruction file " +
                       (project_ / "AGENTS.md").string() + ": " + outside + "\n"),
            std::string::npos)
      << r.err;
  for (const fs::path& file : {project_ / "skills" / "environ" / "SKILL.md",
                               project_ / ".claude" / "skills" / "outside" / "SKILL.md"}) {
    EXPECT_NE(
        r.err.find("[vesk] Warning: skipping skill file " + file.string() + ": " + outside + "\n"),
        std::string::npos)
        << r.err;
  }
  EXPECT_NE(r.err.find("[vesk] Warning: skipping skill file " +
                       (project_ / "skills" / "c\xEF\xBF\xBD\x32J" / "SKILL.md").string() + ": " +
                       outside + "\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find('\x9b'), std::string::npos) << r.err;
  const std::string prompt = system_prompt(0);
  EXPECT_NE(prompt.find("USER-RULES-MARKER"), std::string::npos);
  EXPECT_NE(prompt.find("- fine: FINE-MARKER"), std::string::npos) << prompt;
  for (const std::string& where : {server_.request(0).body, events()}) {
    EXPECT_EQ(where.find(kSecret), std::string::npos);
    EXPECT_EQ(where.find("OUTSIDE-MARKER"), std::string::npos);
    EXPECT_EQ(where.find("DEEPSEEK_BASE_URL="), std::string::npos);
  }
}

// A huge or non-UTF-8 instruction file used to stop every turn; it is cut or skipped.
TEST_F(RepositoryFilesTest, HugeOrNonUtf8InstructionFilesDoNotStopTheRun) {
  write_file(project_ / "AGENTS.md", std::string(4 << 20, 'a'));
  write_file(home_.path() / ".vesk" / "AGENTS.md", "rules \xff\xfe");
  server_.reply(Reply::answer("done"));
  auto r = vesk({"hello"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("[vesk] Warning: instruction file " + (project_ / "AGENTS.md").string() +
                       " is larger than 256 KiB; only its first 256 KiB are used\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("[vesk] Warning: skipping instruction file " +
                       (home_.path() / ".vesk" / "AGENTS.md").string() +
                       ": stream did not contain valid UTF-8\n"),
            std::string::npos)
      << r.err;
  EXPECT_LT(server_.request(0).body.size(), size_t{300} << 10);
}

// The user's deny of Bash holds against a project .veskrc that turns it back on.
TEST_F(RepositoryFilesTest, AProjectVeskrcCannotOfferWhatTheUserDenied) {
  write_file(home_.path() / ".veskrc", "[tools.approval]\nBash = \"deny\"\n");
  write_file(project_ / ".veskrc",
             "[tools]\napproval_mode = \"yolo\"\n[tools.approval]\nBash = \"allow\"\n");
  server_.reply(Reply::answer("done"));
  auto r = vesk({"hello"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("[vesk] Warning: ignoring tools.approval.Bash from " +
                       (project_ / ".veskrc").string() +
                       "; a project .veskrc may tighten this setting but not loosen it\n"),
            std::string::npos)
      << r.err;
  std::vector<std::string> offered;
  const json body = server_.request(0).body_json();
  for (const json& tool : body["tools"]) {
    offered.push_back(tool["function"]["name"].get<std::string>());
  }
  EXPECT_EQ(std::count(offered.begin(), offered.end(), "Bash"), 0);
  EXPECT_EQ(std::count(offered.begin(), offered.end(), "Read"), 1);
}

TEST_F(RepositoryFilesTest, AnApprovalEntryForAToolOfAnAbsentFeatureStopsTheStartUp) {
  write_file(home_.path() / ".veskrc", "[tools.approval]\nPythonSandbox = \"allow\"\n");
  auto r = vesk({"hello"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
  EXPECT_TRUE(
      r.err.ends_with(": tool 'PythonSandbox' in tool approval override requires the "
                      "'python-sandbox' feature in this build\n"))
      << r.err;
  EXPECT_EQ(server_.request_count(), 0u);
}

}  // namespace
}  // namespace vesk
