// The channel of the check after each command: the sandboxed program's request waits
// for the launcher's check, an answer given up on is never taken for a later request's,
// and a launcher that is gone or does not answer is said.

#include "core/sandbox/sandbox_check.h"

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
// variable unset, with the socket), and the start lines are said once: the count of
// repositories with its noun in the right number, and the private /tmp.
TEST(SandboxCheckTest, TheProgramTakesTheWalledPathsAndSaysTheStartOnce) {
  Ends ends;
  const Walled walled{1, {"/w/.git", "/w/odd\nname"}, {"/w/lib"}};
  const int fd = *walled_descriptor(walled);
  ::setenv(kGitCheckFdVar, std::to_string(::dup(ends.inherited[0])).c_str(), 1);
  ::setenv(kWalledFdVar, std::to_string(fd).c_str(), 1);
  const std::shared_ptr<const LauncherCheck> program = LauncherCheck::take_from_environment();
  ASSERT_NE(program, nullptr);
  EXPECT_EQ(std::getenv(kWalledFdVar), nullptr);
  EXPECT_EQ(program->walled(), walled);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the program keeps no copy for its commands";
  EXPECT_EQ(program->start_lines(),
            Lines({"the git directories of 1 repository are read-only in this sandboxed run: "
                   "commits, branches and stashes are the user's to make",
                   std::string(kPrivateTmpLine)}));
  EXPECT_EQ(program->start_lines(), Lines());
  EXPECT_EQ(read_only_git_line(3), "the git directories of 3 repositories are read-only in this "
                                   "sandboxed run: commits, branches and stashes are the user's "
                                   "to make");

  // No repository walled: /tmp is said all the same.
  EXPECT_EQ(LauncherCheck(::dup(ends.inherited[0]), 1s).start_lines(),
            Lines({std::string(kPrivateTmpLine)}));
  for (const std::string_view bad : {std::string_view(""), std::string_view("x\0", 2),
                                     std::string_view("1\0q/w\0", 6),
                                     std::string_view("1\0r/w", 5)}) {
    EXPECT_FALSE(decode_walled(bad).has_value()) << bad;
  }
}

// The walled paths a refusal names, by every wording a command gives one (coreutils,
// the shell, git, a move of a held directory), absolute or taken from the working
// directory; a refusal anywhere else (the read-only home directory, a held directory's
// inside, which is writable) names none.
TEST(SandboxCheckTest, ARefusalNamesTheWalledPathItHit) {
  const Walled walled{2,
                      {"/w/.git", "/w/bare.git", "/w/gitdirs/wt", "/w/.husky/pre-commit",
                       "/home/u/.gitconfig-walled"},
                      {"/w/lib", "/w/lib/sub"}};
  const RefusedAt git{"/w/.git", false};
  struct Case {
    std::string output;
    std::vector<RefusedAt> refused;
  };
  const Case cases[] = {
      {"x\nfatal: Unable to create '/w/.git/index.lock': Read-only file system\n", {git}},
      {"error: could not lock config file .git/config: Read-only file system", {git}},
      {"bash: line 1: .husky/pre-commit: Read-only file system", {{"/w/.husky/pre-commit"}}},
      {"touch: cannot touch '/w/bare.git/hooks/post-update': Read-only file system\n"
       "touch: cannot touch 'gitdirs/wt/HEAD': Read-only file system\n"
       "touch: cannot touch '/w/.git/x': Read-only file system\n"
       "rm: cannot remove './.git/y': Read-only file system",
       {{"/w/bare.git"}, {"/w/gitdirs/wt"}, git}},
      {"mv: cannot move 'lib' to 'lib.old': Device or resource busy", {{"/w/lib", true}}},
      {"rm: cannot remove 'lib/sub': Device or resource busy", {{"/w/lib/sub", true}}},
      {"mv: cannot move '.git' to 'old': Device or resource busy", {git}},
      {"touch: cannot touch 'lib/new': Read-only file system", {}},
      {"touch: cannot touch '/home/u/.gitconfig': Read-only file system", {}},
      {"touch: cannot touch '~/.gitconfig-walled': Read-only file system", {}},
      {"the file .git/config: Permission denied", {}},
      {"", {}},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(refused_walled_paths(k.output, {{"/w"}}, walled), k.refused) << k.output;
  }
  EXPECT_EQ(refused_walled_paths("cannot create ../.git/x: Read-only file system", {{"/w/sub"}},
                                 walled),
            std::vector<RefusedAt>{git});
  EXPECT_NE(refused_write_line({"/w/.git", false}).find("/w/.git is held read-only"),
            std::string::npos);
  EXPECT_NE(refused_write_line({"/w/lib", true}).find("/w/lib is held in place"),
            std::string::npos);
}

// The directories a command's programs ran in, as its text shows them: a "cd DIR &&"
// leaves the call's directory behind, one ended otherwise may not have, a subshell's
// ends with it, "-C DIR" is a program's own (git's only before its subcommand); one
// the text does not name makes the directory unknown.
TEST(SandboxCheckTest, TheDirectoriesACommandRanInAreReadFromItsText) {
  struct Case {
    std::string command;
    CommandDirs dirs;
  };
  const Case cases[] = {
      {"echo x > .git/config", {{"/w"}}},
      {"cd sub && echo x > .git/config", {{"/w/sub"}}},
      {"cd sub; echo x", {{"/w", "/w/sub"}}},
      {"cd 'a b' && cd c && touch x", {{"/w/a b/c"}}},
      {"(cd lib && git commit -qm x) && touch y", {{"/w/lib", "/w"}}},
      {"git -C lib config user.name x", {{"/w/lib"}}},
      {"git -c a.b=c -C lib -C ../o commit -C HEAD", {{"/w/o"}}},
      {"make -C /tmp/b all 2>/dev/null", {{"/tmp/b"}}},
      {"cd /abs/dir && ls # cd elsewhere", {{"/abs/dir"}}},
      {"d=sub; cd \"$d\" && echo x > .git/config", {{}, true}},
      {"cd && ls", {{}, true}},
      {"cd - ; ls", {{"/w"}, true}},
      {"cd $(git rev-parse --show-toplevel) && ls", {{}, true}},
      {"cd sub", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(command_directories(c.command, "/w"), c.dirs) << c.command;
  }
}

// A model's command of many "cd"s that may each have failed (every one doubles the
// places the shell may be in) and of deeply nested subshells: the places kept stay few,
// and the command is read as run where the text does not say.
TEST(SandboxCheckTest, ACommandOfManyDirectoriesIsReadAsRunSomewhereUnknown) {
  std::string many;
  for (int i = 0; i < 200; ++i) many += "cd d" + std::to_string(i) + "; ";
  const std::string deep = std::string(5000, '(') + "cd a && ls" + std::string(5000, ')');
  for (const std::string& command : {many + "ls", deep, "(" + many + ") ; " + many + "ls"}) {
    const CommandDirs dirs = command_directories(command, "/w");
    EXPECT_TRUE(dirs.unknown) << command.substr(0, 40);
    EXPECT_LE(dirs.dirs.size(), 16u) << command.substr(0, 40);
  }
  // Closing what was opened past the deepest kept finds the places outside again.
  const std::string nested = std::string(40, '(') + "ls" + std::string(40, ')');
  EXPECT_EQ(command_directories("(cd a && " + nested + " && ls)", "/w"),
            (CommandDirs{{"/w/a"}, true}));
}

// A relative path in a refusal is taken from the directories the command ran in: the
// walled path they all lead it to is named; where they lead it to different places (or
// one is unknown), it is named as the output gave it, never as a wrong walled path.
TEST(SandboxCheckTest, ARelativeRefusalIsTakenFromWhereTheCommandRan) {
  const Walled walled{2, {"/w/.git", "/w/sub/.git"}, {}};
  const std::string out = "bash: line 1: .git/config: Read-only file system";
  const RefusedAt unsure{".git/config", false, true};
  struct Case {
    CommandDirs from;
    std::vector<RefusedAt> refused;
  };
  const Case cases[] = {
      {{{"/w/sub"}}, {{"/w/sub/.git"}}},
      {{{"/w/sub", "/w/sub/x/.."}}, {{"/w/sub/.git"}}},
      {{{"/w", "/w/sub"}}, {unsure}},
      {{{"/w"}, true}, {unsure}},
      {{{"/w/lib"}, true}, {}},
      {{{}, true}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refused_walled_paths(out, c.from, walled), c.refused) << testing::PrintToString(c.from.dirs);
  }
  // A word that reads as no path is not named on a guess.
  EXPECT_EQ(refused_walled_paths("touch: cannot touch x: Read-only file system",
                                 {{"/w", "/w/.git"}}, walled),
            std::vector<RefusedAt>{});
  const std::string line = refused_write_line(unsure);
  EXPECT_NE(line.find("the write to .git/config (a path from the directory the command was in)"),
            std::string::npos)
      << line;
  EXPECT_EQ(line.find("/w"), std::string::npos) << line;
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

// The check every few seconds keeps to the window the README states for a process a
// command left running (the README is found beside the build tree that holds the test).
TEST(SandboxCheckTest, TheBackgroundCheckKeepsTheWindowTheReadmeStates) {
  std::ifstream in(std::filesystem::path(VESK_SOURCE_DIR) / "README.md");
  ASSERT_TRUE(in) << VESK_SOURCE_DIR;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
