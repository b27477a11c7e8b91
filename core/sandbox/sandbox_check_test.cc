// The channel of the check after each command: the sandboxed program's request waits
// for the launcher's check, an answer given up on is never taken for a later request's,
// and a launcher that is gone or does not answer is said.

#include "core/sandbox/sandbox_check.h"

#include "core/sandbox/sandbox_mount_check.h"
#include "core/sandbox/sandbox_mounts.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <optional>
#include <stdexcept>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace vesk::sandbox {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// The launcher's end, and the program's.
struct Ends {
  std::vector<int> inherited;
  CheckChannel channel = *CheckChannel::open(inherited);

  // The program's end as the sandboxed program holds it: a copy of its own.
  std::shared_ptr<LauncherCheck> program(std::chrono::milliseconds bound) const {
    return std::make_shared<LauncherCheck>(::dup(inherited.at(0)), bound);
  }

  // Serves requests as they come until `count` checks have answered one (a check that
  // took only a background request answers none), each check counted in `checks` once
  // its work is done.
  std::thread launcher(int count, std::atomic<int>& checks) {
    return std::thread([this, count, &checks] {
      for (int served = 0; served < count;) {
        pollfd asked{channel.fd(), POLLIN, 0};
        ASSERT_EQ(::poll(&asked, 1, 30000), 1);
        bool answers = false;
        ASSERT_TRUE(channel.serve(
            [&] {
              std::this_thread::sleep_for(20ms);  // answered only after this
              ++checks;
              return std::vector<std::string>();
            },
            [&](bool answered) { answers = answered; }));
        served += answers ? 1 : 0;
      }
    });
  }
};

TEST(SandboxCheckTest, EachRequestWaitsForItsCheck) {
  Ends ends;
  ASSERT_EQ(ends.inherited.size(), 1u);
  EXPECT_EQ(std::getenv(kGitCheckFdVar), std::to_string(ends.inherited[0]));
  EXPECT_EQ(::fcntl(ends.channel.fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(::fcntl(ends.inherited[0], F_GETFD) & FD_CLOEXEC, 0);
  // The program takes a copy of its own here (the channel closes the one it holds).
  ::setenv(kGitCheckFdVar, std::to_string(::dup(ends.inherited[0])).c_str(), 1);
  const std::shared_ptr<LauncherCheck> program = LauncherCheck::take_from_environment();
  ASSERT_NE(program, nullptr);
  EXPECT_EQ(std::getenv(kGitCheckFdVar), nullptr);  // commands do not inherit it
  std::atomic<int> checks = 0;
  std::thread launcher = ends.launcher(2, checks);
  for (int i = 1; i <= 2; ++i) {
    const auto answered = program->after_command();
    ASSERT_TRUE(answered.has_value());
    EXPECT_TRUE(answered->empty());
    EXPECT_EQ(checks, i);
  }
  launcher.join();
}

// The record of what the wall holds reaches the sandboxed program whole (taken, and its
// variable unset, with the socket), and the standing facts say it for the whole run: the
// count of repositories with its noun in the right number, and the private /tmp.
TEST(SandboxCheckTest, TheProgramTakesTheWalledPathsAndTheirStandingFacts) {
  Ends ends;
  const Walled walled{
      .repositories = 1, .read_only = {"/w/.git", "/w/odd\nname"}, .in_place = {"/w/lib"}};
  const int fd = *sealed_text("vesk-walled", encode_walled(walled), "the walled paths");
  ::setenv(kGitCheckFdVar, std::to_string(::dup(ends.inherited[0])).c_str(), 1);
  ::setenv(kWalledFdVar, std::to_string(fd).c_str(), 1);
  const std::shared_ptr<const LauncherCheck> program = LauncherCheck::take_from_environment();
  ASSERT_NE(program, nullptr);
  EXPECT_EQ(std::getenv(kWalledFdVar), nullptr);
  EXPECT_EQ(program->walled(), walled);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the program keeps no copy for its commands";
  const Lines facts{"the git directories of 1 repository are read-only in this sandboxed run: "
                    "commits, branches and stashes are the user's to make",
                    std::string(kPrivateTmpLine)};
  EXPECT_EQ(program->standing_facts(), facts);
  EXPECT_EQ(program->standing_facts(), facts) << "the same for the whole run";
  EXPECT_EQ(read_only_git_line(3), "the git directories of 3 repositories are read-only in this "
                                   "sandboxed run: commits, branches and stashes are the user's "
                                   "to make");

  // No repository walled: /tmp is said all the same.
  EXPECT_EQ(LauncherCheck(::dup(ends.inherited[0]), 1s).standing_facts(),
            Lines({std::string(kPrivateTmpLine)}));
  // A start in the home directory says so, and what to do; the repository the working
  // directory lies in, when not its own, is named. Both go through the record.
  const Walled home{.repositories = 1,
                    .read_only = {"/h/.git"},
                    .enclosing = "/h",
                    .read_only_cwd = "/h"};
  EXPECT_EQ(*decode_walled(encode_walled(home)), home);
  const Lines lines = walled_start_lines(home);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("the working directory /h is read-only in this sandboxed run"))
      << lines[0];
  EXPECT_NE(lines[0].find("start vesk in a project directory, or name one in write_dirs"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("the working directory lies in the repository at /h"),
            std::string::npos)
      << lines[1];
  for (const std::string_view bad : {std::string_view(""), std::string_view("x\0", 2),
                                     std::string_view("1\0q/w\0", 6),
                                     std::string_view("1\0r/w", 5)}) {
    EXPECT_FALSE(decode_walled(bad).has_value()) << bad;
  }
}

// A start in a subdirectory of a repository (past an empty ".git", which git takes for
// none), or in a linked worktree of one lying outside the writable directories: the git
// directories it leads to are read-only inside, and named; one the record walks (in a
// writable directory) is not.
TEST(SandboxCheckTest, TheRepositoryAStartLiesInIsFoundUpward) {
  const auto root = std::filesystem::temp_directory_path() /
                    ("vesk-enclosing-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  const auto main_git = root / "main/.git";
  std::filesystem::create_directories(main_git / "worktrees/wt");
  // Git directories git takes: a HEAD, "objects" and "refs" (the worktree's through its
  // "commondir").
  std::filesystem::create_directories(main_git / "objects");
  std::filesystem::create_directories(main_git / "refs");
  std::ofstream(main_git / "HEAD") << "ref: refs/heads/main\n";
  std::ofstream(main_git / "worktrees/wt/HEAD") << "ref: refs/heads/wt\n";
  // An empty ".git" on the way, which git passes over as no repository.
  std::filesystem::create_directories(root / "main/src/.git");
  std::filesystem::create_directories(root / "main/src/deep");
  std::filesystem::create_directories(root / "wt/sub");
  std::ofstream(root / "wt/.git") << "gitdir: " << (main_git / "worktrees/wt").string() << "\n";
  std::ofstream(main_git / "worktrees/wt/commondir") << "../..\n";
  std::filesystem::create_directories(root / "none");
  const std::string r = root.string();
  const std::vector<SandboxMount> mounts = {{"/", false}, {r + "/main/src", true},
                                            {r + "/wt", true}, {r + "/none", true}};
  EXPECT_EQ(enclosing_read_only_git(mounts, r + "/main/src/deep"),
            Lines({r + "/main/.git"}));
  EXPECT_EQ(enclosing_read_only_git(mounts, r + "/wt/sub"),
            Lines({r + "/main/.git/worktrees/wt", r + "/main/.git"}));
  EXPECT_EQ(enclosing_read_only_git(mounts, r + "/none"), Lines());
  // The start line names the repository git finds, not the empty ".git" on the way.
  EXPECT_EQ(enclosing_top(r + "/main/src/deep"), r + "/main");
  EXPECT_EQ(enclosing_top(r + "/main"), "");
  const std::vector<SandboxMount> whole = {{"/", false}, {r + "/main", true}};
  EXPECT_EQ(enclosing_read_only_git(whole, r + "/main/src"), Lines());
  const std::vector<SandboxMount> unseen = {{r + "/main/src", true}};
  EXPECT_EQ(enclosing_read_only_git(unseen, r + "/main/src"), Lines()) << "not there inside";
  std::filesystem::remove_all(root);
}

TEST(SandboxCheckTest, AnAnswerGivenUpOnIsNotTakenForTheNextRequest) {
  Ends ends;
  // Long enough for a check under load, short enough to be waited out.
  const auto program = ends.program(2s);
  const auto silent = program->after_command();
  ASSERT_FALSE(silent.has_value());
  EXPECT_TRUE(silent.error().message().starts_with("the launcher did not answer within "))
      << silent.error().message();
  EXPECT_EQ(program->failures(), 1u);  // the call's result is failed (see guarded_run)
  // The launcher answers the request given up on, late; the next request waits for
  // its own answer all the same.
  ASSERT_TRUE(ends.channel.serve([] { return std::vector<std::string>{"late"}; }));
  std::atomic<int> checks = 0;
  std::thread launcher = ends.launcher(1, checks);
  const auto answered = program->after_command();
  ASSERT_TRUE(answered.has_value());
  EXPECT_TRUE(answered->empty());  // not the late answer's lines
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(program->failures(), 1u);
  launcher.join();
}

TEST(SandboxCheckTest, ALauncherThatIsGoneIsSaid) {
  Ends ends;
  const auto program = ends.program(30s);
  { const CheckChannel gone = std::move(ends.channel); }
  const auto asked = program->after_command();
  ASSERT_FALSE(asked.has_value());
  EXPECT_EQ(asked.error().message(), "the launcher is gone");
}

// A check that throws (no memory, a system, parse or file system error, or anything
// else) fails that request alone, with its reason; the launcher goes on serving, and the
// next request is checked as usual.
TEST(SandboxCheckTest, ACheckThatThrowsFailsThatRequestAlone) {
  Ends ends;
  const auto program = ends.program(30s);
  const std::string long_reason(2 * CheckFailure::kMaxText, 'r');
  struct Case {
    std::function<std::vector<std::string>()> check;
    std::string said;
  } cases[] = {
      {[]() -> Lines { throw std::bad_alloc(); }, std::bad_alloc().what()},
      {[]() -> Lines { throw std::system_error(EIO, std::generic_category(), "read"); },
       std::system_error(EIO, std::generic_category(), "read").what()},
      {[]() -> Lines {
         throw std::filesystem::filesystem_error("walk", std::make_error_code(std::errc::io_error));
       },
       std::filesystem::filesystem_error("walk", std::make_error_code(std::errc::io_error)).what()},
      {[]() -> Lines { throw 7; }, "unknown exception"},
      {[&]() -> Lines { throw std::runtime_error(long_reason); },
       long_reason.substr(0, CheckFailure::kMaxText)},
      {[]() -> Lines { throw std::runtime_error(""); }, "no reason given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    std::thread launcher([&] {
      pollfd asked{ends.channel.fd(), POLLIN, 0};
      ASSERT_EQ(::poll(&asked, 1, 30000), 1);
      EXPECT_TRUE(ends.channel.serve(c.check));
    });
    const auto answered = program->after_command();
    launcher.join();
    ASSERT_FALSE(answered.has_value());
    EXPECT_EQ(answered.error().message(), "the launcher's check failed: " + c.said);
  }
  std::atomic<int> checks = 0;
  std::thread launcher = ends.launcher(1, checks);
  EXPECT_TRUE(program->after_command().has_value());
  EXPECT_EQ(checks, 1);
  launcher.join();
}

// Calls made in parallel while a check runs are all answered by the next check, one
// for them all (it starts after they came), each with that check's lines; the first
// call, whose request came before, gets the first check's. A channel that answered
// only the first of the requests waiting would leave the others waiting out their bound.
TEST(SandboxCheckTest, RequestsThatComeDuringACheckShareTheNextOne) {
  Ends ends;
  const auto program = ends.program(30s);
  constexpr size_t kLater = 5;
  std::atomic<int> checks = 0;
  std::thread launcher([&] {
    for (int served = 0; served < 2; ++served) {
      pollfd asked{ends.channel.fd(), POLLIN, 0};
      ASSERT_EQ(::poll(&asked, 1, 30000), 1);
      ASSERT_TRUE(ends.channel.serve([&] {
        const int n = ++checks;
        // The first check goes on until every later request has been sent.
        for (auto end = std::chrono::steady_clock::now() + 30s;
             n == 1 && program->waiting() < 1 + kLater && std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(1ms)) {
        }
        return Lines{"check " + std::to_string(n), "second line"};
      }));
    }
  });
  Result<Lines> first;
  std::thread first_call([&] { first = program->after_command(); });
  // The later calls ask once the first check runs.
  for (auto end = std::chrono::steady_clock::now() + 30s;
       checks == 0 && std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(1ms)) {
  }
  ASSERT_EQ(checks, 1);
  std::vector<Result<Lines>> later(kLater);
  std::vector<std::thread> calls;
  for (size_t i = 0; i < kLater; ++i) {
    calls.emplace_back([&, i] { later[i] = program->after_command(); });
  }
  for (std::thread& t : calls) t.join();
  first_call.join();
  launcher.join();
  EXPECT_EQ(checks, 2);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, (Lines{"check 1", "second line"}));
  for (const Result<Lines>& r : later) {
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, (Lines{"check 2", "second line"}));
  }
  EXPECT_EQ(program->failures(), 0u);
}

// A request with no answer wanted (the sandbox's first process asks so) is checked with
// the others, and never answered: the answer names the last request that waits.
TEST(SandboxCheckTest, ABackgroundRequestIsCheckedAndNotAnswered) {
  Ends ends;
  const auto program = ends.program(30s);
  const int background = ::dup(ends.inherited.at(0));
  ask_in_background(background);
  std::atomic<int> checks = 0;
  {
    pollfd asked{ends.channel.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&asked, 1, 30000), 1);
    bool waits = true;
    ASSERT_TRUE(ends.channel.serve([&] { ++checks; return Lines{"found"}; },
                                   [&](bool answered) { waits = answered; }));
    EXPECT_FALSE(waits);
  }
  EXPECT_EQ(checks, 1);
  std::thread launcher = ends.launcher(1, checks);
  ask_in_background(background);
  const auto answered = program->after_command();
  launcher.join();
  ASSERT_TRUE(answered.has_value()) << answered.error().message();
  EXPECT_TRUE(answered->empty());  // not the background check's line
  ::close(background);
}

// The lines go back whole while they fit; past the bound, the number of the rest.
TEST(SandboxCheckTest, TheLinesCarriedBackAreBounded) {
  Ends ends;
  const auto program = ends.program(30s);
  const std::string line(kAnswerLinesMax / 3, 'x');
  std::thread launcher([&] {
    pollfd asked{ends.channel.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&asked, 1, 30000), 1);
    EXPECT_TRUE(ends.channel.serve([&] { return Lines{line, line, line, line}; }));
  });
  const auto answered = program->after_command();
  launcher.join();
  ASSERT_TRUE(answered.has_value()) << answered.error().message();
  EXPECT_EQ(*answered, (Lines{line, line, "(2 more lines on the terminal)"}));
}

// The check every few seconds keeps to the window HACKING.md states for a process a
// command left running (found beside the build tree that holds the test; lines wrapped
// anywhere).
TEST(SandboxCheckTest, TheBackgroundCheckKeepsTheWindowTheDocumentsState) {
  std::ifstream in(std::filesystem::path(VESK_SOURCE_DIR) / "HACKING.md");
  ASSERT_TRUE(in) << VESK_SOURCE_DIR;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::replace(text.begin(), text.end(), '\n', ' ');
  const std::string window = "every " + std::to_string(kBackgroundCheckEvery.count()) + " seconds";
  EXPECT_NE(text.find(window), std::string::npos) << window;
}

// The first process on a clock of its own: each wait takes the time it was given, or
// less when a SIGCHLD comes first (one every `sigchld`), and a process a command left
// ends when `left_ends` says. The program ends at `end`.
struct ScriptedWorld final : FirstProcessWorld {
  Clock::time_point start{};
  Clock::time_point at = start;
  std::chrono::nanoseconds sigchld = 0ns;  // 0: none but the program's end
  Clock::time_point end = start + 60s;
  std::vector<Clock::time_point> left_ends;
  std::function<bool(Clock::time_point)> others = [](Clock::time_point) { return true; };
  std::vector<std::chrono::nanoseconds> asked;  // since start
  Clock::time_point now() override { return at; }
  std::optional<int> reap(bool& left_ended) override {
    if (at >= end) return 7;
    for (auto it = left_ends.begin(); it != left_ends.end();) {
      if (*it <= at) {
        left_ended = true;
        it = left_ends.erase(it);
      } else {
        ++it;
      }
    }
    return std::nullopt;
  }
  void wait(std::optional<std::chrono::nanoseconds> bound) override {
    Clock::time_point next = end;
    if (bound) next = std::min(next, at + *bound);
    if (sigchld > 0ns) next = std::min(next, at + sigchld);
    for (Clock::time_point e : left_ends) next = std::min(next, std::max(e, at));
    at = std::max(next, at + 1ns);
  }
  bool others_running() override { return others(at); }
  void ask() override { asked.push_back(at - start); }
};

// While a process besides the program lives, a check is asked for every
// kBackgroundCheckEvery from the start to the program's end, each look on its own clock
// (SIGCHLDs more often put none off), and at once when a process a command left ends;
// none while only the program lives, and none with no channel.
TEST(SandboxCheckTest, TheFirstProcessAsksOnItsClockWhileOthersLive) {
  for (const std::chrono::nanoseconds sigchld : {0ns, std::chrono::nanoseconds(300ms)}) {
    SCOPED_TRACE(sigchld.count());
    ScriptedWorld world;
    world.sigchld = sigchld;
    EXPECT_EQ(first_process_loop(world, true), 7);
    std::vector<std::chrono::nanoseconds> every;
    for (auto t = std::chrono::nanoseconds(kBackgroundCheckEvery); t < 60s;
         t += kBackgroundCheckEvery) {
      every.push_back(t);
    }
    EXPECT_EQ(world.asked, every);
  }
  // A left process ending at 5 s is asked for then; nothing lives after 10 s.
  ScriptedWorld world;
  world.left_ends = {world.start + 5s};
  world.others = [&](FirstProcessWorld::Clock::time_point t) { return t < world.start + 10s; };
  EXPECT_EQ(first_process_loop(world, true), 7);
  std::vector<std::chrono::nanoseconds> expected;
  for (auto t = std::chrono::nanoseconds(kBackgroundCheckEvery); t < 10s;
       t += kBackgroundCheckEvery) {
    expected.push_back(t);
  }
  expected.push_back(5s);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(world.asked, expected);
  ScriptedWorld quiet;
  quiet.left_ends = {quiet.start + 5s};
  EXPECT_EQ(first_process_loop(quiet, false), 7);
  EXPECT_TRUE(quiet.asked.empty());
}

}  // namespace
}  // namespace vesk::sandbox
