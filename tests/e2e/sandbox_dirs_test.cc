// Which directories a sandboxed run may write when they are named in other words than
// the ones bound: write directories written with "." or "..", and a working directory
// reached through links, the user's own or one a command or a cloned repository made.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/command_runs.h"
#include "tests/support/shell_quote.h"

namespace vesk::test_support {
namespace {

class SandboxDirsTest : public SandboxedRunTest {
 protected:
  void make_repository(const fs::path& dir) const {
    fs::create_directories(dir);
    ASSERT_EQ(run_program({"/usr/bin/git", "-C", dir.string(), "init", "-q"}, env()).status, 0);
  }

  // A command that tries the user's start-up file and then the working directory.
  void script_probe(const fs::path& cwd) {
    script_bash("echo x 2>/dev/null >> \"$HOME/.bashrc\" && echo home-written || echo home-ro\n"
                "touch " + shell_quote(cwd / "made") + " && echo project-rw\n");
  }

  static constexpr std::string_view kBashrc = "# the user's own\n";
};

// The home directory goes read-only again over a write directory that holds it, also
// when that directory is named through "." or "..".
TEST_F(SandboxDirsTest, AWriteDirectoryHoldingTheHomeKeepsItReadOnlyHoweverItIsWritten) {
  const fs::path project = home_ / "project";
  fs::create_directories(project);
  write_file(home_ / ".bashrc", kBashrc);
  const std::string home = home_.string();
  const std::vector<std::string> cases = {"\".\", \"..\"", "\"" + home + "/.\"",
                                          "\".\", \"" + home + "/project/..\"",
                                          "\".\", \"../\""};
  for (const std::string& dirs : cases) {
    SCOPED_TRACE(dirs);
    write_file(vesk_home_ / ".veskrc",
               std::string(kUserSettings) + "write_dirs = [" + dirs + "]\n");
    script_probe(project);
    auto r = run_program(vesk_argv({"write the start-up file"}), env(), "", project);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(latest_bash_result().find("home-ro\nproject-rw\n"), std::string::npos)
        << latest_bash_result();
    EXPECT_EQ(read_file(home_ / ".bashrc"), kBashrc);
    fs::remove(project / "made");
  }
}

// `cd pkg && vesk`, where a command of an earlier run (or the cloned repository itself)
// made "pkg" a link to the user's configuration: the start-up ends, as for a write
// directory that leads through a link.
TEST_F(SandboxDirsTest, AWorkingDirectoryReachedThroughALinkInTheRepositoryEndsTheStartUp) {
  if (!fs::exists("/usr/bin/git")) GTEST_SKIP() << "git is not installed";
  make_repository(work_);
  const fs::path config = home_ / ".config";
  fs::create_directories(config);
  fs::create_directory_symlink(config, work_ / "pkg");
  script_bash("echo x > planted");
  auto env = this->env();
  env["PWD"] = (work_ / "pkg").string();
  auto r = run_program(vesk_argv({"task"}), env, "", work_ / "pkg");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "[vesk] Fatal: sandbox unavailable (the sandbox directory " +
                       (work_ / "pkg").string() + " leads through a link to " + config.string() +
                       "), exiting\n");
  EXPECT_FALSE(fs::exists(config / "planted"));
  EXPECT_EQ(server_.request_count(), 0u);
}

// Links the user made above the project are theirs: a home directory reached through a
// link, a repository that is itself a link, also one in a home directory that is a
// repository itself (dotfiles); the run starts and keeps the home directory read-only,
// also where the link leads.
TEST_F(SandboxDirsTest, AHomeOrAProjectUnderTheUsersOwnLinkStarts) {
  if (!fs::exists("/usr/bin/git")) GTEST_SKIP() << "git is not installed";
  write_file(home_ / ".bashrc", kBashrc);
  const fs::path linked_home = root_.path() / "linked-home";
  fs::create_directory_symlink(home_, linked_home);
  make_repository(home_ / "project");
  make_repository(work_);
  const fs::path linked_work = root_.path() / "linked-work";
  fs::create_directory_symlink(work_, linked_work);
  make_repository(home_);
  fs::create_directory_symlink(work_, home_ / "work-link");
  struct Case {
    fs::path home;
    fs::path logical;   // the working directory as the user reached it
    fs::path physical;  // and where it is
  };
  const Case cases[] = {
      {linked_home, linked_home / "project", home_ / "project"},
      {home_, linked_work, work_},
      {home_, home_ / "work-link", work_},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.logical);
    script_probe(k.physical);
    auto env = this->env();
    env["HOME"] = k.home.string();
    env["PWD"] = k.logical.string();
    auto r = run_program(vesk_argv({"write the start-up file"}), env, "", k.logical);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(latest_bash_result().find("home-ro\nproject-rw\n"), std::string::npos)
        << latest_bash_result();
    EXPECT_EQ(read_file(home_ / ".bashrc"), kBashrc);
    EXPECT_TRUE(fs::exists(k.physical / "made"));
  }
}

}  // namespace
}  // namespace vesk::test_support
