// Runs the scripts a newcomer starts with: scripts/install-deps against stand-ins for
// dpkg-query and apt-get, and scripts/vesk in a copy of the tree whose build is a small
// real ninja build, so that what it writes before vesk starts is seen as a user sees it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/send_signal.h"
#include "tests/support/deadline.h"
#include "tests/support/files.h"
#include "tests/support/pty.h"
#include "tests/support/run_program.h"
#include "tests/support/shell_quote.h"
#include "tests/support/temp_dir.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::read_file;
using test_support::run_program;
using test_support::shell_quote;
using test_support::write_file;

void write_program(const fs::path& path, std::string_view text) {
  write_file(path, text);
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
}

std::string path_with(const fs::path& dir) {
  const char* path = std::getenv("PATH");
  return dir.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}

// dpkg-query reports each package it is asked about as installed, except those the
// test lists in "known" ("unknown" for one that dpkg does not know, which it complains
// about as the real one does); each call leaves a line in a log. apt-get logs its
// arguments; sudo runs its command (the script uses it when not run as root).
class InstallDepsTest : public ::testing::Test {
 protected:
  InstallDepsTest() {
    write_program(bin_ / "dpkg-query",
                  "#!/bin/sh\n"
                  "echo call >> \"$FAKE_DIR/dpkg-calls\"\n"
                  "status=0\n"
                  "for p in \"$@\"; do\n"
                  "  case \"$p\" in -*) continue ;; esac\n"
                  "  if grep -qx \"$p unknown\" \"$FAKE_DIR/known\"; then\n"
                  "    echo \"dpkg-query: no packages found matching $p\" >&2; status=1\n"
                  "  elif ! grep \"^$p \" \"$FAKE_DIR/known\"; then\n"
                  "    echo \"$p install ok installed\"\n"
                  "  fi\n"
                  "done\n"
                  "exit $status\n");
    write_program(bin_ / "apt-get", "#!/bin/sh\necho \"$*\" >> \"$FAKE_DIR/apt-calls\"\n");
    write_program(bin_ / "sudo", "#!/bin/sh\nexec \"$@\"\n");
    write_file(fake_ / "known", "");
  }

  test_support::ProgramResult run() {
    return run_program({script()}, {{"PATH", path_with(bin_)}, {"FAKE_DIR", fake_.string()}});
  }

  // The script with its standard error a file, as `scripts/install-deps 2>log` gives it:
  // what the result holds as standard error is that file.
  test_support::ProgramResult run_with_errors_in_a_file() {
    const fs::path log = fake_ / "errors log";
    auto r = run_program({"/bin/sh", "-c", shell_quote(script()) + " 2>" + shell_quote(log.string())},
                         {{"PATH", path_with(bin_)}, {"FAKE_DIR", fake_.string()}});
    r.err = read_file(log);
    return r;
  }

  static std::string script() {
    return (fs::path(VESK_SOURCE_DIR) / "scripts/install-deps").string();
  }

  test_support::TempDir dir_{"vesk-e2e-install-deps"};
  fs::path fake_ = dir_.path();
  fs::path bin_ = dir_.path() / "bin";
};

TEST_F(InstallDepsTest, OneQueryFindsEveryPackageThatIsNotInstalled) {
  write_file(fake_ / "known",
             "cmake deinstall ok config-files\n"  // removed, its configuration kept
             "ripgrep unknown\n"
             // Known for two architectures, installed for one.
             "git deinstall ok config-files\n"
             "git install ok installed\n"
             // Installed and held at its version, or to be removed later: present. An
             // install of a held package would try to upgrade it and fail.
             "bash hold ok installed\n"
             "python3 deinstall ok installed\n"
             // Unpacked but broken, waiting to be installed again: missing.
             "pkg-config install reinstreq half-installed\n");
  const auto r = run();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");  // standard output belongs to the program started after it
  EXPECT_EQ(r.err, "Installing: cmake pkg-config ripgrep\n");
  EXPECT_EQ(read_file(fake_ / "dpkg-calls"), "call\n");
  EXPECT_EQ(read_file(fake_ / "apt-calls"),
            "update -qq\ninstall -y -qq --no-install-recommends cmake pkg-config ripgrep\n");
}

// Another package manager holds the lock for the first call: the script waits, says so
// once, and goes on. What apt-get writes on either stream reaches standard error, neither
// written over by the other nor over what the script said before (standard error is a
// file here, which opening it again by name would empty), and nothing reaches standard
// output.
TEST_F(InstallDepsTest, AHeldLockIsWaitedForAndNothingReachesStandardOutput) {
  write_file(fake_ / "known", "cmake deinstall ok config-files\n");
  write_file(fake_ / "locked", "");
  write_program(bin_ / "apt-get",
                "#!/bin/sh\n"
                "echo \"$*\" >> \"$FAKE_DIR/apt-calls\"\n"
                "if [ -e \"$FAKE_DIR/locked\" ]; then\n"
                "  rm \"$FAKE_DIR/locked\"\n"
                "  echo 'E: Could not get lock /var/lib/apt/lists/lock. It is held by process 1 "
                "(apt-get)' >&2\n"
                "  exit 100\n"
                "fi\n"
                "echo \"apt-get $1 done\"\n"
                "echo \"W: a warning of apt-get $1\" >&2\n");
  const auto r = run_with_errors_in_a_file();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Installing: cmake\n"
            "install-deps: another package manager holds its lock; waiting for it\u2026\n"
            "apt-get update done\n"
            "W: a warning of apt-get update\n"
            "W: a warning of apt-get install\n");
  EXPECT_EQ(read_file(fake_ / "apt-calls"),
            "update -qq\nupdate -qq\ninstall -y -qq --no-install-recommends cmake\n");
}

TEST_F(InstallDepsTest, NothingIsInstalledWhenEverythingIsThere) {
  const auto r = run();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(fake_ / "dpkg-calls"), "call\n");
  EXPECT_FALSE(fs::exists(fake_ / "apt-calls"));
}

// scripts/vesk in a tree of its own: install-deps does nothing, and scripts/build makes
// "vesk" (a shell script that echoes its arguments) through three ninja steps. As in the
// real build, every ninja run first checks the source directories (a step that does
// nothing when they are unchanged), and a change there makes ninja configure again.
class VeskScriptTest : public ::testing::Test {
 protected:
  VeskScriptTest() {
    const fs::path source = fs::path(VESK_SOURCE_DIR) / "scripts/vesk";
    write_program(root_ / "scripts/vesk", read_file(source));
    write_program(root_ / "scripts/install-deps", "#!/bin/sh\nexit 0\n");
    write_source("#!/bin/sh\necho \"vesk $*\"\n");
    build_with("");
  }

  void write_source(std::string_view text) { write_program(root_ / "src", text); }

  // A scripts/build whose ninja build runs `step` before each step that makes vesk.
  void build_with(std::string_view step) {
    std::string s =
        "#!/bin/sh\n"
        "set -e\n"
        "[ \"$1\" = Release ]\n"
        "mkdir -p \"$2\"\n"
        "cat > \"$2/build.ninja\" <<'EOF'\n"
        "rule check\n"
        "  command = test -e globs || touch globs\n"
        "  description = Re-checking globbed directories...\n"
        "  restat = 1\n"
        "rule configure\n"
        "  command = touch build.ninja\n"
        "  description = Re-running CMake...\n"
        "  generator = 1\n"
        "build always: phony\n"
        "build globs: check always\n"
        "build build.ninja: configure globs\n"
        "rule cp\n"
        "  command = ";
    s += step;
    s +=
        "cp $in $out && chmod +x $out\n"
        "build a: cp ../../src\n"
        "build b: cp a\n"
        "build vesk: cp b\n"
        "EOF\n"
        "exec ninja -C \"$2\"\n";
    write_program(root_ / "scripts/build", s);
  }

  std::vector<std::string> argv(std::vector<std::string> args) const {
    args.insert(args.begin(), (root_ / "scripts/vesk").string());
    return args;
  }

  test_support::TempDir dir_{"vesk-e2e-vesk-script"};
  fs::path root_ = dir_.path() / "a tree";
};

TEST_F(VeskScriptTest, ABuildSaysSoAndNothingIsSaidWhenNothingIsToBeBuilt) {
  const auto first = run_program(argv({"one", "two words"}));
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "vesk one two words\n");
  // The start of the build, and no more: its output only when it fails, and the count
  // off a terminal only every 30 seconds.
  EXPECT_EQ(first.err, "building vesk (first run: several minutes)\u2026\n");

  const auto again = run_program(argv({"--version"}));
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "vesk --version\n");
  EXPECT_EQ(again.err, "");

  // A changed source in the built tree: ninja's build announces itself as well.
  write_source("#!/bin/sh\necho \"new vesk $*\"\n");
  const auto an_hour_ago = fs::file_time_type::clock::now() - 1h;
  for (const char* built : {"a", "b", "vesk"}) {
    fs::last_write_time(root_ / "build/release" / built, an_hour_ago);
  }
  const auto rebuilt = run_program(argv({"three"}));
  EXPECT_EQ(rebuilt.status, 0) << rebuilt.err;
  EXPECT_EQ(rebuilt.out, "new vesk three\n");
  EXPECT_EQ(rebuilt.err, "building vesk\u2026\n");
}

TEST_F(VeskScriptTest, AFailedBuildShowsItsOutputAndStartsNothing) {
  build_with("echo the compiler says no && false && ");
  const auto r = run_program(argv({"task"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("building vesk (first run: several minutes)\u2026\n")) << r.err;
  EXPECT_NE(r.err.find("the compiler says no"), std::string::npos) << r.err;
}

TEST_F(VeskScriptTest, OnATerminalTheCountIsRewrittenOnOneLine) {
  test_support::PtyProcess p(argv({"task"}), {});
  ASSERT_EQ(p.wait_exit(), 0) << p.output();
  const std::string& out = p.output();
  // After the notice's line, a count for each step, each over the last, on one line;
  // the count is cleared before vesk writes, which starts on a clean line.
  const std::string notice = "building vesk (first run: several minutes)\u2026\r\n";
  const size_t from = out.find(notice);
  const size_t to = out.find("building vesk\r\x1b[Kvesk task");
  ASSERT_NE(from, std::string::npos) << out;
  ASSERT_NE(to, std::string::npos) << out;
  const std::string counts = out.substr(from + notice.size(), to - from - notice.size());
  EXPECT_EQ(counts.find('\n'), std::string::npos) << out;
  size_t shown = 0;
  for (size_t at = counts.find("\r\x1b[K["); at != std::string::npos;
       at = counts.find("\r\x1b[K[", at + 1)) {
    ++shown;
  }
  EXPECT_GE(shown, 3u) << out;
}

TEST_F(VeskScriptTest, ASecondRunWaitsForTheBuildUnderWayAndSaysSo) {
  ASSERT_EQ(run_program(argv({"first"})).status, 0);
  // A build under way in the tree holds its lock.
  const fs::path lock_path = root_ / "build/.release.lock";
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  test_support::PtyProcess p(argv({"second"}), {});
  EXPECT_TRUE(p.wait_for("waiting for another build of vesk to end\u2026")) << p.output();
  ::close(lock);
  ASSERT_EQ(p.wait_exit(), 0) << p.output();
  EXPECT_NE(p.output().find("vesk second"), std::string::npos) << p.output();
}

TEST_F(VeskScriptTest, AJobLimitThatIsNoPositiveNumberIsRefusedByName) {
  // Refused before and after the first build alike (the first goes through cmake
  // --build, later ones through ninja, which takes 0 for no limit at all).
  for (const bool built : {false, true}) {
    if (built) {
      ASSERT_EQ(run_program(argv({"first"})).status, 0);
    }
    for (const char* jobs : {"junk", "0", "-2", "2 3"}) {
      SCOPED_TRACE(std::string(built ? "built, " : "fresh, ") + "'" + jobs + "'");
      const auto r = run_program(argv({"task"}), {{"CMAKE_BUILD_PARALLEL_LEVEL", jobs}});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, std::string("scripts/vesk: CMAKE_BUILD_PARALLEL_LEVEL must be a whole "
                                   "number above 0, not '") +
                           jobs + "'\n");
    }
  }
  const auto limited = run_program(argv({"task"}), {{"CMAKE_BUILD_PARALLEL_LEVEL", "2"}});
  EXPECT_EQ(limited.status, 0) << limited.err;
  EXPECT_EQ(limited.out, "vesk task\n");
}

TEST_F(VeskScriptTest, ARunKilledOutrightLeavesNoLogBehindAndItsBuildReleasesTheTree) {
  // The first step says that the build is under way, then waits to be let go.
  build_with("touch ../../started && while [ ! -e ../../go ]; do sleep 0.1; done && ");
  const fs::path tmp = dir_.path() / "temp files";
  fs::create_directories(tmp);
  test_support::PtyProcess p(argv({"task"}), {{"TMPDIR", tmp.string()}});
  ASSERT_TRUE(test_support::wait_until([&] { return fs::exists(root_ / "started"); }))
      << p.output();
  ASSERT_TRUE(base::send_signal(p.pid(), SIGKILL));
  EXPECT_EQ(p.wait_exit(), 128 + SIGKILL);
  EXPECT_TRUE(fs::is_empty(tmp)) << fs::directory_iterator(tmp)->path();
  write_file(root_ / "go", "");
  // The build left behind ends, and the next run may build the tree.
  const int lock = ::open((root_ / "build/.release.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  EXPECT_TRUE(test_support::wait_until([&] { return ::flock(lock, LOCK_EX | LOCK_NB) == 0; }));
  ::close(lock);
}

// scripts/test in a tree of its own, with ctest a stand-in that reports two tests and,
// when the test asks, says that it runs and waits to be let go.
TEST(TestScriptTest, TheSummaryFollowsTheSuiteAndARunKilledOutrightLeavesNoLogBehind) {
  test_support::TempDir dir{"vesk-e2e-test-script"};
  const fs::path root = dir.path() / "a tree";
  const fs::path bin = dir.path() / "bin";
  const fs::path tmp = dir.path() / "temp files";
  fs::create_directories(tmp);
  write_program(root / "scripts/test", read_file(fs::path(VESK_SOURCE_DIR) / "scripts/test"));
  write_program(root / "scripts/install-deps", "#!/bin/sh\nexit 0\n");
  write_program(root / "scripts/build", "#!/bin/sh\nmkdir -p \"$2\"\n");
  write_program(bin / "ctest",
                "#!/bin/sh\n"
                "echo '  1/2 Test  #1: A.quick ....   Passed    1.25 sec'\n"
                "echo '  2/2 Test  #2: A.slow .....   Passed    4.50 sec'\n"
                "if [ -n \"$HOLD\" ]; then touch \"$HOLD/runs\"\n"
                "  while [ -d \"$HOLD\" ] && [ ! -e \"$HOLD/go\" ]; do sleep 0.1; done\n"
                "fi\n"
                "echo '100% tests passed, 0 tests failed out of 2'\n");
  const std::map<std::string, std::string> env = {{"PATH", path_with(bin)},
                                                  {"TMPDIR", tmp.string()}};

  const auto r = run_program({(root / "scripts/test").string()}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("Slowest tests (seconds):\n"
                              "      4.50  A.slow\n"
                              "      1.25  A.quick\n"
                              "2 passed, 0 failed\n"))
      << r.out;
  EXPECT_TRUE(fs::is_empty(tmp));

  auto held = env;
  held["HOLD"] = dir.path().string();
  test_support::PtyProcess p({(root / "scripts/test").string()}, held);
  ASSERT_TRUE(test_support::wait_until([&] { return fs::exists(dir.path() / "runs"); }))
      << p.output();
  ASSERT_TRUE(base::send_signal(p.pid(), SIGKILL));
  EXPECT_EQ(p.wait_exit(), 128 + SIGKILL);
  EXPECT_TRUE(fs::is_empty(tmp)) << fs::directory_iterator(tmp)->path();
  write_file(dir.path() / "go", "");
}

}  // namespace
}  // namespace vesk
