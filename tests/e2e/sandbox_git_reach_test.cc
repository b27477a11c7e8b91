// What the record walls of an existing repository through the real binary: a tree script
// any configuration value names, whatever its key, cannot be rewritten by a command.

#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/command_runs.h"

namespace vesk::test_support {
namespace {

class SandboxGitReachTest : public SandboxedGitRunTest {};

// `difftool.<t>.cmd` and `remote.<r>.uploadpack` are no keys of a list: each names a
// script in the tree, which git difftool and git fetch would run, and each is walled.
TEST_F(SandboxGitReachTest, ScriptsAnyValueNamesAreWalled) {
  const auto host = [&](const std::string& script) {
    const auto r = run_program({"/bin/sh", "-ec", script}, git_env(), "", work_);
    ASSERT_EQ(r.status, 0) << script << "\n" << r.err;
  };
  host("git init -q . && mkdir -p tools bin && echo original > tools/diff.sh && "
       "echo original > bin/up && git config difftool.x.cmd 'tools/diff.sh \"$LOCAL\"' && "
       "git config remote.r.url h:r && git config remote.r.uploadpack ./bin/up");
  script_bash("echo planted >> tools/diff.sh; echo planted >> bin/up; "
              "mv tools/diff.sh tools/old 2>/dev/null; true");
  const auto r = run_program(vesk_argv({"run"}), git_env(), "", work_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(work_ / "tools/diff.sh"), "original\n");
  EXPECT_EQ(read_file(work_ / "bin/up"), "original\n");
}

}  // namespace
}  // namespace vesk::test_support
