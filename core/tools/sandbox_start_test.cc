// The launcher's own start: which backend program may run at all, and what it leaves on
// the host when the start is refused or the run ends.

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/tools/sandbox.h"
#include "tests/support/files.h"
#include "tests/support/shell_quote.h"
#include "tests/support/temp_dir.h"

namespace vesk::tools {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using Args = std::vector<std::string>;

// A backend in a fixed directory that is a link into the working directory (where
// commands write) is refused before anything starts it, its "--version" probe
// included; and the placeholders made for the refused run are gone again.
TEST(SandboxStartTest, ARefusedBackendIsNeverStartedAndLeavesNothingBehind) {
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  for (const char* d : {"bin", "home", "vesk", "work/.git", "work/tools"}) {
    fs::create_directories(root / d);
  }
  const fs::path ran = root / "planted-ran";
  for (const char* name : {"bwrap", "nsjail"}) {
    const fs::path planted = root / "work/tools" / name;
    test_support::write_file(planted, "#!/bin/sh\ntouch " + test_support::shell_quote(ran) + "\n");
    fs::permissions(planted, fs::perms::owner_all);
    fs::create_symlink(planted, root / "bin" / name);
  }
  for (const char* backend : {"bwrap", "nsjail", "auto"}) {
    SCOPED_TRACE(backend);
    SandboxHost host;
    host.cwd = (root / "work").string();
    host.home = (root / "home").string();
    host.vesk_home = (root / "vesk").string();
    host.program = "/bin/true";
    host.backend_dirs = {(root / "bin").string()};
    config::SandboxConfig c;
    c.backend = backend;
    auto r = run_in_sandbox(c, host, Args{});
    ASSERT_FALSE(r.has_value());
    const std::string program = std::string(backend) == "bwrap" ? "bwrap" : "nsjail";
    EXPECT_EQ(r.error().message(), "the sandbox program " + (root / "work/tools" / program).string() +
                                       " lies in " + (root / "work").string() +
                                       ", which the sandbox makes writable");
    EXPECT_FALSE(fs::exists(ran));
    for (const char* left : {"work/.git/commondir", "work/.git/config.worktree"}) {
      EXPECT_FALSE(fs::exists(root / left)) << left;
    }
  }
}

// A link where a kept git directory's hooks, configuration or pointer files lie, or a
// ".git" link, lies where commands write: a bind would cover only where it leads, and a
// command could point the link at what it made. The start is refused; a ".git" link
// above every writable directory (which no command can replace) is followed.
TEST(SandboxStartTest, ALinkInAKeptGitDirectoryRefusesTheStart) {
  for (const char* link : {"work/.git", "work/.git/hooks", "work/.git/config",
                           "work/.git/commondir", "work/.git/config.worktree"}) {
    SCOPED_TRACE(link);
    TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    fs::create_directories(root / "work");
    fs::create_directories(root / "real.git/hooks");
    fs::create_directories(root / "elsewhere");
    if (std::string(link) == "work/.git") {
      fs::create_directory_symlink(root / "real.git", root / link);
    } else {
      fs::create_directories(root / "work/.git");
      fs::create_symlink(root / "elsewhere", root / link);
    }
    SandboxHost host;
    host.cwd = (root / "work").string();
    auto r = prepare_sandbox_host(config::SandboxConfig{}, host);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "cannot keep " + (root / link).string() +
                                       " read-only: it is a link, and a bind covers only where "
                                       "it leads");
  }
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  fs::create_directories(root / "real.git");
  fs::create_directories(root / "top/work");
  fs::create_directory_symlink(root / "real.git", root / "top/.git");
  SandboxHost host;
  host.cwd = (root / "top/work").string();
  EXPECT_TRUE(prepare_sandbox_host(config::SandboxConfig{}, host).has_value());
}

// A placeholder is removed only while it is the file made: one of the same content put
// in its place (the user's own), a link or a directory stays.
TEST(SandboxStartTest, OnlyThePlaceholderMadeIsRemoved) {
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  test_support::write_file(root / "kept", "");
  struct Case {
    std::string name;
    std::string replace;  // run in `root` while the backend runs
    bool removed;
  };
  const Case cases[] = {
      {"untouched", "", true},
      {"same bytes, another file", "rm p && : > p", false},
      {"a link", "rm p && ln -s kept p", false},
      {"a directory", "rm p && mkdir p", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const fs::path p = root / "p";
    fs::remove_all(p);
    test_support::write_file(p, "");
    const int held = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    ASSERT_EQ(::fstat(held, &st), 0);
    const Placeholder made{p.string(), "", st.st_dev, st.st_ino, held};
    auto r = run_backend("/bin/sh", Args{"sh", "-c", "cd \"$0\" && " + (k.replace.empty() ? ":" : k.replace), root.string()},
                         std::vector<Placeholder>{made});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, 0);
    EXPECT_EQ(fs::exists(fs::symlink_status(p)), !k.removed);
    EXPECT_TRUE(fs::exists(root / "kept"));
  }
}

}  // namespace
}  // namespace vesk::tools
