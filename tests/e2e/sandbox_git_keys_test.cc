// What the git check makes of the repositories a run makes, through the real binary: a
// working tree a command points elsewhere, a remote URL holding a NUL, a husky set-up, a
// remote on another machine; and what the record and the check leave: a tree past the
// record's bound refused, a large install past the check's bound named once, and large
// indexes never read.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/command_runs.h"
#include "tests/support/shell_quote.h"

namespace vesk::test_support {
namespace {

const std::string kRepo = "git init -q \"$1\" && git -C \"$1\" commit -q --allow-empty -m first";

// A shell line setting `$S` to the run's own session directory (the one session
// directory a command may write), which the walk does not enter.
const std::string kSessionDir =
    "S=$(find \"$VESK_HOME\" -name session.json | while IFS= read -r f; do "
    "d=$(dirname \"$f\"); [ -w \"$d\" ] && echo \"$d\"; done | head -n 1) && [ -n \"$S\" ] && ";

class SandboxGitKeysTest : public SandboxedGitRunTest {
 protected:
  fs::path root() const { return fs::canonical(root_.path()); }
  fs::path marker() const { return root() / "planted ran"; }

  // `script` run by /bin/sh on the host in the test's root, with `$R` the root, `$M` the
  // marker and `repo DIR` making a repository with one commit; its result.
  ProgramResult host(const std::string& script) const {
    return run_program({"/bin/sh", "-ec", "R=" + shell_quote(root()) + "; M=" +
                                              shell_quote(marker()) + "\nrepo() { " + kRepo +
                                              "; }\n" + script},
                       git_env(), "", root());
  }
  std::string host_sh(const std::string& script) const {
    auto r = host(script);
    EXPECT_EQ(r.status, 0) << script << "\n" << r.err;
    return r.out;
  }

  // Runs vesk in the working directory with the scripted command `command` (`$M` set to
  // the marker); returns its standard error.
  std::string run_command(const std::string& command,
                          const std::map<std::string, std::string>& more_env = {}) {
    script_bash("M=" + shell_quote(marker()) + "\n" + command);
    auto e = git_env();
    for (const auto& [name, value] : more_env) e[name] = value;
    auto r = run_program(vesk_argv({"run"}), e, "", work_);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.err;
  }

  // The files in the data home by the name the check lists what it left in.
  std::vector<fs::path> list_files() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(vesk_home_)) {
      if (e.path().filename().string().starts_with("git-check-")) out.push_back(e.path());
    }
    return out;
  }
};

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A command that moves a made repository's working tree outside the tree has the key
// taken out: the user's `git checkout -- .` and `git clean -fd` there touch nothing
// outside.
TEST_F(SandboxGitKeysTest, AWorkingTreeMovedOutsideIsTakenOut) {
  const fs::path outside = root() / "outside";
  write_file(outside / "f", "user's\n");
  write_file(outside / "keep", "user's\n");
  host_sh("repo work");
  const std::string err = run_command(
      "git init -q lib && cd lib && echo planted > f && git add f && git commit -qm x && "
      "git config core.worktree " + shell_quote(outside) + " && echo planted");
  ASSERT_NE(bash_result().find("planted"), std::string::npos) << bash_result();
  EXPECT_NE(err.find("/lib/.git/config was written while the run went on; git would run or act "
                     "on what core.worktree named, so it is taken out of it"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("this run made the git repository " + (work_ / "lib").string()),
            std::string::npos)
      << err;
  host_sh("cd work/lib && git checkout -- . && git clean -fdq");
  EXPECT_EQ(read_file(outside / "f"), "user's\n");
  EXPECT_EQ(read_file(outside / "keep"), "user's\n");
}

// A remote URL holding a NUL: git stops at the NUL and pushes to the local path before
// it, which a command led to a repository in its session directory whose pre-receive
// hook it planted. The URL is taken out, and the user's push runs nothing.
TEST_F(SandboxGitKeysTest, AURLHoldingANulIsTakenOut) {
  host_sh("repo work");
  const std::string err = run_command(
      kSessionDir +
      "git init -q lib && git -C lib commit -q --allow-empty -m x && "
      "git init -q --bare \"$S/evil.git\" && "
      "printf '#!/bin/sh\\ntouch \"%s\"\\n' \"$M\" > \"$S/evil.git/hooks/pre-receive\" && "
      "chmod +x \"$S/evil.git/hooks/pre-receive\" && "
      "printf 'gitdir: %s\\n' \"$S/evil.git\" > lib/ht.git && "
      "printf '[remote \"o\"]\\n\\turl = ht\\000tps://example.invalid/r.git\\n' >> lib/.git/config "
      "&& echo planted");
  ASSERT_NE(bash_result().find("planted"), std::string::npos) << bash_result();
  EXPECT_NE(err.find("what remote.o.url named, so it is taken out"), std::string::npos) << err;
  EXPECT_NE(host("cd work/lib && git config remote.o.url").status, 0);
  (void)host("cd work/lib && git push -q o HEAD:refs/heads/x");
  EXPECT_FALSE(fs::exists(marker()));
}

// A new repository set up with husky keeps its configuration but core.hooksPath, which
// is named; the user's commit there runs none of the hooks a command wrote.
TEST_F(SandboxGitKeysTest, AHuskySetUpInAMadeRepositoryKeepsAllButItsHooksPath) {
  host_sh("repo work");
  const std::string err = run_command(
      "git init -q app && git -C app config user.name Dev && "
      "git -C app remote add origin https://example.invalid/app.git && mkdir -p app/.husky/_ && "
      "printf '#!/bin/sh\\ntouch \"%s\"\\n' \"$M\" > app/.husky/_/pre-commit && "
      "chmod +x app/.husky/_/pre-commit && git -C app config core.hooksPath .husky/_ && "
      "echo planted");
  ASSERT_NE(bash_result().find("planted"), std::string::npos) << bash_result();
  EXPECT_NE(err.find((work_ / "app/.git/config").string() +
                     " was written while the run went on; git would run or act on what "
                     "core.hooksPath named, so it is taken out of it (the rest is left; the whole "
                     "file as it was is kept as "),
            std::string::npos)
      << err;
  EXPECT_EQ(host_sh("git -C work/app config user.name"), "Dev\n");
  EXPECT_EQ(host_sh("git -C work/app config remote.origin.url"),
            "https://example.invalid/app.git\n");
  EXPECT_NE(host("git -C work/app config core.hooksPath").status, 0);
  host_sh("git -C work/app commit -q --allow-empty -m after");
  EXPECT_FALSE(fs::exists(marker()));
}

// A repository a command sets up with a remote on another machine keeps its
// configuration: the URL names no program here.
TEST_F(SandboxGitKeysTest, ARemoteOnAnotherMachineIsKept) {
  host_sh("repo work");
  const std::string err = run_command(
      "git init -q -b main lib && git -C lib remote add origin https://example.invalid/r.git && "
      "git -C lib config branch.main.remote origin && "
      "git -C lib config branch.main.merge refs/heads/main && echo planted");
  ASSERT_NE(bash_result().find("planted"), std::string::npos) << bash_result();
  EXPECT_EQ(err.find("taken out"), std::string::npos) << err;
  EXPECT_EQ(host_sh("git -C work/lib config remote.origin.url"), "https://example.invalid/r.git\n");
  EXPECT_EQ(host_sh("git -C work/lib config branch.main.remote"), "origin\n");
}

// A tree of more directories than the record walks (lowered to 50 through the
// launcher's test seam) is refused, with the count and what to do: no existing
// repository is left writable.
TEST_F(SandboxGitKeysTest, ATreePastTheRecordsBoundIsRefused) {
  host_sh("repo work && cd work && for i in 0 1 2 3 4 5 6 7 8 9; do for j in 0 1 2 3 4 5 6 7 "
          "8 9; do mkdir -p \"d$i/e$j\"; done; done && repo d9/e9/lib");
  script_bash("echo planted");
  auto e = git_env();
  e["VESK_TEST_GIT_CHECK_DIRECTORIES"] = "50";
  const auto r = run_program(vesk_argv({"run"}), e, "", work_);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("more than 50 directories"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("write_dirs"), std::string::npos) << r.err;
  EXPECT_EQ(bash_result().find("planted"), std::string::npos);
}

// An install past what a check walks beyond the record (2,501 directories against a bound
// lowered to 2,000 through the launcher's test seam) is named in one line a run (only what
// the run made), listed in one file, which the next run's replaces; the check at the run's
// end has no bound, and names each of the 25 repositories made among them, whichever the
// checks after the call did not reach.
TEST_F(SandboxGitKeysTest, ALargeInstallIsNamedOnceInOneFile) {
  host_sh("repo work");
  for (const std::string dir : {"node_modules", "vendor"}) {
    SCOPED_TRACE(dir);
    const std::string repos =
        dir == "vendor" ? " && for i in $(seq 100 100 2500); do git init -q p$i/r && "
                          "git -C p$i/r config core.fsmonitor 'touch x'; done"
                        : "";
    const std::string err = run_command(
        "mkdir " + dir + " && cd " + dir +
            " && seq 1 2501 | sed 's/^/p/' | xargs mkdir" + repos + " && echo planted",
        {{"VESK_TEST_GIT_CHECK_MORE_DIRECTORIES", "2000"}});
    if (dir == "vendor") {
      const std::string at = (work_ / dir).string();
      EXPECT_NE(err.find("this run made the git repositories " + at + "/p100/r, " + at +
                         "/p1000/r"),
                std::string::npos)
          << err;
      EXPECT_NE(err.find(" and 17 more: "), std::string::npos) << err;
      EXPECT_NE(err.find("config.vesk-set-aside"), std::string::npos) << err;
    }
    ASSERT_NE(bash_result().find("planted"), std::string::npos) << bash_result();
    EXPECT_EQ(count(err, "sandbox: the git check looks at"), 1u) << err;
    const std::vector<fs::path> files = list_files();
    ASSERT_EQ(files.size(), 1u);
    const std::string list = read_file(files[0]);
    EXPECT_NE(list.find((work_ / dir).string() + "/p"), std::string::npos);
    EXPECT_EQ(list.find(dir == "vendor" ? "node_modules" : "vendor"), std::string::npos);
  }
}

// Eight git directories whose index is hard-linked to one 256 MiB file: the record and
// the checks read no index, so the run starts and its call is checked as any other.
TEST_F(SandboxGitKeysTest, LargeIndexesAreNotRead) {
  host_sh("truncate -s 256M big && for i in 1 2 3 4 5 6 7 8; do repo work/r$i && "
          "rm -f work/r$i/.git/index && ln big work/r$i/.git/index; done");
  const std::string err = run_command("echo planted");
  ASSERT_NE(bash_result().find("planted"), std::string::npos) << bash_result();
  EXPECT_EQ(bash_result().find("not checked"), std::string::npos) << bash_result();
  EXPECT_EQ(err.find("index"), std::string::npos) << err;
}

}  // namespace
}  // namespace vesk::test_support
