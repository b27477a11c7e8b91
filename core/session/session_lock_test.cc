#include "core/session/session_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <string_view>

#include "core/base/send_signal.h"
#include "tests/support/locks.h"
#include "tests/support/temp_dir.h"

namespace vesk::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What a second opener is told: another vesk holds the session, and what to do.
std::string in_use(std::string_view id, const fs::path& lock_file) {
  return "session " + std::string(id) + " is in use by another vesk (" + lock_file.string() +
         " is locked); end that vesk first, or leave out --continue and --session to start a "
         "new session";
}

class SessionLockTest : public ::testing::Test {
 protected:
  test_support::TempDir tmp_{"vesk-lock"};
  fs::path dir_ = tmp_.path();
};

TEST_F(SessionLockTest, OneHolderAtATimeWithinAProcess) {
  auto first = lock_session_dir(dir_, "s1");
  ASSERT_TRUE(first) << first.error().full();
  EXPECT_TRUE(first->held());
  EXPECT_EQ(first->path(), dir_ / "session.lock");

  auto second = lock_session_dir(dir_, "s1");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), in_use("s1", dir_ / "session.lock"));

  // Moving the lock keeps it held; releasing it lets the next opener in.
  SessionLock moved = std::move(*first);
  EXPECT_FALSE(lock_session_dir(dir_, "s1"));
  moved.release();
  EXPECT_FALSE(moved.held());
  auto third = lock_session_dir(dir_, "s1");
  EXPECT_TRUE(third);
}

TEST_F(SessionLockTest, MissingDirectoryIsAnError) {
  auto r = lock_session_dir(dir_ / "absent", "s2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot lock session s2");
}

// Another process holds the lock; once it dies (no clean-up of its own), the session
// can be opened again.
TEST_F(SessionLockTest, AnotherProcessBlocksUntilItDies) {
  const std::string path = (dir_ / "session.lock").string();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls here.
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0666);
    char ok = (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
    (void)!write(ready[1], &ok, 1);
    for (;;) pause();
  }
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  ASSERT_EQ(ok, 'y');

  auto refused = lock_session_dir(dir_, "s3");
  EXPECT_FALSE(refused);

  base::send_signal(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  auto after = lock_session_dir(dir_, "s3");
  EXPECT_TRUE(after) << after.error().full();
}

// A listing storing a title holds the record lock for a moment: a run opening the
// session then waits for it instead of failing as "already open elsewhere"; while a
// run holds the session, a listing (or a second one) gets nothing and writes nothing.
TEST_F(SessionLockTest, ListingsAndRunsShareTheSessionWithoutRefusingEachOther) {
  auto listing = try_lock_session_record(dir_);
  ASSERT_TRUE(listing);
  EXPECT_FALSE(try_lock_session_record(dir_));
  auto run = std::async(std::launch::async, [&] { return lock_session_dir(dir_, "s4"); });
  // Released once the run holds its flock, so goes for the record lock next (or, were it
  // refused, once it has ended).
  while (run.wait_for(5ms) != std::future_status::ready &&
         !test_support::someone_holds_flock(dir_ / "session.lock")) {
  }
  listing->release();
  auto opened = run.get();
  ASSERT_TRUE(opened) << opened.error().full();
  EXPECT_FALSE(try_lock_session_record(dir_));
  opened->release();
  EXPECT_TRUE(try_lock_session_record(dir_));
}

// A listing that keeps the record lock (a stopped process) must not hold a run up for
// ever: the run gives up when its time limit passes, as for a session open elsewhere,
// or with the cancel's own outcome when the user ends the wait, and leaves the session
// free for the next opener.
TEST_F(SessionLockTest, ARunGivesUpOnAListingThatKeepsTheRecordLock) {
  const fs::path lock_file = dir_ / "session.lock";
  const std::string elsewhere = in_use("s5", lock_file);
  const std::string cancelled =
      "cannot lock session s5: cancelled while waiting for " + lock_file.string();
  struct Case {
    const char* name;
    std::chrono::milliseconds limit;
    bool cancel_before;
    bool interrupt;
    bool cancel_while_waiting;
    ErrorKind kind;
    std::string error;
  };
  const Case cases[] = {
      {"the time limit passes", 50ms, false, false, false, ErrorKind::Other, elsewhere},
      {"cancelled already", std::chrono::hours(1), true, false, false, ErrorKind::Cancelled,
       cancelled},
      {"interrupted", std::chrono::hours(1), false, true, false, ErrorKind::Cancelled,
       "cannot lock session s5: interrupted while waiting for " + lock_file.string()},
      {"cancelled while waiting", std::chrono::hours(1), false, false, true, ErrorKind::Cancelled,
       cancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto listing = try_lock_session_record(dir_);
    ASSERT_TRUE(listing);
    SessionLockWait wait{.limit = c.limit, .cancel = CancelToken::root(),
                         .interrupt = make_interrupt_flag()};
    if (c.cancel_before) wait.cancel.cancel();
    if (c.interrupt) wait.interrupt->store(true);
    auto run = std::async(std::launch::async, [&] { return lock_session_dir(dir_, "s5", wait); });
    if (c.cancel_while_waiting) {
      while (run.wait_for(5ms) != std::future_status::ready &&
             !test_support::someone_holds_flock(lock_file)) {
      }
      wait.cancel.cancel();
    }
    const bool ended = run.wait_for(60s) == std::future_status::ready;
    listing->release();  // lets a run that would wait for ever go on
    ASSERT_TRUE(ended);
    auto refused = run.get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full(), c.error);
    EXPECT_EQ(refused.error().kind(), c.kind);
    auto next = lock_session_dir(dir_, "s5");
    ASSERT_TRUE(next) << next.error().full();
  }
}

// The record lock's answer decides between a session to open, one to refuse and one to
// open under the exclusive lock alone: a file system without record locks (NFS without
// its lock service answers ENOLCK) must not be taken for a listing that holds it.
TEST_F(SessionLockTest, AFileSystemWithoutRecordLocksLeavesTheSessionToTheExclusiveLock) {
  static int answer = 0;
  const RecordLockCall refusing = [](int) {
    errno = answer;
    return -1;
  };
  struct Case {
    int err;
    bool opened;
  };
  const Case cases[] = {{ENOLCK, true}, {EINVAL, true}, {EAGAIN, false}, {EACCES, false}};
  SessionLockWait no_wait;
  no_wait.limit = 0ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    answer = c.err;
    auto run = lock_session_dir(dir_, "s6", no_wait, refusing);
    ASSERT_EQ(static_cast<bool>(run), c.opened);
    if (!c.opened) {
      EXPECT_EQ(run.error().message(), in_use("s6", dir_ / "session.lock"));
      continue;
    }
    // The exclusive lock still keeps a second opener out.
    EXPECT_FALSE(lock_session_dir(dir_, "s6", no_wait, refusing));
  }
}

}  // namespace
}  // namespace vesk::session
