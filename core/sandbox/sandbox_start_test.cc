// The launcher's own start: which backend program may run at all, and what it leaves on
// the host when the start is refused or the run ends.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/send_signal.h"
#include "core/sandbox/sandbox.h"
#include "core/sandbox/sandbox_backend.h"
#include "core/sandbox/sandbox_launch.h"
#include "core/sandbox/sandbox_placeholder.h"
#include "tests/support/files.h"
#include "tests/support/in_directory.h"
#include "tests/support/shell_quote.h"
#include "tests/support/temp_dir.h"

namespace vesk::sandbox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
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
    const test_support::InDirectory in_cwd(host.cwd);
    host.home = (root / "home").string();
    host.vesk_home = (root / "vesk").string();
    host.program = "/bin/true";
    host.backend_dirs = {(root / "bin").string()};
    config::SandboxConfig c;
    c.backend = backend;
    auto r = run_in_sandbox(c, std::move(host), Args{});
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

// A terminating signal that comes while the launcher starts, after it made the
// placeholders (here from the backend's "--version" probe), waits until the backend
// runs and is then passed on to it: the run ends as the signal ends the backend, and
// nothing made for it is left. (Were it not held, it would end the launcher then and
// there, and the placeholders would stay; were the backend to keep the launcher's
// blocked signals, it would never see it.)
TEST(SandboxStartTest, ASignalWhileTheLauncherStartsIsPassedOnOnceTheBackendRuns) {
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  for (const char* d : {"bin", "vesk", "work/.git"}) fs::create_directories(root / d);
  const fs::path backend = root / "bin/bwrap";
  test_support::write_file(backend,
                           "#!/bin/sh\n"
                           "if [ \"$1\" = --version ]; then kill -TERM \"$PPID\"; exit 0; fi\n"
                           "exec sleep 600\n");
  fs::permissions(backend, fs::perms::owner_all);
  if (auto ok = check_backend(backend.string(), {}); !ok) {
    GTEST_SKIP() << "the temporary directory does not pass for a backend's: "
                 << ok.error().message();
  }
  const char* made[] = {"work/.git/commondir", "work/.git/config.worktree", "work/.veskrc"};
  const pid_t launcher = ::fork();
  ASSERT_GE(launcher, 0);
  if (launcher == 0) {
    SandboxHost host;
    host.cwd = (root / "work").string();
    const test_support::InDirectory in_cwd(host.cwd);
    host.vesk_home = (root / "vesk").string();
    host.program = "/bin/true";
    host.backend_dirs = {(root / "bin").string()};
    host.settings_files = {(root / "work/.veskrc").string()};
    // The launcher runs in the working directory it binds.
    if (::chdir(host.cwd.c_str()) != 0) ::_exit(101);
    config::SandboxConfig c;
    c.backend = "bwrap";
    auto r = run_in_sandbox(c, std::move(host), Args{});
    ::_exit(r ? *r : 100);
  }
  int status = 0;
  pid_t ended = 0;
  // Bounded, for a launcher that never passes the signal on.
  const auto end = std::chrono::steady_clock::now() + 60s;
  while ((ended = ::waitpid(launcher, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  if (ended == 0) {
    base::send_signal(launcher, SIGKILL);
    ::waitpid(launcher, &status, 0);
    FAIL() << "the signal never reached the backend";
  }
  ASSERT_TRUE(WIFEXITED(status)) << "the launcher died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
  for (const char* left : made) EXPECT_FALSE(fs::exists(root / left)) << left;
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
    auto claimed = claim_placeholder((root / "placeholders").string(), p.string(), "");
    ASSERT_TRUE(claimed.has_value() && claimed->has_value());
    std::vector<Placeholder> made;
    made.push_back(std::move(**claimed));
    auto signals = LauncherSignals::block();
    ASSERT_TRUE(signals.has_value());
    auto r = run_backend("/bin/sh", Args{"sh", "-c", "cd \"$0\" && " + (k.replace.empty() ? ":" : k.replace), root.string()},
                         std::move(made), *signals);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, 0);
    EXPECT_EQ(fs::exists(fs::symlink_status(p)), !k.removed);
    EXPECT_TRUE(fs::exists(root / "kept"));
  }
}

}  // namespace
}  // namespace vesk::sandbox
