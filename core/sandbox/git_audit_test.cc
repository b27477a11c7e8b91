#include "core/sandbox/git_audit.h"
#include "core/sandbox/git_modules.h"
#include "core/sandbox/held_names.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/run_program.h"
#include "tests/support/scoped_env.h"
#include "tests/support/shell_quote.h"
#include "tests/support/temp_dir.h"

namespace vesk::sandbox {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// Every inert key is one, with a value free of control characters; the keys that name a
// program, a file, a directory or a repository are none.
TEST(GitAuditKeys, OnlyKeysThatNameNoProgramAreInert) {
  struct Case {
    tools::GitConfigEntry entry;
    bool inert;
  };
  const Case cases[] = {
      {{"core", "", "repositoryformatversion", "0"}, true},
      {{"core", "", "filemode", "true"}, true},
      {{"core", "", "bare", "false"}, true},
      {{"core", "", "logallrefupdates", "true"}, true},
      {{"core", "", "ignorecase", "true"}, true},
      {{"core", "", "precomposeunicode", "true"}, true},
      {{"core", "", "symlinks", "true"}, true},
      {{"core", "", "autocrlf", "input"}, true},
      {{"core", "", "eol", "lf"}, true},
      {{"core", "", "safecrlf", "warn"}, true},
      {{"core", "", "sparsecheckout", "true"}, true},
      {{"core", "", "sparsecheckoutcone", "true"}, true},
      {{"extensions", "", "objectformat", "sha256"}, true},
      {{"extensions", "", "worktreeconfig", "true"}, true},
      {{"extensions", "", "refstorage", "files"}, true},
      {{"remote", "origin", "fetch", "+refs/heads/*:refs/remotes/origin/*"}, true},
      {{"branch", "main", "merge", "refs/heads/main"}, true},
      {{"branch", "main", "rebase", "true"}, true},
      {{"submodule", "s", "active", "true"}, true},
      {{"submodule", "s", "branch", "main"}, true},
      {{"user", "", "name", "A U Thor"}, true},
      {{"user", "", "email", "a@example.com"}, true},
      {{"init", "", "defaultbranch", "main"}, true},
      {{"lfs", "", "repositoryformatversion", "0"}, true},
      {{"core", "", "bare", std::nullopt}, true},
      // A control character makes no key inert.
      {{"user", "", "name", "a\tb"}, false},
      {{"user", "", "name", "a\x1b[2Jb"}, false},
      {{"user", "", "name", "a\x7f"}, false},
      {{"branch", "", "merge", "x"}, false},  // the key needs its subsection
      {{"core", "x", "bare", "true"}, false},
      {{"remote", "origin", "url", "https://h/r"}, false},
      {{"remote", "origin", "pushurl", "https://h/r"}, false},
      {{"remote", "origin", "uploadpack", "x"}, false},
      {{"submodule", "s", "url", "https://h/r"}, false},
      {{"url", "https://h/", "insteadof", "x:"}, false},
      {{"url", "https://h/", "pushinsteadof", "x:"}, false},
      {{"submodule", "s", "update", "!x"}, false},
      {{"core", "", "worktree", "/home/u"}, false},
      {{"core", "", "hookspath", ".husky"}, false},
      {{"core", "", "fsmonitor", "x"}, false},
      {{"core", "", "sshcommand", "x"}, false},
      {{"core", "", "editor", "x"}, false},
      {{"include", "", "path", "x"}, false},
      {{"includeif", "gitdir:/", "path", "x"}, false},
      {{"filter", "lfs", "process", "x"}, false},
      {{"alias", "", "st", "status"}, false},
      {{"credential", "", "helper", "store"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_inert_git_key(c.entry), c.inert)
        << c.entry.section << "." << c.entry.subsection << "." << c.entry.key;
  }
}

class GitAuditTest : public ::testing::Test {
 protected:
  GitAuditTest() { fs::create_directories(work_); }

  // A git directory as git init leaves it, with `config`.
  void make_git_dir(const fs::path& dir, const std::string& config) const {
    fs::create_directories(dir / "objects");
    fs::create_directories(dir / "refs/heads");
    fs::create_directories(dir / "hooks");
    write_file(dir / "HEAD", "ref: refs/heads/main\n");
    write_file(dir / "config", config);
    write_file(dir / "hooks/pre-commit.sample", "#!/bin/sh\n");
  }

  std::vector<SandboxMount> mounts() const { return {{work_.string(), true}}; }

  // Records `m` (by default the working directory), with no global configuration, each
  // writable directory held open as the launcher holds it.
  // Why record() refuses the start with the default mounts; "" when it does not.
  std::string refusal() const {
    try {
      (void)record();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  GitAudit record(std::vector<SandboxMount> m = {}, std::vector<std::string> store = {},
                  GitAuditLimits limits = {}, GitUserFiles user = {}) const {
    if (m.empty()) m = mounts();
    HeldDirs held;
    for (const SandboxMount& mount : m) {
      if (!mount.writable || held.contains(mount.path)) continue;
      const int fd = ::open(mount.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0) held[mount.path].push_back(fd);
    }
    GitAudit audit = GitAudit::record(m, store, held, limits, user);
    for (const auto& [path, fds] : held) {
      for (int fd : fds) ::close(fd);
    }
    return audit;
  }

  // A repository made as a command makes one: git's own init in `dir`, then `config`
  // appended to its configuration.
  void made_repository(const fs::path& dir, const std::string& config) const {
    make_git_dir(dir / ".git", "[core]\n\trepositoryformatversion = 0\n\tbare = false\n" + config);
  }

  std::string joined(const std::vector<std::string>& lines) const {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }

  test_support::TempDir root_{"vesk-git-audit"};
  fs::path work_ = fs::canonical(root_.path()) / "work";
};

// Every git directory that exists is found, each once and a parent first, and what git
// starts from them outside them.
TEST_F(GitAuditTest, EveryExistingGitDirectoryIsFound) {
  make_git_dir(work_ / ".git", "[core]\n\thooksPath = .husky\n[include]\n\tpath = ../shared.cfg\n");
  write_file(work_ / "shared.cfg", "[user]\n\tname = n\n");
  fs::create_directories(work_ / ".husky");
  fs::create_symlink("../scripts/pre-push", work_ / ".husky/pre-push");
  make_git_dir(work_ / ".git/modules/sub", "");
  make_git_dir(work_ / ".git/modules/a/b", "");  // a name with a slash
  make_git_dir(work_ / ".git/worktrees/wt", "");
  write_file(work_ / ".git/worktrees/wt/commondir", "../..\n");
  write_file(work_ / ".git/worktrees/wt/gitdir", (root_.path() / "wt/.git").string() + "\n");
  make_git_dir(work_ / "deep/a/b/c/d/e/clone/.git", "");
  make_git_dir(work_ / "bare.git", "");
  // A checkout whose ".git" file leads to a git directory elsewhere in the tree.
  make_git_dir(work_ / "store/elsewhere", "");
  write_file(work_ / "checkout/.git", "gitdir: ../store/elsewhere\n");
  const GitAudit audit = record();
  const ExistingGit& found = audit.existing();
  std::vector<std::string> dirs;
  for (const char* d : {".git", ".git/modules/a/b", ".git/modules/sub", ".git/worktrees/wt",
                        "bare.git", "deep/a/b/c/d/e/clone/.git", "store/elsewhere"}) {
    dirs.push_back((work_ / d).string());
  }
  EXPECT_EQ(found.git_dirs, dirs);
  EXPECT_EQ(found.repositories, 6u);  // the worktree is the top repository's
  // The ".git" files that lead to git directories are held too: repointed, they would
  // lead the user's git elsewhere.
  const std::vector<std::string> started = {(work_ / ".husky").string(),
                                            (work_ / "checkout/.git").string(),
                                            (work_ / "shared.cfg").string()};
  EXPECT_EQ(found.started_paths, started);
  // What an existing repository leads git to, made by a command, is set aside.
  GitAudit later = record();
  write_file(work_ / "scripts/pre-push", "#!/bin/sh\n");
  const std::string lines = joined(later.set_aside_changes());
  EXPECT_NE(lines.find((work_ / "scripts/pre-push").string() + " was written while the run went "
                       "on: an existing repository has git read or run it"),
            std::string::npos)
      << lines;
  EXPECT_TRUE(fs::exists(work_ / "scripts/pre-push.vesk-set-aside"));
  // The hook link's target, once it exists, is bound with the repository.
  fs::rename(work_ / "scripts/pre-push.vesk-set-aside", work_ / "scripts/pre-push");
  const std::vector<std::string> now = record().existing().started_paths;
  EXPECT_NE(std::find(now.begin(), now.end(), (work_ / "scripts/pre-push").string()), now.end());
}

// Each key whose value git runs as a command has the programs it names by a path that
// lie in a writable directory bound with the repository: a word of a shell command as
// the shell splits it (quoted, a path with a space stays one), a command "sh -c" is
// given split again, and the whole value of a key git starts as one program.
TEST_F(GitAuditTest, TheProgramsAConfigurationNamesAreFound) {
  using test_support::shell_quote;
  struct Case {
    std::string section, key;
    bool shell = true;  // git runs the value through the shell
  };
  const std::vector<Case> keys = {
      {"core", "fsmonitor"},        {"core", "sshCommand"},     {"core", "editor"},
      {"core", "pager"},            {"core", "askPass", false}, {"core", "gitProxy", false},
      {"sequence", "editor"},       {"diff", "external"},       {"diff \"x\"", "command"},
      {"diff \"x\"", "textconv"},   {"merge \"x\"", "driver"},  {"filter \"x\"", "clean"},
      {"filter \"x\"", "smudge"},   {"filter \"x\"", "process"}, {"credential", "helper"},
      {"credential \"h\"", "helper"}, {"gpg", "program", false}, {"gpg \"ssh\"", "program", false},
      {"pager", "log"},             {"interactive", "diffFilter"},
      {"uploadpack", "packObjectsHook"}, {"alias", "x"},
  };
  // A value in git's own quotes, its escapes read as git reads them.
  const auto git_quoted = [](const std::string& value) {
    std::string out = "\"";
    for (const char c : value) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  };
  std::string config;
  std::vector<std::string> expected;
  for (size_t i = 0; i < keys.size(); ++i) {
    const fs::path program = work_ / "bin dir" / std::to_string(i);
    write_file(program, "#!/bin/sh\n");
    expected.push_back(program.string());
    std::string value = program.string();
    if (keys[i].shell) {
      const std::string bang =
          keys[i].section.starts_with("alias") || keys[i].section.starts_with("credential") ? "!" : "";
      // Every other one given as a command string to "sh -c".
      value = i % 2 ? bang + "sh " + shell_quote(program) + " --x"
                    : bang + "sh -c " + shell_quote(shell_quote(program) + " --x");
    }
    config += "[" + keys[i].section + "]\n\t" + keys[i].key + " = " + git_quoted(value) + "\n";
  }
  make_git_dir(work_ / ".git", config);
  std::vector<std::string> started = record().existing().started_paths;
  std::sort(started.begin(), started.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(started, expected);
}

// "~NAME/" with the running user's own name, leading back by ".." from the home the
// password database gives to `to` (no test writes in a real home); nothing where the
// database has no entry for the user.
std::optional<std::string> from_own_home(const fs::path& to) {
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir || !*found->pw_dir) {
    return std::nullopt;
  }
  return "~" + std::string(found->pw_name) + "/" + to.lexically_relative(
      fs::weakly_canonical(found->pw_dir)).string();
}

// Whatever its key, a word of an existing configuration's value that names a file or
// directory in a writable directory is walled: from "~/", from "~user/" (the user's home
// in the password database), absolute, or from the working tree; "NAME=path" and
// "--opt=path" words too, and the whole value of a key git takes as a path. A value
// naming the working tree itself, or a word that is no path, walls nothing.
TEST_F(GitAuditTest, EveryValueNamingAPathInTheTreeIsWalled) {
  struct Case {
    std::string config;
    std::string named;  // relative to work_; "" for nothing walled
  };
  const Case cases[] = {
      {"[difftool \"x\"]\n\tcmd = tools/diff.sh \"$LOCAL\" \"$REMOTE\"\n", "tools/diff.sh"},
      {"[mergetool \"x\"]\n\tcmd = sh ./tools/merge.sh\n", "tools/merge.sh"},
      {"[remote \"r\"]\n\turl = h:r\n\tuploadpack = ./bin/up\n", "bin/up"},
      {"[remote \"r\"]\n\treceivepack = bin/recv --x\n", "bin/recv"},
      {"[gpg \"ssh\"]\n\tdefaultKeyCommand = bin/key\n", "bin/key"},
      {"[core]\n\talternateRefsCommand = X=bin/alt git x\n", "bin/alt"},
      {"[unknown \"x\"]\n\tsomething = run --with=conf/x.toml\n", "conf/x.toml"},
      {"[core]\n\texcludesFile = myignore\n", "myignore"},  // a path key: no slash needed
      {"[core]\n\tfsmonitor = ~/bin/fsm\n", "home/bin/fsm"},
      {"[core]\n\tpager = " + (fs::path("WORK") / "bin/abs").string() + "\n", "bin/abs"},
      {"[core]\n\texcludesFile = OWN_HOME/conf/ignore\n", "conf/ignore"},
      {"[core]\n\tfsmonitor = .fsmonitor\n", ".fsmonitor"},  // a dot file from the tree
      {"[alias]\n\tb = !make build\n", ""},  // "build" is no path git is given
      {"[remote \"r\"]\n\turl = .\n", ""},   // the working tree itself
      {"[remote \"r\"]\n\turl = ../work\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    fs::remove_all(work_);
    for (const char* f : {"tools/diff.sh", "tools/merge.sh", "bin/up", "bin/recv", "bin/key",
                          "bin/alt", "conf/x.toml", "myignore", "home/bin/fsm", "bin/abs",
                          ".fsmonitor", "build/x", "conf/ignore"}) {
      write_file(work_ / f, "#!/bin/sh\n");
    }
    std::string config = c.config;
    if (const size_t at = config.find("WORK"); at != std::string::npos) {
      config.replace(at, 4, work_.string());
    }
    if (const size_t at = config.find("OWN_HOME/"); at != std::string::npos) {
      const std::optional<std::string> home = from_own_home(work_);
      if (!home) {
        ADD_FAILURE() << "no password database entry for the running user";
        continue;
      }
      config.replace(at, 8, *home);
    }
    make_git_dir(work_ / ".git", config);
    const GitAudit audit = record({}, {}, {}, {.home = (work_ / "home").string(), .global_configs = {}});
    std::vector<std::string> expected;
    if (!c.named.empty()) expected.push_back((work_ / c.named).string());
    EXPECT_EQ(audit.existing().started_paths, expected);
  }
}

// A relative core.hooksPath is taken from each working tree's own root: the top's, a
// linked worktree's (reading its common directory's configuration), and a submodule's
// (by its core.worktree, or by the ".git" file met in its working tree). One absent at
// the record, and an include absent, are held absent; so is the target of a hook link
// not made yet.
TEST_F(GitAuditTest, HooksPathsAreTakenFromEachWorkingTreeAndAbsentNamesHeld) {
  make_git_dir(work_ / ".git", "[core]\n\thooksPath = .husky\n[include]\n\tpath = ../missing.cfg\n"
                               "[includeIf \"gitdir:/\"]\n\tpath = ~/missing-too.cfg\n");
  fs::create_directories(work_ / ".husky");
  make_git_dir(work_ / ".git/worktrees/wt", "");
  fs::remove(work_ / ".git/worktrees/wt/config");
  write_file(work_ / ".git/worktrees/wt/commondir", "../..\n");
  write_file(work_ / ".git/worktrees/wt/gitdir", (work_ / "wt/.git").string() + "\n");
  write_file(work_ / "wt/.git", "gitdir: ../.git/worktrees/wt\n");
  fs::create_directories(work_ / "wt/.husky");
  // A submodule naming its working tree, and one named only by its ".git" file.
  make_git_dir(work_ / ".git/modules/sub",
               "[core]\n\tworktree = ../../../sub\n\thooksPath = .hooks\n");
  write_file(work_ / "sub/.git", "gitdir: ../.git/modules/sub\n");
  fs::create_directories(work_ / "sub/.hooks");
  make_git_dir(work_ / ".git/modules/other", "[core]\n\thooksPath = .h\n");
  write_file(work_ / "other/.git", "gitdir: ../.git/modules/other\n");
  fs::create_directories(work_ / "other/.h");
  // Not made yet in this submodule: held absent, and its hook link's target.
  make_git_dir(work_ / ".git/modules/late", "[core]\n\tworktree = ../../../late\n\thooksPath = hk\n");
  write_file(work_ / "late/.git", "gitdir: ../.git/modules/late\n");
  fs::create_symlink("../scripts/not-yet", work_ / ".husky/pre-commit");
  const GitAudit audit = record({}, {}, {}, {.home = (work_ / "home").string(), .global_configs = {}});
  std::vector<std::string> started;
  for (const char* p : {".husky", "late/.git", "other/.git", "other/.h", "sub/.git",
                        "sub/.hooks", "wt/.git", "wt/.husky"}) {
    started.push_back((work_ / p).string());
  }
  EXPECT_EQ(audit.existing().started_paths, started);
  std::vector<std::string> absent;
  for (const char* p : {"home/missing-too.cfg", "late/hk", "missing.cfg", "scripts/not-yet"}) {
    absent.push_back((work_ / p).string());
  }
  EXPECT_EQ(audit.existing().absent_paths, absent);
}

// The user's global configuration is walled where it lies in a writable directory with
// no repository there: a link to it and what it leads to, what it names from "~/", an
// include absent held absent, as the XDG one not made.
TEST_F(GitAuditTest, TheGlobalConfigurationIsWalledWithNoRepository) {
  const fs::path home = work_ / "home";
  write_file(work_ / "dots/gitconfig",
             "[core]\n\tfsmonitor = ~/bin/fsm\n[include]\n\tpath = ~/local.cfg\n");
  write_file(home / "bin/fsm", "#!/bin/sh\n");
  fs::create_symlink("../dots/gitconfig", home / ".gitconfig");
  GitUserFiles user{.home = home.string(),
                    .global_configs = {(home / ".config/git/config").string(),
                                       (home / ".gitconfig").string()}};
  const GitAudit audit = record({}, {}, {}, user);
  EXPECT_TRUE(audit.existing().git_dirs.empty());
  EXPECT_EQ(audit.existing().started_paths,
            (std::vector<std::string>{(work_ / "dots/gitconfig").string(),
                                      (home / ".gitconfig").string(),
                                      (home / "bin/fsm").string()}));
  EXPECT_EQ(audit.existing().absent_paths,
            (std::vector<std::string>{(home / ".config/git/config").string(),
                                      (home / "local.cfg").string()}));
}

// Every link in a git directory leads git somewhere: a "hooks" link, a hook link with an
// absolute target, a "config" link (and what that configuration names); a hook with a
// second name in the tree, met after the hook was known or listed before it (the
// working tree's root, a core.hooksPath hook): each is walled.
TEST_F(GitAuditTest, LinksAndHardLinksOutOfAGitDirectoryAreWalled) {
  make_git_dir(work_ / ".git", "");
  fs::remove_all(work_ / ".git/hooks");
  fs::create_symlink("../.githooks", work_ / ".git/hooks");
  write_file(work_ / "scripts/pic.sh", "#!/bin/sh\n");
  fs::create_directories(work_ / ".githooks");
  fs::create_symlink(work_ / "scripts/pic.sh", work_ / ".githooks/post-index-change");
  make_git_dir(work_ / "lib/.git", "");
  fs::remove(work_ / "lib/.git/config");
  write_file(work_ / "lib.gitconfig", "[core]\n\thooksPath = .husky\n\teditor = ./tools/ed\n");
  fs::create_symlink("../../lib.gitconfig", work_ / "lib/.git/config");
  write_file(work_ / "lib/tools/ed", "#!/bin/sh\n");
  write_file(work_ / "lib/.git/hooks/pre-commit", "#!/bin/sh\n");
  fs::create_hard_link(work_ / "lib/.git/hooks/pre-commit", work_ / "lib/tools/lint.sh");
  fs::create_hard_link(work_ / "lib/.git/hooks/pre-commit", work_ / "root-lint.sh");
  write_file(work_ / "lib/.husky/pre-push", "#!/bin/sh\n");
  fs::create_hard_link(work_ / "lib/.husky/pre-push", work_ / "lib/tools/push.sh");
  const GitAudit audit = record();
  std::vector<std::string> expected;
  for (const char* p : {".githooks", "lib.gitconfig", "lib/.husky", "lib/tools/ed",
                        "lib/tools/lint.sh", "lib/tools/push.sh", "root-lint.sh",
                        "scripts/pic.sh"}) {
    expected.push_back((work_ / p).string());
  }
  EXPECT_EQ(audit.existing().started_paths, expected);
}

// Each gitlink an existing index registers that no repository was made in yet (git's
// status enters it from the top) has its ".git" held absent, and the directory where it
// is missing; an initialised one is a repository the walk finds. A split index's are
// held too: those in its shared index and those added since.
TEST_F(GitAuditTest, AnUninitialisedGitlinkIsHeldAbsent) {
  if (!fs::exists("/usr/bin/git")) GTEST_SKIP() << "git is not installed";
  const auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/git", "-C", work_.string()});
    return test_support::run_program(args).status;
  };
  const auto add_gitlink = [&](const char* sub) {
    return git({"update-index", "--add", "--cacheinfo",
                std::string("160000,1111111111111111111111111111111111111111,") + sub});
  };
  for (const bool split : {false, true}) {
    SCOPED_TRACE(split ? "split" : "whole");
    fs::remove_all(work_);
    fs::create_directories(work_);
    ASSERT_EQ(git({"init", "-q"}), 0);
    for (const char* sub : {"empty", "missing", "init"}) ASSERT_EQ(add_gitlink(sub), 0);
    if (split) {
      ASSERT_EQ(git({"update-index", "--split-index"}), 0);
    }
    ASSERT_EQ(add_gitlink("deep/er"), 0);
    fs::create_directories(work_ / "empty");
    fs::create_directories(work_ / "deep/er");
    make_git_dir(work_ / "init/.git", "");
    const GitAudit audit = record();
    std::vector<std::string> absent;
    for (const char* p : {"deep/er/.git", "empty/.git", "missing", "missing/.git"}) {
      absent.push_back((work_ / p).string());
    }
    EXPECT_EQ(audit.existing().absent_paths, absent);
    EXPECT_EQ(audit.existing().git_dirs,
              (std::vector<std::string>{(work_ / ".git").string(), (work_ / "init/.git").string()}));
  }
}

// The walk follows a "commondir" to a git directory it would not enter (one in a store
// directory), and an includeIf whatever its condition, to what it names.
TEST_F(GitAuditTest, ACommondirAndAnIncludeIfAreFollowed) {
  const fs::path store = work_ / "store";
  make_git_dir(store / "common", "");
  make_git_dir(store / "wt", "");
  write_file(store / "wt/commondir", "../common\n");
  write_file(work_ / "checkout/.git", "gitdir: ../store/wt\n");
  make_git_dir(work_ / ".git", "[includeIf \"gitdir:/nowhere/\"]\n\tpath = ../cond.cfg\n");
  write_file(work_ / "cond.cfg", "[core]\n\tfsmonitor = sh tools/fsm.sh\n");
  write_file(work_ / "tools/fsm.sh", "#!/bin/sh\n");
  const GitAudit audit = record({{work_.string(), true}, {store.string(), true}}, {store.string()});
  EXPECT_EQ(audit.existing().git_dirs,
            (std::vector<std::string>{(work_ / ".git").string(), (store / "common").string(),
                                      (store / "wt").string()}));
  EXPECT_EQ(audit.existing().started_paths,
            (std::vector<std::string>{(work_ / "checkout/.git").string(),
                                      (work_ / "cond.cfg").string(),
                                      (work_ / "tools/fsm.sh").string()}));
}

// A linked worktree of a repository outside every writable directory reads its common
// directory's configuration too: what that names in the working tree is walled, whether the
// worktree is met by the walk (its ".git" file) or holds the writable directory (git finds it
// above).
TEST_F(GitAuditTest, AnOutsideWorktreesCommonDirectoryIsRead) {
  const fs::path main = fs::canonical(root_.path()) / "main";
  make_git_dir(main / ".git", "[core]\n\thooksPath = inner/hooks\n");
  make_git_dir(main / ".git/worktrees/wt", "");
  fs::remove(main / ".git/worktrees/wt/config");
  write_file(main / ".git/worktrees/wt/commondir", "../..\n");
  write_file(main / ".git/worktrees/wt/gitdir", (work_ / "wt/.git").string() + "\n");
  write_file(work_ / "wt/.git", "gitdir: " + (main / ".git/worktrees/wt").string() + "\n");
  fs::create_directories(work_ / "wt/inner/hooks");
  for (const fs::path& writable : {work_, work_ / "wt/inner"}) {
    SCOPED_TRACE(writable.string());
    const GitAudit audit = record({{writable.string(), true}});
    const std::vector<std::string>& started = audit.existing().started_paths;
    EXPECT_TRUE(std::find(started.begin(), started.end(), (work_ / "wt/inner/hooks").string()) !=
                started.end())
        << joined(started);
  }
}

// The record walks submodules down to the walk's depth and worktrees up to its entry
// bound (here made small), and each gitlink of an index up to the same bound; past any
// of them it refuses the start: no git directory is left unwalled.
TEST_F(GitAuditTest, TheRecordReachesTheModuleBoundAndRefusesPastIt) {
  constexpr size_t kEntries = 6;
  struct Case {
    std::string name;
    size_t depth;      // submodules nested below the top
    size_t worktrees;
    size_t gitlinks;   // needs git
    bool refused;
  };
  const Case cases[] = {
      {"submodules as deep as the bound", kModuleDepthMax, 0, 0, false},
      {"one deeper", kModuleDepthMax + 1, 0, 0, true},
      {"worktrees up to the bound", 0, kEntries, 0, false},
      {"one more", 0, kEntries + 1, 0, true},
      {"gitlinks up to the bound", 0, 0, kEntries, false},
      {"one more gitlink", 0, 0, kEntries + 1, true},
  };
  const bool git = fs::exists("/usr/bin/git");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.gitlinks && !git) continue;
    fs::remove_all(work_);
    fs::create_directories(work_);
    fs::path dir = work_ / ".git";
    if (c.gitlinks) {
      ASSERT_EQ(test_support::run_program({"/usr/bin/git", "-C", work_.string(), "init", "-q"})
                    .status,
                0);
      for (size_t i = 0; i < c.gitlinks; ++i) {
        ASSERT_EQ(test_support::run_program(
                      {"/usr/bin/git", "-C", work_.string(), "update-index", "--add", "--cacheinfo",
                       "160000,1111111111111111111111111111111111111111,s" + std::to_string(i)})
                      .status,
                  0);
      }
    } else {
      make_git_dir(dir, "");
    }
    std::vector<std::string> dirs = {dir.string()};
    for (size_t i = 0; i < c.depth; ++i) {
      dir /= "modules/m";
      fs::create_directories(dir);
      write_file(dir / "HEAD", "ref: refs/heads/main\n");
      dirs.push_back(dir.string());
    }
    for (size_t i = 0; i < c.worktrees; ++i) {
      const fs::path wt = work_ / ".git/worktrees" / std::to_string(i);
      fs::create_directories(wt);
      dirs.push_back(wt.string());
    }
    std::sort(dirs.begin(), dirs.end());
    try {
      const GitAudit audit = record({}, {}, {.module_entries = kEntries});
      EXPECT_FALSE(c.refused) << "recorded";
      EXPECT_EQ(audit.existing().git_dirs, dirs);
      EXPECT_EQ(audit.existing().absent_paths.size(), 2 * c.gitlinks);
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(c.refused) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.gitlinks ? "registers more than 6 submodules"
                                                      : "more submodules or worktrees"),
                std::string::npos)
          << e.what();
    }
  }
}

// No existing git directory is left writable past a bound: a tree past it is refused,
// with the count and what to do.
TEST_F(GitAuditTest, ATreePastTheWalksBoundIsRefused) {
  for (int i = 0; i < 30; ++i) fs::create_directories(work_ / ("d" + std::to_string(i)) / "x");
  try {
    record({}, {}, {.directories = 40});
    ADD_FAILURE() << "recorded";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("more than 40 directories"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("write_dirs"), std::string::npos) << e.what();
  }
  EXPECT_NO_THROW(record({}, {}, {.directories = 61}));
}

// A repository the run makes keeps its configuration but for the keys git would run or
// act on, each taken out and named; those of an existing repository are not looked at.
TEST_F(GitAuditTest, AMadeRepositoryLosesOnlyItsJudgedKeys) {
  make_git_dir(work_ / "old/.git", "");
  GitAudit audit = record();
  write_file(work_ / "old/.git/config", "[core]\n\tfsmonitor = x\n");  // read-only in a run
  made_repository(work_ / "app",
                  "[user]\n\tname = A U Thor\n[remote \"origin\"]\n\turl = "
                  "https://github.com/u/app.git\n\tfetch = +refs/heads/*:refs/remotes/origin/*\n"
                  "[core]\n\thooksPath = .husky/_\n[user]\n\temail = a@example.com\n");
  const std::string written = read_file(work_ / "app/.git/config");
  // A copy the run left under the first name is not overwritten: the next is taken.
  write_file(work_ / "app/.git/config.vesk-set-aside", "left by a command");
  const std::string lines = joined(audit.set_aside_changes());
  EXPECT_NE(lines.find((work_ / "app/.git/config").string() +
                       " was written while the run went on; git would run or act on what "
                       "core.hooksPath named, so it is taken out of it (the rest is left; the "
                       "whole file as it was is kept as " +
                       (work_ / "app/.git/config.vesk-set-aside.2").string() + ")"),
            std::string::npos)
      << lines;
  EXPECT_EQ(lines.find((work_ / "old").string()), std::string::npos) << lines;
  // What follows the last key taken out stays too.
  EXPECT_EQ(read_file(work_ / "app/.git/config"),
            "[core]\n\trepositoryformatversion = 0\n\tbare = false\n[user]\n\tname = A U Thor\n"
            "[remote \"origin\"]\n\turl = https://github.com/u/app.git\n\tfetch = "
            "+refs/heads/*:refs/remotes/origin/*\n[core]\n\t[user]\n\temail = a@example.com\n");
  // Nothing is deleted: the whole text judged is kept beside it.
  EXPECT_EQ(read_file(work_ / "app/.git/config.vesk-set-aside.2"), written);
  EXPECT_EQ(read_file(work_ / "app/.git/config.vesk-set-aside"), "left by a command");
  EXPECT_EQ(read_file(work_ / "old/.git/config"), "[core]\n\tfsmonitor = x\n");
  EXPECT_EQ(joined(audit.set_aside_changes()), "");
  const auto made = audit.made_repositories_line();
  ASSERT_TRUE(made);
  EXPECT_NE(made->find("made the git repository " + (work_ / "app").string() +
                       ": git acts on what commands left in it (their index, their hooks)"),
            std::string::npos)
      << *made;
}

// What a made repository's configuration may hold: each row a text added to it, and
// whether it stays. A URL stays where it names a repository only on another machine.
TEST_F(GitAuditTest, WhatAMadeConfigurationKeeps) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    bool kept;
  };
  std::vector<Case> cases = {
      {"[branch \"b\"]\n\tremote = .\n", true},
      {"[remote \"o\"]\n\turl = https://h/r\n[branch \"b\"]\n\tremote = o\n", true},
      {"[branch \"b\"]\n\tremote = /x/evil.git\n", false},
      {"[branch \"b\"]\n\tremote = h:r\n", true},
      {"[remote \"o\"]\n\turl = /x/evil.git\n[branch \"b\"]\n\tremote = o\n", false},
      {"[core]\n\tworktree = /\n", false},
      {"[user]\n\temail = a@example.com\n", true},
      {"[user]\n\tname = a\0b\n"s, false},
      // A URL rewritten is what git reaches: any rule rewrites it to anything.
      {"[url \"/x/evil.git\"]\n\tinsteadOf = https://h/\n", false},
      {"[url \"https://h/\"]\n\tinsteadOf = x:\n", false},
      {"[url \"/x/evil.git\"]\n\tpushInsteadOf = https://h/\n", false},
  };
  // Each form of URL, as each key that names a repository by one gives it.
  const std::pair<std::string, bool> urls[] = {
      {"https://github.com/u/r.git", true},
      {"http://h/r", true},
      {"ssh://git@h:22/r.git", true},
      {"git://h/r", true},
      {"git+ssh://h/r", true},
      {"ssh+git://h/r", true},
      {"git@github.com:u/r.git", true},
      {"h:r", true},
      {"/srv/r.git", false},
      {"../r", false},
      {"./a:b", false},
      {"file:///srv/r.git", false},
      {"ext::sh -c x", false},
      {"evil::https://h/r", false},
      {"evil://h/r", false},
      {"ssh://-oProxyCommand=x/r", false},
      {"-oProxyCommand=x:r", false},
      {"h:-r", false},
      // git stops at the NUL, and pushes to the local path "ht".
      {"ht\0tps://h/r"s, false},
      {"https://h/r\x1b[2J", false},
  };
  for (const char* key : {"[remote \"o\"]\n\turl = ", "[remote \"o\"]\n\tpushurl = ",
                          "[submodule \"s\"]\n\turl = "}) {
    for (const auto& [url, kept] : urls) cases.push_back({key + url + "\n", kept});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    fs::remove_all(work_ / "r");
    GitAudit audit = record();
    make_git_dir(work_ / "r/.git", c.text);
    const std::string lines = joined(audit.set_aside_changes());
    EXPECT_EQ(lines.empty(), c.kept) << lines;
    EXPECT_EQ(read_file(work_ / "r/.git/config") == c.text, c.kept);
  }
}

// The rest of a made repository: hooks but samples, remotes of old, a ".git" file or
// "commondir" leading outside, a configuration git would refuse: each set aside.
TEST_F(GitAuditTest, WhatAMadeRepositoryRunsIsSetAside) {
  const fs::path outside = root_.path() / "outside";
  fs::create_directories(outside);
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string aside;  // relative to the repository; "" for none
  };
  const Case cases[] = {
      {"hook", [](const fs::path& r) { write_file(r / ".git/hooks/post-checkout", "x"); },
       ".git/hooks/post-checkout"},
      {"sample", [](const fs::path& r) { write_file(r / ".git/hooks/x.sample", "x"); }, ""},
      {"remote of old", [](const fs::path& r) { write_file(r / ".git/remotes/o", "URL: /x\n"); },
       ".git/remotes/o"},
      {"branches", [](const fs::path& r) { write_file(r / ".git/branches/o", "/x\n"); },
       ".git/branches/o"},
      {"refused configuration", [](const fs::path& r) { write_file(r / ".git/config", "[core\n"); },
       ".git/config"},
      // An entry git looks in that is a link, or no directory, goes aside whole.
      {"hooks a link", [&](const fs::path& r) {
         write_file(r / "h/post-checkout", "x");
         fs::remove_all(r / ".git/hooks");
         fs::create_directory_symlink("../h", r / ".git/hooks");
       }, ".git/hooks"},
      {"hooks a file", [&](const fs::path& r) {
         fs::remove_all(r / ".git/hooks");
         write_file(r / ".git/hooks", "x");
       }, ".git/hooks"},
      {"remotes a link", [&](const fs::path& r) {
         write_file(r / "h/o", "URL: /x\n");
         fs::create_directory_symlink("../h", r / ".git/remotes");
       }, ".git/remotes"},
      {"branches a link", [&](const fs::path& r) {
         write_file(r / "h/o", "/x\n");
         fs::create_directory_symlink("../h", r / ".git/branches");
       }, ".git/branches"},
      // A ".git" file or link a command makes is set aside wherever it leads.
      {"git file inside", [this](const fs::path& r) {
         make_git_dir(r / "store/inner", "");
         write_file(r / "sub/.git", "gitdir: ../store/inner\n");
       }, "sub/.git"},
      {"git link inside", [this](const fs::path& r) {
         make_git_dir(r / "store/inner", "");
         fs::create_directories(r / "sub");
         fs::create_directory_symlink("../store/inner", r / "sub/.git");
       }, "sub/.git"},
      {"git file outside", [&](const fs::path& r) {
         fs::remove_all(r / ".git");
         write_file(r / ".git", "gitdir: " + outside.string() + "\n");
       }, ".git"},
      {"commondir outside", [&](const fs::path& r) {
         write_file(r / ".git/commondir", outside.string() + "\n");
       }, ".git/commondir"},
      {"git directory inside objects", [this](const fs::path& r) {
         make_git_dir(r / ".git/objects/aa/evil", "[diff \"x\"]\n\ttextconv = x\n");
         write_file(r / "sub/.git", "gitdir: ../.git/objects/aa/evil\n");
       }, "sub/.git"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path repo = work_ / "repo";
    fs::remove_all(repo);
    GitAudit audit = record();
    made_repository(repo, "");
    c.make(repo);
    const std::string lines = joined(audit.set_aside_changes());
    EXPECT_EQ(joined(audit.set_aside_changes()), "");
    if (c.name.starts_with("git directory")) {
      EXPECT_NE(lines.find("diff.x.textconv"), std::string::npos) << lines;
    }
    if (c.aside.empty()) {
      EXPECT_EQ(lines, "");
      continue;
    }
    const fs::path changed = repo / c.aside;
    EXPECT_NE(lines.find(changed.string() + " was written while the run went on"),
              std::string::npos)
        << lines;
    std::error_code ec;
    EXPECT_TRUE(fs::exists(fs::symlink_status(changed.string() + ".vesk-set-aside", ec)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(changed, ec)));
  }
}

// What a check's walk leaves past its bound is named in one line a run, and listed in
// one file, which the next run replaces.
TEST_F(GitAuditTest, WhatTheCheckLeavesIsNamedOnceInOneFile) {
  const fs::path lists = root_.path() / "lists";
  fs::create_directories(lists);
  for (int run = 0; run < 2; ++run) {
    fs::remove_all(work_);
    fs::create_directories(work_);
    GitAudit audit = record({}, {}, {.more_directories = 5});
    audit.list_names_in(lists.string());
    for (int i = 0; i < 30 + run; ++i) fs::create_directories(work_ / ("d" + std::to_string(i)));
    const std::string first = joined(audit.set_aside_changes());
    fs::create_directories(work_ / "more/x");
    EXPECT_EQ(joined(audit.set_aside_changes()), "");
    const size_t at = first.find("are listed in ");
    ASSERT_NE(at, std::string::npos) << first;
    const fs::path list = first.substr(at + 14, first.find(')', at) - at - 14);
    EXPECT_EQ(list, lists / "git-check-not-walked.txt");
    EXPECT_EQ(std::distance(fs::directory_iterator(lists), fs::directory_iterator()), 1);
    const std::string names = read_file(list);
    EXPECT_EQ(static_cast<int>(std::count(names.begin(), names.end(), '\n')), 30 + run - 5);
  }
}

// Neither the record nor a check enters a read-only mount or a store directory deep in a
// writable one, whether the directories around them changed or not: a repository there
// is no one's to judge.
TEST_F(GitAuditTest, NoWalkEntersAMountOrStoreDirectoryInside) {
  const fs::path ro = work_ / "a/b/ro";
  const fs::path store = work_ / "c/d/store";
  for (const fs::path& dir : {ro, store}) {
    make_git_dir(dir / "repo/.git", "");
    write_file(dir / "repo/.git/hooks/post-checkout", "x");
  }
  fs::create_directories(work_ / "e");
  GitAudit audit = record({{work_.string(), true}, {ro.string(), false}, {store.string(), true}},
                          {store.string()});
  EXPECT_EQ(audit.existing().git_dirs, std::vector<std::string>{});
  write_file(work_ / "e/f.txt", "x");
  EXPECT_EQ(joined(audit.set_aside_changes()), "");
  for (const fs::path& dir : {ro.parent_path(), store.parent_path()}) {
    write_file(dir / "f.txt", "x");
  }
  EXPECT_EQ(joined(audit.set_aside_changes()), "");
  EXPECT_TRUE(fs::exists(ro / "repo/.git/hooks/post-checkout"));
  EXPECT_TRUE(fs::exists(store / "repo/.git/hooks/post-checkout"));
}

// A writable directory wherever it lies is walked from its own root: inside a read-only one
// inside the working directory (whose walk stops at the read-only one), and inside the working
// directory itself (walked once, not twice). Its repositories are recorded, and one a command
// makes there is judged, whatever order the mounts are listed in: the read-only directory it lies
// in, held in place as the launcher holds it, walls nothing below it.
TEST_F(GitAuditTest, EveryWritableDirectoryIsWalkedWhereverItLies) {
  const fs::path ro = work_ / "vendor", out = ro / "out", build = work_ / "build";
  make_git_dir(out / "lib/.git", "");
  make_git_dir(build / "gen/.git", "");
  struct stat ro_st {};
  ASSERT_EQ(::stat(ro.c_str(), &ro_st), 0);
  for (const bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "reversed" : "in order");
    std::vector<SandboxMount> m = {
        {work_.string(), true}, {ro.string(), false}, {out.string(), true}, {build.string(), true}};
    if (reversed) std::reverse(m.begin() + 1, m.end());
    fs::remove_all(out / "made");
    GitAudit audit = record(m);
    audit.pass_over({HeldName{ro.string(), HoldKind::ReadOnly, {ro_st.st_dev, ro_st.st_ino}}});
    EXPECT_EQ(audit.existing().git_dirs,
              (std::vector<std::string>{(build / "gen/.git").string(),
                                        (out / "lib/.git").string()}));
    make_git_dir(out / "made/.git", "");
    write_file(out / "made/.git/hooks/pre-commit", "#!/bin/sh\n");
    const std::string lines = joined(audit.set_aside_changes(GitCheckWhen::AtEnd));
    EXPECT_NE(lines.find((out / "made/.git/hooks/pre-commit").string()), std::string::npos)
        << lines;
    EXPECT_FALSE(fs::exists(out / "made/.git/hooks/pre-commit"));
  }
}

// A file judged is acted on only while it is the one judged: one swapped in meanwhile
// is left for the next check.
// A directory a check knows unchanged is not listed again; one a command changed and
// whose mtime it set back is, by its ctime: the repository moved into it is judged.
// (No recency margin here: a test cannot wait for times to grow old.)
TEST_F(GitAuditTest, ADirectoryWhoseMtimeIsSetBackIsListedAgain) {
  fs::create_directories(work_ / "d/a");
  GitAudit audit = record({}, {}, {.recent_ns = 0});
  EXPECT_EQ(joined(audit.set_aside_changes()), "");
  EXPECT_EQ(audit.last_stats().directories_listed, 0u);  // nothing changed
  struct stat before {};
  ASSERT_EQ(::stat((work_ / "d").c_str(), &before), 0);
  // The same number of entries, their names as long: the directory's size stays.
  made_repository(root_.path() / "r", "[core]\n\tfsmonitor = x\n");
  fs::remove(work_ / "d/a");
  fs::rename(root_.path() / "r", work_ / "d/b");
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (work_ / "d").c_str(), times, 0), 0);
  const std::string lines = joined(audit.set_aside_changes());
  EXPECT_NE(lines.find((work_ / "d/b/.git/config").string()), std::string::npos) << lines;
}

// A check lists again only the directories that changed, at any depth below ones that
// did not; a directory put in the place of another by the same name is listed anew.
TEST_F(GitAuditTest, ACheckListsAgainOnlyWhatChanged) {
  fs::create_directories(work_ / "a/b/c");
  fs::create_directories(work_ / "a/d/e");
  GitAudit audit = record({}, {}, {.recent_ns = 0});
  EXPECT_EQ(joined(audit.set_aside_changes()), "");
  EXPECT_EQ(audit.last_stats().directories_listed, 0u);

  // Deep below directories that did not change.
  made_repository(work_ / "a/b/c/r", "[core]\n\tfsmonitor = x\n");
  std::string lines = joined(audit.set_aside_changes());
  EXPECT_NE(lines.find((work_ / "a/b/c/r/.git/config").string()), std::string::npos) << lines;
  audit.set_aside_changes();  // lists again what the check itself wrote in

  // A directory added beside the others: its parent and it are listed, nothing below
  // the others.
  fs::create_directories(work_ / "a/f");
  EXPECT_EQ(joined(audit.set_aside_changes()), "");
  EXPECT_EQ(audit.last_stats().directories_listed, 2u);

  // Another directory by the name of one listed before, holding a repository.
  made_repository(root_.path() / "swap/e/r", "[core]\n\tfsmonitor = y\n");
  fs::rename(work_ / "a/d", root_.path() / "old");
  fs::rename(root_.path() / "swap", work_ / "a/d");
  lines = joined(audit.set_aside_changes());
  EXPECT_NE(lines.find((work_ / "a/d/e/r/.git/config").string()), std::string::npos) << lines;
}

// What the user adds to an existing repository while a run goes on (a worktree from
// their own terminal) lies in a git directory no command can write: it is the user's,
// never judged nor named as one the run made.
TEST_F(GitAuditTest, AWorktreeTheUserAddsMeanwhileIsTheirs) {
  make_git_dir(work_ / ".git", "[extensions]\n\tworktreeConfig = true\n");
  GitAudit audit = record();
  const std::string config = "[core]\n\thooksPath = .husky\n";
  make_git_dir(work_ / ".git/worktrees/wt", config);
  fs::rename(work_ / ".git/worktrees/wt/config", work_ / ".git/worktrees/wt/config.worktree");
  write_file(work_ / ".git/worktrees/wt/commondir", "../..\n");
  write_file(work_ / ".git/worktrees/wt/gitdir", (work_ / "wt/.git").string() + "\n");
  write_file(work_ / ".git/worktrees/wt/hooks/pre-commit", "#!/bin/sh\n");
  write_file(work_ / "wt/.git", "gitdir: " + (work_ / ".git/worktrees/wt").string() + "\n");
  // Its ".git" file leads where the walled "gitdir" names it back: the user's.
  EXPECT_EQ(joined(audit.set_aside_changes()), "");
  EXPECT_EQ(read_file(work_ / ".git/worktrees/wt/config.worktree"), config);
  // The same ".git" text written at another path is a command's: set aside.
  write_file(work_ / "wt3/.git", read_file(work_ / "wt/.git"));
  const std::string lines = joined(audit.set_aside_changes());
  EXPECT_NE(lines.find((work_ / "wt3/.git").string() + " was written while the run went on: it "
                       "is a .git file a command made or changed, and it leads git to " +
                       (work_ / ".git/worktrees/wt").string() + "; it is set aside"),
            std::string::npos)
      << lines;
  EXPECT_TRUE(fs::exists(work_ / ".git/worktrees/wt/hooks/pre-commit"));
  EXPECT_EQ(audit.made_repositories_line(), std::nullopt);
}

// A ".git" file (a stranger's repository may hold one) leading to a git directory that
// is not there walls nothing, so it refuses no start; one a command makes there is the
// run's, and judged.
TEST_F(GitAuditTest, AGitFileLeadingNowhereWallsNothing) {
  write_file(work_ / "sub/.git", "gitdir: ../store/missing\n");
  GitAudit audit = record();
  EXPECT_TRUE(audit.existing().git_dirs.empty());
  make_git_dir(work_ / "store/missing", "[core]\n\tfsmonitor = x\n");
  const std::string lines = joined(audit.set_aside_changes());
  EXPECT_NE(lines.find((work_ / "store/missing/config").string()), std::string::npos) << lines;
}

TEST_F(GitAuditTest, WhatIsActedOnIsTheFileThatWasJudged) {
  GitAudit audit = record();
  made_repository(work_ / "r", "[core]\n\tfsmonitor = x\n");
  bool swapped = false;
  audit.set_seam([&](const std::string& path) {
    if (swapped || !path.ends_with("/config")) return;
    swapped = true;
    write_file(work_ / "r/.git/other", "[core]\n\tpager = y\n");
    fs::rename(work_ / "r/.git/other", path);
  });
  EXPECT_EQ(joined(audit.set_aside_changes()), "");
  ASSERT_TRUE(swapped);
  const std::string lines = joined(audit.set_aside_changes());
  EXPECT_NE(lines.find("core.pager"), std::string::npos) << lines;
  EXPECT_EQ(read_file(work_ / "r/.git/config"), "[core]\n\t");
}

// What the check judges is what it holds, not a name it looks up again: a made
// repository whose parent a command turns into a link to a walled one after the walk
// is judged all the same (where it lies now), and a ".git" file swapped after the walk
// read it for one leading outside is judged by what it now holds.
TEST_F(GitAuditTest, ANameSwappedAfterTheWalkIsNotTakenForWhatItWas) {
  make_git_dir(work_ / ".git", "");
  make_git_dir(work_ / "lib/.git", "");
  GitAudit audit = record();
  made_repository(work_ / "x", "[core]\n\tfsmonitor = x\n");
  // The user's worktree, added from their own terminal (its git directory is walled).
  make_git_dir(work_ / ".git/worktrees/wt", "");
  write_file(work_ / ".git/worktrees/wt/commondir", "../..\n");
  write_file(work_ / ".git/worktrees/wt/gitdir", (work_ / "wt/.git").string() + "\n");
  write_file(work_ / "wt/.git", "gitdir: " + (work_ / ".git/worktrees/wt").string() + "\n");
  const fs::path outside = root_.path() / "outside";
  make_git_dir(outside, "[core]\n\tfsmonitor = x\n");
  std::vector<std::string> swapped;
  audit.set_seam([&](const std::string& path) {
    if (std::find(swapped.begin(), swapped.end(), path) != swapped.end()) return;
    if (path == (work_ / "x/.git").string()) {
      fs::rename(work_ / "x", work_ / "x.real");
      fs::create_directory_symlink("lib", work_ / "x");
    } else if (path == (work_ / "wt/.git").string()) {
      write_file(work_ / "wt/.git.new", "gitdir: " + outside.string() + "\n");
      fs::rename(work_ / "wt/.git.new", path);
    } else {
      return;
    }
    swapped.push_back(path);
  });
  const std::string lines = joined(audit.set_aside_changes());
  ASSERT_EQ(swapped.size(), 2u) << lines;
  EXPECT_NE(lines.find((work_ / "x/.git/config").string() + " was written while the run went on; "
                       "git would run or act on what core.fsmonitor named"),
            std::string::npos)
      << lines;
  EXPECT_EQ(read_file(work_ / "x.real/.git/config").find("fsmonitor"), std::string::npos);
  EXPECT_NE(lines.find((work_ / "wt/.git").string() + " was written while the run went on: it "
                       "is a .git file a command made or changed, and it leads git to " +
                       outside.string()),
            std::string::npos)
      << lines;
  EXPECT_FALSE(fs::exists(work_ / "wt/.git"));
}

// The check knows what the record walled by identity, not by name: the user's
// repository moved (with its hook, its keys, a submodule's ".git" file) is never judged
// nor named as made; a copy made at its old name is a repository the run made.
TEST_F(GitAuditTest, AMovedExistingRepositoryIsNeverMade) {
  const std::string config =
      "[core]\n\tsshCommand = ssh -i k\n[user]\n\tsigningkey = ABC\n[commit]\n\tgpgsign = true\n"
      "[remote \"origin\"]\n\turl = /srv/lib.git\n[alias]\n\tst = !git status\n";
  make_git_dir(work_ / "vendor/lib/.git", config);
  write_file(work_ / "vendor/lib/.git/hooks/pre-commit", "#!/bin/sh\n");
  make_git_dir(work_ / "vendor/lib/.git/modules/sub", "");
  write_file(work_ / "vendor/lib/sub/.git",
             "gitdir: " + (work_ / "vendor/lib/.git/modules/sub").string() + "\n");
  GitAudit audit = record();
  fs::create_directories(work_ / "third_party");
  fs::rename(work_ / "vendor/lib", work_ / "third_party/lib");
  EXPECT_EQ(joined(audit.set_aside_changes()), "");
  EXPECT_EQ(read_file(work_ / "third_party/lib/.git/config"), config);
  EXPECT_TRUE(fs::exists(work_ / "third_party/lib/.git/hooks/pre-commit"));
  EXPECT_TRUE(fs::exists(work_ / "third_party/lib/sub/.git"));
  EXPECT_EQ(audit.made_repositories_line(), std::nullopt);
  // At the old name, a new repository: the run's.
  made_repository(work_ / "vendor/lib", "[core]\n\tfsmonitor = x\n");
  const std::string lines = joined(audit.set_aside_changes());
  EXPECT_NE(lines.find((work_ / "vendor/lib/.git/config").string()), std::string::npos) << lines;
  EXPECT_EQ(lines.find("third_party"), std::string::npos) << lines;
  const auto made = audit.made_repositories_line();
  ASSERT_TRUE(made);
  EXPECT_EQ(made->find("third_party"), std::string::npos) << *made;
}

// The user's ".git" files are known by identity: a command that repoints an existing
// worktree's or submodule's, or makes a ".git" file or link leading to an existing git
// directory, has it set aside, named with where it leads.
TEST_F(GitAuditTest, AGitFileACommandWritesIsSetAsideWhereverItLeads) {
  make_git_dir(work_ / ".git", "");
  make_git_dir(work_ / ".git/modules/sub", "");
  write_file(work_ / "sub/.git", "gitdir: ../.git/modules/sub\n");
  GitAudit audit = record();
  make_git_dir(work_ / "evil", "[core]\n\tfsmonitor = x\n");
  write_file(work_ / "sub/.git.new", "gitdir: ../evil\n");
  fs::rename(work_ / "sub/.git.new", work_ / "sub/.git");
  write_file(work_ / "other/.git", "gitdir: ../.git\n");
  fs::create_directories(work_ / "linked");
  fs::create_directory_symlink("../.git/modules/sub", work_ / "linked/.git");
  const std::string lines = joined(audit.set_aside_changes());
  for (const auto& [file, to] : {std::pair{"sub/.git", "evil"}, std::pair{"other/.git", ".git"},
                                 std::pair{"linked/.git", ".git/modules/sub"}}) {
    EXPECT_NE(lines.find((work_ / file).string() + " was written while the run went on: it is "
                         "a .git " + (std::string(file).starts_with("linked") ? "link" : "file") +
                         " a command made or changed, and it leads git to " +
                         (work_ / to).string() + "; it is set aside as " +
                         (work_ / file).string() + ".vesk-set-aside"),
              std::string::npos)
        << file << "\n" << lines;
    std::error_code ec;
    EXPECT_FALSE(fs::exists(fs::symlink_status(work_ / file, ec))) << file;
  }
}

// An empty ".git" is no repository: the record walls none (a repository below one is
// found all the same), and one a command makes is not named as made. The line naming
// the repositories made names eight, and how many more.
TEST_F(GitAuditTest, AnEmptyGitIsNoRepository) {
  for (int i = 0; i < 3; ++i) fs::create_directories(work_ / ("e" + std::to_string(i)) / ".git");
  make_git_dir(work_ / "e0/.git/inner/.git", "");
  GitAudit audit = record();
  EXPECT_EQ(audit.existing().git_dirs,
            std::vector<std::string>{(work_ / "e0/.git/inner/.git").string()});
  EXPECT_EQ(audit.existing().repositories, 1u);
  fs::create_directories(work_ / "e3/.git");
  EXPECT_EQ(joined(audit.set_aside_changes()), "");
  EXPECT_EQ(audit.made_repositories_line(), std::nullopt);
  for (int i = 0; i < 10; ++i) made_repository(work_ / ("m" + std::to_string(i)), "");
  (void)audit.set_aside_changes();
  const auto made = audit.made_repositories_line();
  ASSERT_TRUE(made);
  std::string names;
  for (int i = 0; i < 8; ++i) names += (i ? ", " : " ") + (work_ / ("m" + std::to_string(i))).string();
  EXPECT_EQ(*made, "sandbox: this run made the git repositories" + names +
                       " and 2 more: git acts on what commands left in them (their index, "
                       "their hooks) when you use them. Look at the config and hooks in each "
                       ".git before you run git there; remove them where you do not need them");
}

// Each name git reaches through a link in the tree is given as git spells it, the link
// on the way kept, so that the wall refuses the start on the link: a tracked link on the
// way to core.hooksPath, a submodule's ".git" file through a linked directory, an include
// behind a linked directory, the global configuration through a linked home.
TEST_F(GitAuditTest, ANameReachedThroughALinkIsGivenAsSpelled) {
  make_git_dir(work_ / ".git", "[core]\n\thooksPath = tools/hooks\n[include]\n\tpath = ../conf/x.cfg\n");
  fs::create_directories(work_ / "devtools/hooks");
  fs::create_directory_symlink("devtools", work_ / "tools");
  write_file(work_ / "realconf/x.cfg", "[user]\n\tname = x\n");
  fs::create_directory_symlink("realconf", work_ / "conf");
  make_git_dir(work_ / ".git/modules/sub", "");
  fs::create_directory_symlink(".git/modules", work_ / ".gm");
  write_file(work_ / "sub/.git", "gitdir: ../.gm/sub\n");
  write_file(work_ / "realhome/.gitconfig", "[user]\n\tname = x\n");
  fs::create_directory_symlink("realhome", work_ / "home");
  const GitUserFiles user{.home = (work_ / "home").string(),
                          .global_configs = {(work_ / "home/.gitconfig").string()}};
  const GitAudit audit = record({}, {}, {}, user);
  const std::vector<std::string>& started = audit.existing().started_paths;
  for (const char* p : {"tools/hooks", "conf/x.cfg", ".gm/sub", "home/.gitconfig"}) {
    EXPECT_NE(std::find(started.begin(), started.end(), (work_ / p).string()), started.end())
        << p;
  }
}

// A name that passes through a directory a command could make a link, and back out of
// it by "..", refuses the start; one that passes back out of a git directory held whole,
// a directory on the way to one, or the working tree's own top is held as ever.
TEST_F(GitAuditTest, ANameThatPassesBackThroughADirectoryACommandCanSwapRefusesTheStart) {
  make_git_dir(work_ / ".git", "");
  fs::create_directories(work_ / "x");
  make_git_dir(work_ / "sub/.git", "");
  const struct {
    const char* config;
    bool refused;
  } rows[] = {
      {"[core]\n\thooksPath = x/../tools/hooks\n", true},
      {"[core]\n\thooksPath = x/../../elsewhere/hooks\n", true},
      {"[include]\n\tpath = ../extra.cfg\n", false},      // back out of .git
      {"[core]\n\thooksPath = sub/../tools/hooks\n", false},  // sub is on the way
      {"[core]\n\thooksPath = ../hooks\n", false},           // the working tree's top
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.config);
    write_file(work_ / ".git/config", row.config);
    const std::string why = refusal();
    if (row.refused) {
      EXPECT_NE(why.find("passes through " + (work_ / "x").string() + " and back by \"..\""),
                std::string::npos)
          << why;
    } else {
      EXPECT_EQ(why, "");
    }
  }
}

// An index, or a configuration, the record cannot read whole refuses the start naming
// it: a linked shared index, a linked index, a configuration that does not parse. An
// index git cannot read either (no index's signature) registers nothing.
TEST_F(GitAuditTest, WhatTheRecordCannotReadWholeRefusesTheStart) {
  if (!fs::exists("/usr/bin/git")) GTEST_SKIP() << "git is not installed";
  const auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/git", "-C", work_.string()});
    return test_support::run_program(args).status;
  };
  ASSERT_EQ(git({"init", "-q"}), 0);
  ASSERT_EQ(git({"update-index", "--add", "--cacheinfo",
                 "160000,1111111111111111111111111111111111111111,sub"}),
            0);
  ASSERT_EQ(git({"update-index", "--split-index"}), 0);
  EXPECT_EQ(refusal(), "");
  fs::path shared;
  for (const auto& e : fs::directory_iterator(work_ / ".git")) {
    if (e.path().filename().string().starts_with("sharedindex.")) shared = e.path();
  }
  ASSERT_FALSE(shared.empty());
  fs::rename(shared, root_.path() / "shared-copy");
  fs::create_symlink(root_.path() / "shared-copy", shared);
  std::string why = refusal();
  EXPECT_NE(why.find(shared.filename().string() + " is a link"), std::string::npos) << why;
  EXPECT_NE(why.find((work_ / ".git").string()), std::string::npos) << why;
  ASSERT_EQ(git({"update-index", "--no-split-index"}), 0);
  fs::rename(work_ / ".git/index", root_.path() / "index-copy");
  fs::create_symlink(root_.path() / "index-copy", work_ / ".git/index");
  why = refusal();
  EXPECT_NE(why.find("index is a link"), std::string::npos) << why;
  fs::remove(work_ / ".git/index");
  write_file(work_ / ".git/index", std::string(100000, 'x'));
  EXPECT_EQ(refusal(), "");
  write_file(work_ / "extra.cfg", "[core\n");
  write_file(work_ / ".git/config", "[include]\n\tpath = ../extra.cfg\n");
  why = refusal();
  EXPECT_NE(why.find("the git configuration " + (work_ / ".git/../extra.cfg").string()),
            std::string::npos)
      << why;
}

// The index of the repository a writable directory lies in is read wherever its git
// directory lies (here above the writable directory, and an outside repository's
// linked worktree): the gitlinks registered in the writable directory are held absent.
TEST_F(GitAuditTest, TheEnclosingRepositorysIndexIsReadWhereverItLies) {
  if (!fs::exists("/usr/bin/git")) GTEST_SKIP() << "git is not installed";
  const auto git = [&](const fs::path& at, std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/git", "-C", at.string(), "-c", "user.name=t", "-c",
                               "user.email=t@t"});
    return test_support::run_program(args).status;
  };
  const fs::path top = fs::canonical(root_.path());
  ASSERT_EQ(git(top, {"init", "-q"}), 0);
  ASSERT_EQ(git(top, {"update-index", "--add", "--cacheinfo",
                      "160000,1111111111111111111111111111111111111111,work/inner/sub"}),
            0);
  const fs::path main = top / "main";
  ASSERT_EQ(git(top, {"init", "-q", main.string()}), 0);
  ASSERT_EQ(git(main, {"commit", "-q", "--allow-empty", "-m", "x"}), 0);
  ASSERT_EQ(git(main, {"worktree", "add", "-q", (work_ / "wt").string()}), 0);
  ASSERT_EQ(git(work_ / "wt", {"update-index", "--add", "--cacheinfo",
                               "160000,1111111111111111111111111111111111111111,mod"}),
            0);
  fs::create_directories(work_ / "inner");
  const GitAudit audit = record({{(work_ / "inner").string(), true}, {(work_ / "wt").string(), true}});
  const std::vector<std::string>& absent = audit.existing().absent_paths;
  for (const char* p : {"inner/sub", "inner/sub/.git", "wt/mod", "wt/mod/.git"}) {
    EXPECT_NE(std::find(absent.begin(), absent.end(), (work_ / p).string()), absent.end()) << p;
  }
}

// A held file with more than one name has its other names in the tree walled: the
// global configuration outside the tree hard-linked from a dotfiles directory in it, an
// included file with a second name; a git directory's "info" files, and what a link in
// its "objects/info" leads to.
TEST_F(GitAuditTest, EverySecondNameOfAHeldFileIsWalled) {
  const fs::path home = root_.path() / "home";
  write_file(home / ".gitconfig", "[user]\n\tname = x\n");
  fs::create_directories(work_ / "dots");
  fs::create_hard_link(home / ".gitconfig", work_ / "dots/gitconfig");
  make_git_dir(work_ / ".git", "[include]\n\tpath = ../inc.cfg\n");
  write_file(work_ / "inc.cfg", "[user]\n\temail = x@y\n");
  fs::create_directories(work_ / "deep/er");
  fs::create_hard_link(work_ / "inc.cfg", work_ / "deep/er/inc-copy");
  write_file(work_ / ".git/info/exclude", "x\n");
  fs::create_hard_link(work_ / ".git/info/exclude", work_ / "excl-copy");
  fs::create_directories(work_ / ".git/objects/info");
  fs::create_directories(work_ / "alt");
  fs::create_symlink("../../../alt", work_ / ".git/objects/info/alternates");
  const GitUserFiles user{.home = home.string(), .global_configs = {(home / ".gitconfig").string()}};
  const GitAudit audit = record({}, {}, {}, user);
  const std::vector<std::string>& started = audit.existing().started_paths;
  for (const char* p : {"dots/gitconfig", "deep/er/inc-copy", "excl-copy", "alt"}) {
    EXPECT_NE(std::find(started.begin(), started.end(), (work_ / p).string()), started.end())
        << p;
  }
}

// A held file's other name in a store directory (the image cache), which commands can
// write and the walk leaves out, refuses the start naming it.
TEST_F(GitAuditTest, AHeldFilesOtherNameInAStoreDirectoryRefusesTheStart) {
  make_git_dir(work_ / ".git", "");
  write_file(work_ / ".git/hooks/pre-commit", "#!/bin/sh\n");
  const fs::path cache = root_.path() / "data/cache/images";
  fs::create_directories(cache / "deep");
  const std::vector<SandboxMount> m = {{work_.string(), true}, {cache.string(), true}};
  EXPECT_NO_THROW((void)record(m, {cache.string()}));
  fs::create_hard_link(work_ / ".git/hooks/pre-commit", cache / "deep/x.png");
  try {
    (void)record(m, {cache.string()});
    ADD_FAILURE() << "the start was not refused";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("has another name, " + (cache / "deep/x.png").string()),
              std::string::npos)
        << e.what();
  }
}

// The words a value hides: an option glued to its path, "--file=" before a plain name,
// an interpreter's script (a plain name or a path), an option's argument and a program
// not made yet (held absent), a plain word naming a directory (no program).
TEST_F(GitAuditTest, TheWordsAValueHidesAreHeld) {
  make_git_dir(work_ / ".git",
               "[core]\n\tsshCommand = ssh -F./ssh_config -i keys/id\n\tfsmonitor = sh fsmon.sh\n"
               "\teditor = ./tools/ed --wait\n"
               "[alias]\n\tx = !tool --file=conf.txt && python3 -u lint.py src\n"
               "\ty = !sh scripts/st.sh\n");
  write_file(work_ / "ssh_config", "x");
  write_file(work_ / "conf.txt", "x");
  fs::create_directories(work_ / "src");
  const GitAudit audit = record();
  EXPECT_EQ(audit.existing().started_paths,
            (std::vector<std::string>{(work_ / "conf.txt").string(),
                                      (work_ / "ssh_config").string()}));
  EXPECT_EQ(audit.existing().absent_paths,
            (std::vector<std::string>{(work_ / "fsmon.sh").string(),
                                      (work_ / "keys/id").string(),
                                      (work_ / "lint.py").string(),
                                      (work_ / "scripts/st.sh").string(),
                                      (work_ / "tools/ed").string()}));
}

// Each word a command git runs from a value may take as a file, missing at the start, is
// held absent, as a path key's value is: an argument, an option's value given apart or
// glued, a "name=path" tail (also in a quoted option), what follows "env" (its
// assignments too), a shell function's body, an interpreter's script, a program by a
// path, a file read from a redirection. A plain program is found on PATH, a redirection's
// output is written, git's own plain words are its subcommands and revisions, and a word
// the shell builds is not spelled: none of those is held. Nor is any word of a value git
// runs no command from (a branch's merge ref, a name with a slash, a URL, an alias for
// git's own command, a key git does not know).
TEST_F(GitAuditTest, EveryWordACommandMayTakeAsAFileIsHeldAbsent) {
  struct Case {
    std::string config;
    std::vector<std::string> absent;  // relative to work_
  };
  const Case cases[] = {
      {"[core]\n\tsshCommand = ssh -F ssh_config\n", {"ssh_config"}},
      {"[core]\n\tsshCommand = ssh -Fssh_config\n", {"ssh_config"}},
      {"[core]\n\tsshCommand = ssh -o ProxyCommand=./proxy.sh\n", {"proxy.sh"}},
      {"[core]\n\tsshCommand = ssh -o 'ProxyCommand=./proxy.sh %h %p'\n", {"proxy.sh"}},
      {"[core]\n\tsshCommand = ssh -i keys/id\n", {"keys/id"}},
      {"[core]\n\tfsmonitor = env sh fsmon.sh\n", {"fsmon.sh"}},
      {"[core]\n\tfsmonitor = env -i RULES=rules.d sh -e fsmon.sh\n", {"fsmon.sh", "rules.d"}},
      {"[alias]\n\tlint = \"!f() { sh lint.sh; }; f\"\n", {"lint.sh"}},
      {"[alias]\n\tt = \"!(exec ./run-tests)\"\n", {"run-tests"}},
      {"[core]\n\tfsmonitor = sh fsmon.sh\n", {"fsmon.sh"}},
      {"[core]\n\tfsmonitor = bash fsmon.sh\n", {"fsmon.sh"}},
      {"[alias]\n\tcheck = !perl -w check.pl\n", {"check.pl"}},
      {"[core]\n\teditor = node edit.js --wait\n", {"edit.js"}},
      {"[alias]\n\tpy = !python3 -u lint.py\n", {"lint.py"}},
      {"[diff \"x\"]\n\ttextconv = conv --table=map.txt\n", {"map.txt"}},
      {"[credential]\n\thelper = store --file creds\n", {"creds"}},
      {"[gpg]\n\tprogram = ./bin/gpg\n", {"bin/gpg"}},
      {"[core]\n\teditor = ./tools/ed --wait\n", {"tools/ed"}},
      {"[alias]\n\ts = !sort < list.txt > sorted.txt 2>&1\n", {"list.txt"}},
      {"[core]\n\tpager = LESSKEY=keys.bin less -R\n", {"keys.bin"}},
      {"[alias]\n\tup = !git checkout main && git push -u origin HEAD\n", {}},
      {"[core]\n\tfsmonitor = true\n\tpager = less\n", {}},
      {"[core]\n\teditor = \"vim $HOME/notes *.md 1\"\n", {}},
      {"[branch \"main\"]\n\tremote = origin\n\tmerge = refs/heads/main\n", {}},
      {"[user]\n\tname = A/B Thor\n\temail = a@example.com\n", {}},
      {"[remote \"origin\"]\n\turl = ./other.git\n"
       "\tfetch = +refs/heads/*:refs/remotes/origin/*\n",
       {}},
      {"[alias]\n\tl = log -- docs/notes.md\n", {}},
      {"[core]\n\tfsmonitor = sh 'my x.sh'\n", {"my x.sh"}},
      {"[core]\n\tfsmonitor = sh my\\\\ x.sh\n", {"my x.sh"}},
      {"[core]\n\tsshCommand = ssh -F 'my cfg'\n", {"my cfg"}},
      {"[core]\n\tfsmonitor = \"sh -c 'sh run.sh'\"\n", {"run.sh"}},
      {"[core]\n\tfsmonitor = cd tools && sh x.sh\n", {"tools/x.sh"}},
      {"[core]\n\tfsmonitor = cd $TOOLS && sh x.sh\n", {"x.sh"}},
      {"[alias]\n\tst2 = -c core.fsmonitor=./x.sh status\n", {"x.sh"}},
      {"[alias]\n\tci = -c core.hooksPath=.githooks commit -- docs/a.md\n", {".githooks"}},
      {"[alias]\n\tci = \"!git -c core.hooksPath=hooks commit\"\n", {"hooks"}},
      {"[alias]\n\tlg = -c user.name=./x log\n", {}},
      {"[url \"ext::sh x.sh \"]\n\tinsteadOf = dummy:\n", {"x.sh"}},
      {"[remote \"origin\"]\n\turl = ext::sh fetch.sh\n", {"fetch.sh"}},
      {"[core]\n\tpager = LESSOPEN='|-./lo.sh %s' less -R\n", {"lo.sh"}},
      {"[core]\n\tfsmonitor = bash fsmon\n", {"fsmon"}},
      {"[alias]\n\tst2 = !GIT_CONFIG_GLOBAL=gitcfg git status\n", {"gitcfg"}},
      {"[alias]\n\tl = \"!git --git-dir=other/.git log\"\n", {"other/.git"}},
      {"[core]\n\tsshCommand = ssh -o UserKnownHostsFile=known_hosts --config=cfg\n",
       {"cfg"}},
      // A developer's everyday configuration: targets, revisions, patterns, script names and
      // flags are no files, and a placeholder of one would turn `make test` or `git log main`.
      {"[core]\n\tpager = less -FRX\n[alias]\n\tt = !make test\n"
       "\tchanges = !git diff --name-status main...HEAD\n"
       "\tsync = !git fetch origin && git rebase origin/main\n"
       "\tcleanup = !git branch --merged main | grep -v main | xargs git branch -d\n"
       "\tfmt = !go fmt ./... && go vet ./...\n\tbt = !npm run build && npm test\n"
       "\tpr = !gh pr create --fill\n\tstandup = !git log --since yesterday --oneline\n"
       "\taliases = !git config --get-regexp alias | sed 's/alias\\\\.\\\\(.*\\\\) \\\\(.*\\\\)/\\\\1 = \\\\2/'\n"
       "\tedit = !vim $(git status --short | awk -F: '$1 ~ /^M|A|U/ {print $2}')\n"
       "[filter \"lfs\"]\n\tclean = git-lfs clean -- %f\n\tprocess = git-lfs filter-process\n",
       {}},
      {"[unknown]\n\tsomething = run ./later.sh\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    fs::remove_all(work_);
    make_git_dir(work_ / ".git", c.config);
    const GitAudit audit = record();
    std::vector<std::string> expected;
    for (const std::string& p : c.absent) expected.push_back((work_ / p).string());
    EXPECT_EQ(audit.existing().absent_paths, expected);
    EXPECT_EQ(audit.existing().started_paths, std::vector<std::string>{});
  }
}

// A name the launcher holds itself (its placeholder at a name held absent) is passed
// over by identity: never judged nor set aside; the same file unheld is.
TEST_F(GitAuditTest, WhatTheLauncherHoldsIsNeverJudged) {
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "held" : "not held");
    fs::remove_all(work_);
    make_git_dir(work_ / ".git", "[core]\n\thooksPath = .hooks\n");
    GitAudit audit = record();
    ASSERT_EQ(audit.existing().absent_paths, std::vector<std::string>{(work_ / ".hooks").string()});
    write_file(work_ / ".hooks", "");
    struct stat st {};
    ASSERT_EQ(::lstat((work_ / ".hooks").c_str(), &st), 0);
    std::vector<HeldName> set;
    if (held) set.push_back({(work_ / ".hooks").string(), HoldKind::Absent, {st.st_dev, st.st_ino}});
    audit.pass_over(set);
    const std::string lines = joined(audit.set_aside_changes());
    EXPECT_EQ(lines.empty(), held) << lines;
    EXPECT_EQ(fs::exists(work_ / ".hooks"), held);
  }
}

// A made ".git" whose "commondir" leads to the user's git directory is set aside and
// named: git would act on the user's repository from the made one.
TEST_F(GitAuditTest, AMadeCommondirIntoTheUsersGitDirectoryIsSetAside) {
  make_git_dir(work_ / ".git", "");
  GitAudit audit = record();
  fs::create_directories(work_ / "x/.git");
  write_file(work_ / "x/.git/HEAD", "ref: refs/heads/main\n");
  write_file(work_ / "x/.git/commondir", "../../.git\n");
  const std::string lines = joined(audit.set_aside_changes());
  EXPECT_NE(lines.find((work_ / "x/.git/commondir").string() + " was written while the run went on"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("a git directory that was there before the run"), std::string::npos) << lines;
  EXPECT_TRUE(fs::exists(work_ / "x/.git/commondir.vesk-set-aside"));
  const auto made = audit.made_repositories_line();
  ASSERT_TRUE(made);
  EXPECT_NE(made->find((work_ / "x/.git/commondir.vesk-set-aside").string()), std::string::npos)
      << *made;
}

// Past a check's bound the line names only what commands made, never a directory that
// was there before the run; the check at the run's end has no bound and names every
// repository the run made.
TEST_F(GitAuditTest, PastTheBoundOnlyWhatWasMadeIsNamedAndTheEndJudgesAll) {
  // The directories there before the run carry a token no path holds by chance.
  constexpr std::string_view kBefore = "zq-before-run-";
  for (int i = 0; i < 20; ++i) {
    fs::create_directories(work_ / (std::string(kBefore) + std::to_string(i)));
  }
  GitAudit audit = record({}, {}, {.more_directories = 0});
  for (int i = 0; i < 30; ++i) fs::create_directories(work_ / ("new" + std::to_string(i)));
  for (int i = 0; i < 3; ++i) {
    made_repository(work_ / ("r" + std::to_string(i)), "[core]\n\tfsmonitor = x\n");
  }
  const std::string lines = joined(audit.set_aside_changes());
  EXPECT_NE(lines.find("the check at the run's end looks at every one"), std::string::npos) << lines;
  EXPECT_EQ(lines.find(kBefore), std::string::npos) << lines;
  (void)audit.set_aside_changes(GitCheckWhen::AtEnd);
  const auto made = audit.made_repositories_line();
  ASSERT_TRUE(made);
  for (int i = 0; i < 3; ++i) {
    const std::string repo = (work_ / ("r" + std::to_string(i))).string();
    EXPECT_NE(made->find(repo), std::string::npos) << *made;
    EXPECT_NE(made->find(repo + "/.git/config.vesk-set-aside"), std::string::npos) << *made;
  }
}

TEST(GitUserFilesTest, TheGlobalConfigurationsAreTheOnesGitReads) {
  struct Case {
    std::optional<std::string> xdg, global;
    std::vector<std::string> configs;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, {"/h/.config/git/config", "/h/.gitconfig"}},
      {"/x", std::nullopt, {"/x/git/config", "/h/.gitconfig"}},
      {"/x", "/g/cfg", {"/g/cfg"}},
  };
  for (const Case& c : cases) {
    const test_support::ScopedEnv home("HOME", "/h");
    const test_support::ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    const test_support::ScopedEnv global("GIT_CONFIG_GLOBAL", c.global);
    const GitUserFiles user = GitUserFiles::from_process();
    EXPECT_EQ(user.home, "/h");
    EXPECT_EQ(user.global_configs, c.configs);
  }
}

}  // namespace
}  // namespace vesk::sandbox
