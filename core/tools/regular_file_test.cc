/*
 * Checks the regular-file readers against real files, a named pipe, a missing path and a
 * pseudo-terminal. The first test passes one buffer through files of shrinking size, so leftovers
 * of an earlier read would show; the second does its check in a forked child, which reports by
 * exit status.
 */
#include "core/tools/regular_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vesk::tools {
namespace {

using test_support::TempDir;
using test_support::write_file;

TEST(RegularFileTest, ReadsIntoAReusedBufferAndRefusesPipes) {
  TempDir t;
  const auto big = t.path() / "big";
  const auto small = t.path() / "small";
  std::string content(200003, 'x');
  content.replace(200000, 3, "end");
  write_file(big, content);
  write_file(small, "tiny");
  std::string buffer;
  ASSERT_TRUE(read_regular_file_into(big, FollowLinks::Yes, buffer));
  EXPECT_EQ(buffer.size(), 200003u);
  EXPECT_TRUE(buffer.ends_with("xend"));
  ASSERT_TRUE(read_regular_file_into(small, FollowLinks::Yes, buffer));
  EXPECT_EQ(buffer, "tiny");
  write_file(small, "");
  ASSERT_TRUE(read_regular_file_into(small, FollowLinks::Yes, buffer));
  EXPECT_EQ(buffer, "");

  const auto fifo = t.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // Nothing opens the pipe for writing, so a blocking open would hang the test here rather than
  // fail it.
  auto piped = read_regular_file(fifo, FollowLinks::Yes);
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error().message(), fifo.string() + " is not a regular file");
  auto missing = read_regular_file(t.path() / "none", FollowLinks::Yes);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
}

// A process without a controlling terminal (as in a sandbox's new session) must not
// gain one by trying to read a terminal's path.
TEST(RegularFileTest, ATerminalIsRefusedWithoutBecomingTheControllingOne) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string terminal = ::ptsname(master);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A session leader without a controlling terminal is what could gain one by opening a
    // terminal. The forked child is no group leader, so setsid can succeed.
    if (::setsid() < 0) ::_exit(2);
    std::string out;
    if (read_regular_file_into(terminal, FollowLinks::Yes, out)) ::_exit(3);
    // /dev/tty names the caller's controlling terminal, so failing to open it shows that the read
    // gave the child none.
    const int tty = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_NONBLOCK);
    ::_exit(tty < 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(master);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the terminal became the controlling one";
}

}  // namespace
}  // namespace vesk::tools
