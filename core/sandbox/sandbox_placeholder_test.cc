// Placeholders two runs share: the last run that uses one removes it, and a run takes
// for its own only what the registry marks as a placeholder, whatever locks others hold.
// The git wall's go whatever the index says, and what killed runs left goes at the next
// start.

#include "core/sandbox/sandbox_placeholder.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/fileops.h"
#include "core/base/send_signal.h"
#include "tests/support/files.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace vesk::sandbox {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// The registry of the runs of a test: in a directory of its own, beside the files.
class Registry {
 public:
  const std::string& path() const { return path_; }

 private:
  TempDir dir_;
  std::string path_ = (dir_.path() / "placeholders").string();
};

// Whether a run killed (SIGKILL) right after it made its placeholder at `path`, holding
// nothing, left it there with its entry, which no run's flock then holds.
bool left_by_a_killed_run(const Registry& registry, const std::string& path,
                          PlaceholderUse use = PlaceholderUse::Settings) {
  const pid_t killed = ::fork();
  if (killed == 0) {
    auto made = claim_placeholder(registry.path(), path, "", {}, use);
    if (made && *made) ::raise(SIGKILL);
    ::_exit(1);
  }
  int status = 0;
  return ::waitpid(killed, &status, 0) == killed && WIFSIGNALED(status);
}

Placeholder claimed(const Registry& registry, const std::string& path, std::string_view content) {
  auto c = claim_placeholder(registry.path(), path, content);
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
    Registry registry;
    const std::string path = (fs::canonical(tmp.path()) / "commondir").string();
    Placeholder first = claimed(registry, path, ".\n");
    EXPECT_EQ(test_support::read_file(path), ".\n");
    Placeholder second = claimed(registry, path, ".\n");
    (first_ends_first ? first : second).release();
    EXPECT_TRUE(fs::exists(path));
    (first_ends_first ? second : first).release();
    EXPECT_FALSE(fs::exists(path));
  }
}

// What a run finds in place and the registry does not mark is not a placeholder: it
// stays as it is after the run, whatever locks a command holds on it (a command can
// take a read lock and a shared flock on any file it can read). The user's empty file
// locked so was once taken for a placeholder in use, and removed by the run that
// joined it.
TEST(SandboxPlaceholderTest, OnlyARegisteredPlaceholderIsTakenForOne) {
  struct Case {
    std::string name;
    std::string content;  // written at the path before, unless a link
    bool link = false;
    bool locked = false;  // a command holds a read lock and a shared flock on it
  };
  const Case cases[] = {
      {"the user's own file of the same content", ".\n"},
      {"the same, which a command holds locks on", ".\n", false, true},
      {"a file of other content", "../elsewhere\n"},
      {"a link", "", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir tmp;
    Registry registry;
    const fs::path root = fs::canonical(tmp.path());
    const fs::path path = root / "commondir";
    if (k.link) {
      test_support::write_file(root / "target", ".\n");
      fs::create_symlink(root / "target", path);
    } else {
      test_support::write_file(path, k.content);
    }
    const int command = k.locked ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (k.locked) {
      struct flock lock {};
      lock.l_type = F_RDLCK;
      lock.l_whence = SEEK_SET;
      ASSERT_EQ(::fcntl(command, F_OFD_SETLK, &lock), 0);
      ASSERT_EQ(::flock(command, LOCK_SH), 0);
    }
    {
      auto c = claim_placeholder(registry.path(), path.string(), ".\n");
      ASSERT_TRUE(c.has_value()) << c.error().message();
      EXPECT_FALSE(c->has_value());
      if (command >= 0) ::close(command);  // the command ends while the run goes on
    }
    EXPECT_EQ(fs::is_symlink(fs::symlink_status(path)), k.link);
    EXPECT_EQ(test_support::read_file(path), k.link ? ".\n" : k.content);
  }
}

// Locks a command takes on a placeholder through its read-only bind (a read lock on
// every byte, a shared flock) neither keep the placeholder when the last run ends nor
// hold that run up: it removes the placeholder at once.
TEST(SandboxPlaceholderTest, ACommandsLocksNeitherKeepAPlaceholderNorHoldItsRunUp) {
  TempDir tmp;
  Registry registry;
  const std::string path = (fs::canonical(tmp.path()) / "placeholder").string();
  auto made = claim_placeholder(registry.path(), path, "");
  ASSERT_TRUE(made && *made);
  const int command = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(command, 0);
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(command, F_OFD_SETLK, &lock), 0);
  ASSERT_EQ(::flock(command, LOCK_SH), 0);
  (*made)->release();
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  ::close(command);
}

// A placeholder a killed run left (its entry still in the registry, no run using it)
// is joined by the next run that finds it, and removed when that run ends.
TEST(SandboxPlaceholderTest, APlaceholderAKilledRunLeftGoesWithTheNextRunThatUsesIt) {
  TempDir tmp;
  Registry registry;
  const std::string path = (fs::canonical(tmp.path()) / "placeholder").string();
  ASSERT_TRUE(left_by_a_killed_run(registry, path)) << "the run was not made its placeholder";
  ASSERT_TRUE(fs::exists(path));
  auto next = claim_placeholder(registry.path(), path, "");
  ASSERT_TRUE(next.has_value()) << next.error().message();
  ASSERT_TRUE(next->has_value()) << "the placeholder left was taken for the user's own";
  (*next)->release();
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

// An entry a killed run left marks the file it made at that place only: the user's own
// empty file elsewhere that has its number now (here the very file, moved) is not
// taken for a placeholder, and stays after the run.
TEST(SandboxPlaceholderTest, AStaleEntryMarksNoFileAtAnotherPlace) {
  TempDir tmp;
  Registry registry;
  const fs::path dir = fs::canonical(tmp.path());
  const std::string made_at = (dir / "made").string(), own = (dir / "own").string();
  ASSERT_TRUE(left_by_a_killed_run(registry, made_at)) << "the run was not made its placeholder";
  fs::rename(made_at, own);
  auto next = claim_placeholder(registry.path(), own, "");
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_FALSE(next->has_value()) << "the user's file was taken for a placeholder";
  if (next && *next) (*next)->release();
  EXPECT_TRUE(fs::exists(own));
}

// A claim of the placeholder at `path`, holding ""; made below the held writable
// directory `root` when it has a descriptor.
Result<std::optional<Placeholder>> claim(const Registry& registry, const std::string& path,
                                         const HeldRoot& root = {}) {
  return claim_placeholder(registry.path(), path, "", root);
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
      base::send_signal(pid_, SIGKILL);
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
      if (got == 0 && std::chrono::steady_clock::now() >= deadline) base::send_signal(pid_, SIGKILL);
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
// the test opens for all at once): the last of them removes it, round after round.
// Were each to find the others still holding it as
// it ends, all would leave it, and it would stay for good.
TEST(SandboxPlaceholderTest, RunsEndingAtTheSameInstantLeaveNothing) {
  constexpr int kRuns = 6;
  constexpr int kRounds = 60;
  TempDir tmp;
  Registry registry;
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
        auto held = claim(registry, path);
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

// Another run that claims the placeholder at `path` and ends its use of it again and
// again, until stopped.
class Churn {
 public:
  Churn(const Registry& registry, const std::string& path)
      : child_([&] {
          ::close(stop_.fds[1]);
          struct pollfd p {
            stop_.fds[0], POLLIN, 0
          };
          while (::poll(&p, 1, 0) == 0) {
            auto held = claim(registry, path);
            if (!held) continue;  // replaced too often while it tried: a run's failure
            if (!*held) return 2;
            (*held)->release();
          }
          return 0;
        }) {
    ::close(stop_.fds[0]);
  }
  Churn(const Churn&) = delete;
  Churn& operator=(const Churn&) = delete;

  // Stops it; its exit status.
  int stop() {
    ::close(stop_.fds[1]);
    return child_.wait(std::chrono::steady_clock::now() + std::chrono::seconds(20));
  }

 private:
  struct Pipe {
    Pipe() {
      if (::pipe(fds) != 0) fds[0] = fds[1] = -1;
    }
    int fds[2];
  };
  Pipe stop_;
  Child child_;
};

// Takes a placeholder at `path` with `take` again and again while a Churn makes and
// removes it there, until the race was met 50 times (`met` says so of what was taken) or
// a minute passed. Only placeholders are ever made at the path, so every take must come
// back holding one, never taking what it found for the user's own file; and the race
// must have been met: a test that never meets it proves nothing.
void expect_takes_racing_removals_hold_one(
    const Registry& registry, const std::string& path,
    const std::function<Result<std::optional<Placeholder>>()>& take,
    const std::function<bool(const Placeholder&)>& met) {
  constexpr int kRacesWanted = 50;
  Churn churn(registry, path);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int taken_as_users_own = 0;
  int held = 0;
  int races = 0;
  while (races < kRacesWanted && std::chrono::steady_clock::now() < end) {
    auto got = take();
    if (!got) continue;  // it kept being replaced while this take tried: a failure
    if (!*got) {
      ++taken_as_users_own;
      continue;
    }
    ++held;
    if (met(**got)) ++races;
    (*got)->release();
  }
  EXPECT_EQ(churn.stop(), 0);
  EXPECT_EQ(taken_as_users_own, 0) << "of " << held + taken_as_users_own << " takes";
  EXPECT_GT(races, 0) << "no take of " << held << " met a removal: the race never happened";
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

// A run that finds a placeholder just as its last user removes it looks again: it
// never takes the file it opened, gone by then, for the user's own (which it would
// bind as it is, whatever stood at the path when the sandbox starts). The race is met
// by a claim that looked more than once.
TEST(SandboxPlaceholderTest, AClaimRacingARemovalLooksAgain) {
  TempDir tmp;
  Registry registry;
  const std::string path = (fs::canonical(tmp.path()) / "placeholder").string();
  expect_takes_racing_removals_hold_one(
      registry, path, [&] { return claim(registry, path); },
      [](const Placeholder& p) { return p.looks() > 1; });
}

// A run that holds a name where it finds a file (the hold's walk opened it, taking it
// for an existing one) joins it when it is another run's placeholder, whatever moment
// of that run's making or removal it was found at: just moved to its place, or being
// removed (the name absent then, a placeholder is made anew); where it finds nothing,
// it claims one. Taken for the user's own, the file would be bound without this run
// counting itself a user, and the next run to end would remove it from under the bind.
// The race is met by a join of a file gone by then.
TEST(SandboxPlaceholderTest, AFileFoundWhereRunsMakeAndRemovePlaceholdersIsJoined) {
  TempDir tmp;
  Registry registry;
  const std::string path = (fs::canonical(tmp.path()) / "placeholder").string();
  ino_t found_inode = 0;
  const auto take = [&]() -> Result<std::optional<Placeholder>> {
    const base::UniqueFd found(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    found_inode = found.get() >= 0 && ::fstat(found.get(), &st) == 0 ? st.st_ino : 0;
    if (found.get() < 0) return claim(registry, path);
    return join_placeholder_found(registry.path(), path, found.get(), "", {},
                                  PlaceholderUse::Wall);
  };
  expect_takes_racing_removals_hold_one(registry, path, take, [&](const Placeholder& p) {
    struct stat st {};
    return found_inode != 0 && ::fstat(p.file(), &st) == 0 && st.st_ino != found_inode;
  });
}

// What the hold finds that is not another run's placeholder is left to it: the user's
// own empty file (whatever its name in the registry's eyes), one holding something, a
// directory. A placeholder found in place is joined: it stays, the very file, when the
// run that made it ends, and goes when the run that joined it does.
TEST(SandboxPlaceholderTest, OnlyAPlaceholderFoundInPlaceIsJoined) {
  TempDir tmp;
  Registry registry;
  const fs::path dir = fs::canonical(tmp.path());
  test_support::write_file(dir / "own", "");
  test_support::write_file(dir / "full", "x");
  fs::create_directories(dir / "hooks");
  Placeholder other = claimed(registry, (dir / "made").string(), "");
  std::vector<Placeholder> joined;
  for (const char* name : {"own", "full", "hooks", "made"}) {
    SCOPED_TRACE(name);
    const std::string path = (dir / name).string();
    const base::UniqueFd found(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    auto got = join_placeholder_found(registry.path(), path, found.get(), "", {},
                                      PlaceholderUse::Wall);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->has_value(), std::string_view(name) == "made");
    if (*got) joined.push_back(std::move(**got));
  }
  ASSERT_EQ(joined.size(), 1u);
  struct stat made {};
  ASSERT_EQ(::fstat(other.file(), &made), 0);
  other.release();
  struct stat now {};
  EXPECT_TRUE(::lstat((dir / "made").c_str(), &now) == 0 && now.st_ino == made.st_ino)
      << "removed while another run uses it";
  joined.clear();
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "made")));
  for (const char* name : {"own", "full", "hooks"}) EXPECT_TRUE(fs::exists(dir / name)) << name;
}

// A working tree and a directory beside it, outside it, where a command of another run
// (which may swap a directory of the tree for a link) leads a link.
struct TreeAndOutside {
  TempDir tmp;
  Registry registry;
  fs::path tree = fs::canonical(tmp.path()) / "tree";
  fs::path outside = fs::canonical(tmp.path()) / "outside";

  TreeAndOutside() {
    fs::create_directories(tree);
    fs::create_directories(outside);
  }
  ~TreeAndOutside() {
    if (held_tree >= 0) ::close(held_tree);
  }
  TreeAndOutside(const TreeAndOutside&) = delete;
  TreeAndOutside& operator=(const TreeAndOutside&) = delete;

  // The tree as the launcher holds a writable directory, when `held`: the claims then
  // open their directories below it; else none, and they open them by path.
  HeldRoot root(bool held) {
    if (!held) return {};
    if (held_tree < 0) held_tree = ::open(tree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(held_tree, 0);
    return HeldRoot{held_tree, tree.string()};
  }
  int held_tree = -1;

  // What `outside` holds, every level down, by path below it.
  std::set<std::string> outside_holds() const {
    std::set<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(outside)) {
      found.insert(e.path().lexically_relative(outside).string());
    }
    return found;
  }
};

// A directory on the way to a placeholder swapped for a link to a directory outside the
// tree (the placeholder's own directory, or one further up) ends the claim, and nothing
// is made outside: neither the placeholder nor a temporary name beside it.
TEST(SandboxPlaceholderTest, ALinkOnTheWayEndsTheClaimWithNothingMadeOutside) {
  struct Case {
    const char* name;
    const char* placeholder;  // below the tree; "sub" there is the link
  };
  const Case cases[] = {
      {"the directory it lies in", "sub/.veskrc"},
      {"a directory further up", "sub/modules/m/.veskrc"},
  };
  for (const bool held : {false, true}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.name) + (held ? ", below the held tree" : ", by path"));
      TreeAndOutside t;
      fs::create_directories(t.outside / "modules" / "m");
      fs::create_directory_symlink(t.outside, t.tree / "sub");
      const std::string path = (t.tree / k.placeholder).string();
      auto c = claim(t.registry, path, t.root(held));
      ASSERT_FALSE(c.has_value()) << "claimed through the link";
      EXPECT_EQ(c.error().message(),
                "cannot keep " + path + " read-only: a link stands on the way to it");
      EXPECT_EQ(t.outside_holds(), (std::set<std::string>{"modules", "modules/m"}));
    }
  }
}

// A run's placeholder whose directory a command moved away, a link put in its place,
// before the run ends: the end removes nothing outside the tree (neither a file of that
// name there nor the placeholder where its directory went), and the placeholder stays
// where it is.
TEST(SandboxPlaceholderTest, ADirectorySwappedForALinkBeforeTheEndLosesNothingOutside) {
  struct Case {
    const char* name;
    bool moved_outside;  // its directory moved outside and linked to; else moved within
                         // the tree, and a link to `outside` put in its place
  };
  const Case cases[] = {
      {"its directory moved outside, linked to", true},
      {"its directory moved within the tree, a link outside in its place", false},
  };
  for (const bool held : {false, true}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.name) + (held ? ", below the held tree" : ", by path"));
      TreeAndOutside t;
      fs::create_directory(t.tree / "sub");
      const std::string name = ".veskrc";
      auto made = claim(t.registry, (t.tree / "sub" / name).string(), t.root(held));
      ASSERT_TRUE(made && *made);
      const fs::path moved = k.moved_outside ? t.outside / "sub" : t.tree / "moved";
      fs::rename(t.tree / "sub", moved);
      fs::create_directory_symlink(k.moved_outside ? moved : t.outside, t.tree / "sub");
      // A name of that file outside (a hard link).
      if (!k.moved_outside) fs::create_hard_link(moved / name, t.outside / name);
      (*made)->release();
      EXPECT_TRUE(fs::exists(fs::symlink_status(moved / name))) << "the placeholder went";
      if (!k.moved_outside) {
        EXPECT_TRUE(fs::exists(fs::symlink_status(t.outside / name))) << "removed outside";
      }
    }
  }
}

// A placeholder the user replaced while the run went on (an empty file of their own
// moved to the path: the same bytes) is the user's now: the run that ends leaves it.
TEST(SandboxPlaceholderTest, WhatTheUserPutInAPlaceholdersPlaceStaysThoughItHoldsTheSame) {
  TempDir tmp;
  Registry registry;
  const fs::path path = fs::canonical(tmp.path()) / "placeholder";
  auto made = claim(registry, path.string());
  ASSERT_TRUE(made && *made);
  const fs::path mine = fs::canonical(tmp.path()) / "mine";
  test_support::write_file(mine, "");
  fs::rename(mine, path);
  (*made)->release();
  EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
}

// A placeholder at a name the repository's index listed when it was made (the user's
// file deleted), or where the index is split and cannot tell, goes when the run ends,
// whatever its use. One that the index came to list while the run went on (the user
// committed it from another terminal) stays, whatever its use.
TEST(SandboxPlaceholderTest, APlaceholderStaysOnlyWhenCommittedWhileTheRunWentOn) {
  if (!fs::exists("/usr/bin/git")) GTEST_SKIP() << "git is not installed";
  enum class Index { ListedBefore, Split, AddedDuring };
  for (const Index index : {Index::ListedBefore, Index::Split, Index::AddedDuring}) {
    for (const PlaceholderUse use : {PlaceholderUse::Settings, PlaceholderUse::Wall}) {
      const bool wall = use == PlaceholderUse::Wall;
      SCOPED_TRACE(std::string(wall ? "the wall's, " : "a settings file's, ") +
                   std::to_string(static_cast<int>(index)));
      TempDir tmp;
      Registry registry;
      const fs::path repo = fs::canonical(tmp.path());
      const auto git = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"/usr/bin/git", "-C", repo.string()});
        return test_support::run_program(args).status;
      };
      ASSERT_EQ(git({"init", "-q"}), 0);
      if (index != Index::AddedDuring) {
        test_support::write_file(repo / "listed", "");
        ASSERT_EQ(git({"add", "listed"}), 0);
        if (index == Index::Split) {
          ASSERT_EQ(git({"update-index", "--split-index"}), 0);
        }
        fs::remove(repo / "listed");
      }
      auto made = claim_placeholder(registry.path(), (repo / "listed").string(), "", {}, use);
      ASSERT_TRUE(made && *made);
      if (index == Index::AddedDuring) {
        ASSERT_EQ(git({"add", "listed"}), 0);
      }
      (*made)->release();
      EXPECT_EQ(fs::exists(fs::symlink_status(repo / "listed")), index == Index::AddedDuring);
    }
  }
}

// Placeholders a killed run left, swept at the next start below the writable directory
// it holds: the wall's and a settings file's go with their entries; one the user wrote
// into and one whose directory was swapped for a link to a directory outside stay,
// their entries gone; one outside the held directory and one a live run uses stay with
// their entries.
TEST(SandboxPlaceholderTest, PlaceholdersAKilledRunLeftAreSweptAtTheNextStart) {
  TreeAndOutside t;
  const fs::path other = fs::canonical(t.tmp.path()) / "other";
  fs::create_directories(t.tree / "moved");
  fs::create_directories(other);
  struct Left {
    fs::path path;
    PlaceholderUse use;
    bool goes;
  };
  const Left left[] = {
      {t.tree / "sub", PlaceholderUse::Wall, true},
      {t.tree / ".veskrc", PlaceholderUse::Settings, true},
      {t.tree / "written", PlaceholderUse::Wall, false},
      {t.tree / "moved" / "hooks", PlaceholderUse::Wall, false},
      {other / "hooks", PlaceholderUse::Wall, false},
  };
  const pid_t killed = ::fork();
  if (killed == 0) {
    std::vector<Placeholder> made;
    for (const Left& l : left) {
      auto c = claim_placeholder(t.registry.path(), l.path.string(), "", {}, l.use);
      if (!c || !*c) ::_exit(1);
      made.push_back(std::move(**c));
    }
    ::raise(SIGKILL);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(killed, &status, 0), killed);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the run was not made its placeholders";
  const fs::path live = t.tree / "live";
  auto in_use = claim_placeholder(t.registry.path(), live.string(), "", {}, PlaceholderUse::Wall);
  ASSERT_TRUE(in_use && *in_use);
  test_support::write_file(t.tree / "written", "the user's now\n");
  fs::rename(t.tree / "moved", t.outside / "moved");
  fs::create_directory_symlink(t.outside / "moved", t.tree / "moved");
  const auto entries = [&] {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(t.registry.path())) {
      n += e.path().extension() == ".note" ? 0 : 1;
    }
    return n;
  };
  ASSERT_EQ(entries(), 6u);
  const HeldRoot root = t.root(true);
  EXPECT_EQ(sweep_left_placeholders(t.registry.path(), std::span(&root, 1)), 2u);
  for (const Left& l : left) {
    SCOPED_TRACE(l.path.string());
    EXPECT_EQ(fs::exists(fs::symlink_status(l.path)), !l.goes);
  }
  EXPECT_TRUE(fs::exists(t.outside / "moved" / "hooks")) << "removed through the link";
  EXPECT_EQ(test_support::read_file(t.tree / "written"), "the user's now\n");
  // Left: the entry of the placeholder outside the held directory, and the live run's.
  EXPECT_EQ(entries(), 2u);
  ASSERT_TRUE(fs::exists(live));
  (*in_use)->release();
  EXPECT_FALSE(fs::exists(fs::symlink_status(live)));
  EXPECT_EQ(entries(), 1u);
}

// An entry is ended only by the note that matches its name: a note naming another path
// than the one its entry was made for (here the very file, moved by the user) marks
// nothing there, and the sweep leaves that file and the entry alone.
TEST(SandboxPlaceholderTest, ANoteNamingAnotherPathThanItsEntryEndsNothing) {
  TreeAndOutside t;
  const fs::path made = t.tree / "hooks";
  const fs::path moved = t.tree / "mine";
  ASSERT_TRUE(left_by_a_killed_run(t.registry, made.string(), PlaceholderUse::Wall))
      << "the run was not made its placeholder";
  fs::rename(made, moved);
  std::vector<fs::path> notes;
  for (const auto& e : fs::directory_iterator(t.registry.path())) {
    if (e.path().extension() == ".note") notes.push_back(e.path());
  }
  ASSERT_EQ(notes.size(), 1u);
  fs::permissions(notes[0], fs::perms::owner_write, fs::perm_options::add);
  test_support::write_file(notes[0], std::string("wall") + '\0' + moved.string() + '\0');
  const HeldRoot root = t.root(true);
  EXPECT_EQ(sweep_left_placeholders(t.registry.path(), std::span(&root, 1)), 0u);
  EXPECT_TRUE(fs::exists(moved)) << "the user's file was taken for the placeholder";
  EXPECT_TRUE(fs::exists(notes[0]));
}

}  // namespace
}  // namespace vesk::sandbox
