/*
 * Runs the name lock on real files in a temporary directory, with calls and threads of one process
 * standing in for separate runs. That works because each call opens the lock file itself, and
 * flock sets separate opens against each other. Calls that should meet a held lock use a zero
 * limit to fail at once, while those that should outlast a holder get a long one.
 */
#include "core/session/name_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vesk::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SessionNameLockTest : public ::testing::Test {
 protected:
  // With a zero limit a held lock gives the timeout error instead of a wait.
  static SessionLockWait no_wait() {
    SessionLockWait w;
    w.limit = 0ms;
    return w;
  }

  // Declared before root_, whose initializer reads it.
  test_support::TempDir tmp_{"vesk-name-lock"};
  fs::path root_ = tmp_.path() / "projects" / "key";
};

TEST_F(SessionNameLockTest, OneCreatorPerNameAndTheFileGoesWithTheLock) {
  auto first = lock_session_name(root_, "my task");
  ASSERT_TRUE(first) << first.error().full();
  EXPECT_TRUE(fs::is_regular_file(first->path()));
  EXPECT_EQ(first->path().parent_path(), root_);  // the root was made for it

  // The same directory name spelled otherwise shares the lock; another name does not.
  auto same = lock_session_name(root_, " my-task ", no_wait());
  ASSERT_FALSE(same);
  // The message shows the name trimmed but not in its safe form.
  EXPECT_EQ(same.error().message(), "session name 'my-task' is being created by another run (" +
                                        first->path().string() + " is still locked)");
  // The lock is a temporary, let go at the end of this statement.
  EXPECT_TRUE(lock_session_name(root_, "other", no_wait()));

  const fs::path path = first->path();
  SessionLock moved = std::move(*first);
  // Moving the lock must not let it go: `moved` still holds the name here.
  EXPECT_FALSE(lock_session_name(root_, "my task", no_wait()));
  moved.release();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(lock_session_name(root_, "my task", no_wait()));
}

TEST_F(SessionNameLockTest, AWaiterGetsTheLockOnceItsHolderLetsGo) {
  auto held = lock_session_name(root_, "n");
  ASSERT_TRUE(held);
  std::atomic<bool> released{false};
  std::thread holder([&] {
    std::this_thread::sleep_for(50ms);
    // Set before the release, so whoever gets the lock next must see it true; the other order
    // could fail the check below by chance.
    released = true;
    held->release();
  });
  SessionLockWait wait;
  wait.limit = 60s;
  auto next = lock_session_name(root_, "n", wait);
  EXPECT_TRUE(next) << next.error().full();
  EXPECT_TRUE(released);
  holder.join();
}

TEST_F(SessionNameLockTest, NeverTwoHoldersThoughEachReleaseRemovesTheFile) {
  // Each release removes the file, so a contender may lock a file no longer at the path
  // while another has made a new one: only one of the two may count as the holder.
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  SessionLockWait wait;
  wait.limit = 60s;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        auto lock = lock_session_name(root_, "busy", wait);
        if (!lock) {
          ADD_FAILURE() << lock.error().full();
          return;
        }
        // fetch_add returns the count before it, so anything but 0 means another thread is between
        // its own lock and release.
        if (inside.fetch_add(1) != 0) overlap = true;
        std::this_thread::yield();
        // Counted down while `lock` is still held, as it is let go only at the end of the
        // iteration; the next holder therefore starts from 0.
        inside.fetch_sub(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(overlap);
}

TEST_F(SessionNameLockTest, ALinkInPlaceOfTheFileIsRefusedAndLeftAlone) {
  fs::create_directories(root_);
  const fs::path outside = tmp_.path() / "outside";
  test_support::write_file(outside, "keep");
  // Planted at the very path the call will derive for "n".
  fs::create_symlink(outside, session_name_lock_path(root_, "n"));
  auto r = lock_session_name(root_, "n", no_wait());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "cannot lock session name 'n': " +
                                  session_name_lock_path(root_, "n").string() +
                                  " is not a regular file");
  // Opening or removing through the link would have touched this file.
  EXPECT_EQ(test_support::read_file(outside), "keep");
}

TEST_F(SessionNameLockTest, ACancelledWaitEndsAsCancelled) {
  auto held = lock_session_name(root_, "n");
  ASSERT_TRUE(held);
  SessionLockWait wait;
  wait.limit = 60s;
  wait.cancel = CancelToken::root();
  // Cancelled before the call, with the name held and a 60 s limit, so that the cancel and not the
  // time ends the wait.
  wait.cancel.cancel();
  auto r = lock_session_name(root_, "n", wait);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
}

}  // namespace
}  // namespace vesk::session
