// Drives the built program through its argument loop: help, version and the
// refusals that end a run before any file is read.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/files.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace vesk {
namespace {

using test_support::read_file;
using test_support::run_program;
using test_support::vesk_binary;

test_support::ProgramResult vesk(std::vector<std::string> args) {
  args.insert(args.begin(), vesk_binary());
  // An empty home: nothing of the developer's own settings may leak in.
  return run_program(args, {{"VESK_HOME", "/nonexistent-vesk-home"}});
}

TEST(CliTest, HelpMatchesGoldenText) {
  auto r = vesk({"--help"});
  EXPECT_EQ(r.status, 0);
  const auto golden = std::filesystem::path(VESK_SOURCE_DIR) / "tests/e2e/testdata/help.txt";
  EXPECT_EQ(r.out, read_file(golden.string()));
  EXPECT_EQ(r.err, "");
}

TEST(CliTest, HelpNamesTheProgramFromItsInvocationPath) {
  test_support::TempDir dir("vesk-e2e");
  const auto link = dir.path() / "agent";
  std::filesystem::create_symlink(vesk_binary(), link);
  auto r = run_program({link.string(), "-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\nUsage: agent [options] [prompt]\n"), std::string::npos) << r.out;
}

TEST(CliTest, VersionLine) {
  for (const char* flag : {"-V", "--version"}) {
    auto r = vesk({flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "vesk 0.6.3 (8b2f3c7)\n");
  }
}

TEST(CliTest, FirstStoppingArgumentWins) {
  auto help_first = vesk({"-h", "--bogus"});
  EXPECT_EQ(help_first.status, 0);
  EXPECT_TRUE(help_first.out.starts_with("vesk 0.6.3 (8b2f3c7)\n\nUsage:"));

  auto error_first = vesk({"--bogus", "-h"});
  EXPECT_EQ(error_first.status, 1);
  EXPECT_EQ(error_first.out, "");
  EXPECT_EQ(error_first.err, "Error: unknown option: --bogus\n");
}

TEST(CliTest, RefusalsEndTheRunWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--model"}, "missing value for --model"},
      {{"--model", "--print"}, "missing value for --model"},
      {{"-m", "   "}, "model must not be empty"},
      {{"--session=  "}, "missing value for --session"},
      {{"--session", " "}, "session name must not be empty"},
      {{"a", "b"}, "unexpected extra argument: b (prompt already set to \"a\")"},
      {{"", "b"}, "unexpected extra argument: b (prompt already set to \"\")"},
      {{"--model=flash"}, "unknown option: --model=flash"},
      {{"-vi"}, "unknown option: -vi"},
      {{"-"}, "unknown option: -"},
      {{"--"}, "unknown option: --"},
      {{"--enabled-tools", "Read,,Bash"},
       "--enabled-tools requires comma-separated tool names or 'none'"},
      {{"--edit-mode", "diff"}, "invalid edit_mode diff; expected 'hashline' or 'replace'"},
      {{"--edit-fuzzy-match", "maybe"}, "--edit-fuzzy-match requires true or false"},
      {{"--edit-enforce-seen-lines", "2"}, "--edit-enforce-seen-lines requires true or false"},
      {{"--edit-fuzzy-threshold", " 0.5"}, "--edit-fuzzy-threshold requires a number in 0.0..=1.0"},
      {{"--skill", ""}, "skill name must not be empty"},
      {{"--router="}, "missing value for --router"},
      {{"--prefab= "}, "missing value for --prefab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    auto r = vesk(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: " + c.error + "\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(CliTest, BadConfigTextFailsBeforeLaterArguments) {
  auto r = vesk({"--config", "[generation", "--bogus"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
  EXPECT_EQ(r.err.find("--bogus"), std::string::npos);
}

TEST(CliTest, ValuesMayBeADashButNotAFlag) {
  // "-" is taken as the model, so the loop goes on to --help.
  auto r = vesk({"--model", "-", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("vesk 0.6.3 (8b2f3c7)\n\nUsage:"));
}

TEST(CliTest, ARunWithoutKeyOrEndpointEndsBeforeAnySession) {
  auto r = run_program({vesk_binary(), "do it"}, {{"VESK_HOME", "/nonexistent-vesk-home"},
                                                  {"DEEPSEEK_API_KEY", ""},
                                                  {"DEEPSEEK_BASE_URL", ""}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: no API key. Set DEEPSEEK_API_KEY or use --api-key\n");
  EXPECT_EQ(r.out, "");
}

// Runs vesk with standard output on `out_fd` (stderr discarded) and returns its wait
// status.
int run_with_stdout(int out_fd, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {vesk_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, raw[0], &fa, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  EXPECT_EQ(rc, 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(CliTest, UnwritableOutputFailsHelpAndVersionWithoutASignal) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  for (const char* flag : {"--help", "--version"}) {
    const int status = run_with_stdout(full, {flag});
    ASSERT_TRUE(WIFEXITED(status)) << flag;
    EXPECT_EQ(WEXITSTATUS(status), 1) << flag;
  }
  ::close(full);

  // A reader that went away: the write fails with EPIPE instead of killing the process.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  const int status = run_with_stdout(fds[1], {"--help"});
  ::close(fds[1]);
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
}  // namespace vesk
