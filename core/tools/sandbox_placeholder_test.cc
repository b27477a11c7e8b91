// Placeholders two runs share: the last run that uses one removes it, and a run takes
// for its own only what a run keeps as a placeholder.

#include "core/tools/sandbox_placeholder.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vesk::tools {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

Placeholder claimed(const std::string& path, std::string_view content) {
  auto c = claim_placeholder(path, content);
  EXPECT_TRUE(c.has_value()) << c.error().message();
  EXPECT_TRUE(c.has_value() && c->has_value()) << path;
  return std::move(**c);
}

// Two runs use one placeholder (the second finds the first's in place): it stays until
// the last of them ends, whichever ends first.
TEST(SandboxPlaceholderTest, TheLastRunToUseAPlaceholderRemovesIt) {
  for (const bool first_ends_first : {true, false}) {
    SCOPED_TRACE(first_ends_first ? "the maker ends first" : "the maker ends last");
    TempDir tmp;
    const std::string path = (fs::canonical(tmp.path()) / "commondir").string();
    Placeholder first = claimed(path, ".\n");
    EXPECT_EQ(test_support::read_file(path), ".\n");
    Placeholder second = claimed(path, ".\n");
    (first_ends_first ? first : second).release();
    EXPECT_TRUE(fs::exists(path));
    (first_ends_first ? second : first).release();
    EXPECT_FALSE(fs::exists(path));
  }
}

// What a run finds in place and no run keeps as a placeholder is not one: it stays as
// it is after the run, and a run that makes the placeholder anew finds nothing there.
TEST(SandboxPlaceholderTest, OnlyAPlaceholderInUseIsTakenForOne) {
  struct Case {
    std::string name;
    std::string content;  // written at the path before, unless a link
    bool link = false;
  };
  const Case cases[] = {
      {"the user's own file of the same content (or one a killed run left)", ".\n"},
      {"a file of other content", "../elsewhere\n"},
      {"a link", "", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    const fs::path path = root / "commondir";
    if (k.link) {
      test_support::write_file(root / "target", ".\n");
      fs::create_symlink(root / "target", path);
    } else {
      test_support::write_file(path, k.content);
    }
    auto c = claim_placeholder(path.string(), ".\n");
    ASSERT_TRUE(c.has_value()) << c.error().message();
    EXPECT_FALSE(c->has_value());
    EXPECT_EQ(fs::is_symlink(fs::symlink_status(path)), k.link);
    EXPECT_EQ(test_support::read_file(path), k.link ? ".\n" : k.content);
  }
}

// An empty directory as placeholder, shared as a file is: the last run that uses it
// removes it; an empty directory no run holds, one holding something, a file or a link
// in its place is not taken for one, and stays.
TEST(SandboxPlaceholderTest, ADirectoryPlaceholderIsSharedAndOnlyAnEmptyOneInUseIsTaken) {
  for (const bool first_ends_first : {true, false}) {
    SCOPED_TRACE(first_ends_first ? "the maker ends first" : "the maker ends last");
    TempDir tmp;
    const std::string path = (fs::canonical(tmp.path()) / ".git").string();
    auto first = claim_placeholder_dir(path);
    ASSERT_TRUE(first && *first);
    EXPECT_TRUE(fs::is_directory(path) && fs::is_empty(path));
    EXPECT_TRUE((*first)->directory());
    auto second = claim_placeholder_dir(path);
    ASSERT_TRUE(second && *second);
    (first_ends_first ? **first : **second).release();
    EXPECT_TRUE(fs::exists(path));
    (first_ends_first ? **second : **first).release();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(fs::is_empty(tmp.path()));  // nothing left beside it either
  }
  for (const char* found :
       {"an empty directory", "a directory holding a file", "a file", "a link"}) {
    SCOPED_TRACE(found);
    TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    const fs::path path = root / "HEAD";
    const std::string kind = found;
    if (kind == "a file") {
      test_support::write_file(path, "");
    } else if (kind == "a link") {
      fs::create_directory_symlink(root, path);
    } else {
      fs::create_directory(path);
      if (kind != "an empty directory") test_support::write_file(path / "mine", "");
    }
    auto c = claim_placeholder_dir(path.string());
    ASSERT_TRUE(c.has_value()) << c.error().message();
    EXPECT_FALSE(c->has_value());
    EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
  }
  // One that a run holds and something was put into meanwhile stays with what it holds.
  TempDir tmp;
  const std::string path = (fs::canonical(tmp.path()) / ".git").string();
  auto made = claim_placeholder_dir(path);
  ASSERT_TRUE(made && *made);
  test_support::write_file(fs::path(path) / "HEAD", "ref: refs/heads/main\n");
  (*made)->release();
  EXPECT_TRUE(fs::exists(fs::path(path) / "HEAD"));
}

// A claim of the placeholder at `path`: of a file holding "" when `directory` is false.
Result<std::optional<Placeholder>> claim(const std::string& path, bool directory) {
  return directory ? claim_placeholder_dir(path) : claim_placeholder(path, "");
}

// A child process running `body`, its exit status `body`'s result; killed when it has
// not ended by the time the test waits for it past its deadline.
class Child {
 public:
  explicit Child(const std::function<int()>& body) : pid_(::fork()) {
    if (pid_ == 0) ::_exit(body());
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      (void)wait(std::chrono::steady_clock::now());
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Its exit status (-1 when killed at `deadline`).
  int wait(std::chrono::steady_clock::time_point deadline) {
    int raw = 0;
    for (;;) {
      const pid_t got = ::waitpid(pid_, &raw, WNOHANG);
      if (got == pid_) break;
      if (got < 0 && errno != EINTR) return *(status_ = -1);
      if (got == 0 && std::chrono::steady_clock::now() >= deadline) ::kill(pid_, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return *(status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1);
  }

 private:
  pid_t pid_;
  std::optional<int> status_;
};

// Whether `fd` becomes readable (or its writer goes) before `deadline`.
bool readable_by(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd p {
      fd, POLLIN, 0
    };
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Several runs that use one placeholder end at the same instant (each waits at a gate
// the test opens for all at once): the last of them removes it, round after round, for
// a file and for a directory alike. Were each to find the others still holding it as
// it ends, all would leave it, and it would stay for good.
TEST(SandboxPlaceholderTest, RunsEndingAtTheSameInstantLeaveNothing) {
  constexpr int kRuns = 6;
  constexpr int kRounds = 60;
  for (const bool directory : {false, true}) {
    SCOPED_TRACE(directory ? "a directory" : "a file");
    TempDir tmp;
    const std::string path = (fs::canonical(tmp.path()) / "placeholder").string();
    int left = 0;
    for (int round = 0; round < kRounds; ++round) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      int ready[2];
      int gate[2];
      ASSERT_EQ(::pipe(ready), 0);
      ASSERT_EQ(::pipe(gate), 0);
      std::vector<std::unique_ptr<Child>> runs;
      for (int i = 0; i < kRuns; ++i) {
        runs.push_back(std::make_unique<Child>([&] {
          ::close(ready[0]);
          ::close(gate[1]);
          auto held = claim(path, directory);
          if (!held || !*held) return 2;
          if (::write(ready[1], "x", 1) != 1) return 3;
          char c;
          while (::read(gate[0], &c, 1) < 0 && errno == EINTR) {
          }
          (*held)->release();
          return 0;
        }));
      }
      ::close(ready[1]);
      ::close(gate[0]);
      int joined = 0;
      char c;
      while (joined < kRuns && readable_by(ready[0], deadline) && ::read(ready[0], &c, 1) == 1) {
        ++joined;
      }
      ::close(gate[1]);  // all at once
      ::close(ready[0]);
      EXPECT_EQ(joined, kRuns);
      for (auto& run : runs) EXPECT_EQ(run->wait(deadline), 0);
      if (fs::exists(fs::symlink_status(path))) {
        ++left;
        fs::remove(path);
      }
      if (HasFailure()) return;
    }
    EXPECT_EQ(left, 0) << "rounds that left the placeholder behind, of " << kRounds;
  }
}

// A run that finds a placeholder just as its last user removes it looks again: it
// never takes the file it opened, gone by then, for the user's own (which it would
// bind as it is, unlocked, whatever stood at the path when the sandbox starts). Here
// only placeholders are ever made at the path, by another process that makes and
// removes one again and again, so every claim must come back holding one.
TEST(SandboxPlaceholderTest, AClaimRacingARemovalLooksAgain) {
  for (const bool directory : {false, true}) {
    SCOPED_TRACE(directory ? "a directory" : "a file");
    TempDir tmp;
    const std::string path = (fs::canonical(tmp.path()) / "placeholder").string();
    int stop[2];
    ASSERT_EQ(::pipe(stop), 0);
    Child churn([&] {
      ::close(stop[1]);
      struct pollfd p {
        stop[0], POLLIN, 0
      };
      while (::poll(&p, 1, 0) == 0) {
        auto held = claim(path, directory);
        if (!held) continue;  // replaced too often while it tried: a run's failure
        if (!*held) return 2;
        (*held)->release();
      }
      return 0;
    });
    ::close(stop[0]);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int taken_as_users_own = 0;
    int held = 0;
    while (std::chrono::steady_clock::now() < end) {
      auto got = claim(path, directory);
      if (!got) continue;  // it kept being replaced while this claim tried: a failure
      if (!*got) {
        ++taken_as_users_own;
        continue;
      }
      ++held;
      (*got)->release();
    }
    ::close(stop[1]);
    EXPECT_EQ(churn.wait(std::chrono::steady_clock::now() + std::chrono::seconds(20)), 0);
    EXPECT_EQ(taken_as_users_own, 0) << "of " << held + taken_as_users_own << " claims";
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  }
}

}  // namespace
}  // namespace vesk::tools
