#include "core/base/regular_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vesk::base {
namespace {

namespace fs = std::filesystem;

class RegularFileTest : public ::testing::Test {
 protected:
  std::string path(std::string_view name) const { return (tmp_.path() / name).string(); }

  test_support::TempDir tmp_{"vesk-regular-file"};
  std::shared_ptr<FileOps> ops_ = real_file_ops();
};

// The bounded read into a reused buffer: a file longer than the bound gives its first
// bytes, a file read from an open descriptor is read from its offset, and the buffer
// holds exactly the latest file's bytes whatever it held before.
TEST_F(RegularFileTest, ReadIntoAReusedBufferKeepsTheFirstBytesUpToTheBound) {
  std::string big(200003, 'x');
  big.replace(200000, 3, "end");
  test_support::write_file(path("big"), big);
  test_support::write_file(path("small"), "tiny");
  test_support::write_file(path("empty"), "");
  std::string buffer;
  ASSERT_TRUE(read_regular_file_into(*ops_, path("big"), {}, buffer));
  EXPECT_EQ(buffer, big);
  ASSERT_TRUE(read_regular_file_into(*ops_, path("small"), {}, buffer));
  EXPECT_EQ(buffer, "tiny");
  ASSERT_TRUE(read_regular_file_into(*ops_, path("empty"), {}, buffer));
  EXPECT_EQ(buffer, "");
  ASSERT_TRUE(read_regular_file_into(*ops_, path("big"), {}, buffer, 70000));
  EXPECT_EQ(buffer, big.substr(0, 70000));
  ASSERT_TRUE(read_regular_file_into(*ops_, path("small"), {}, buffer, 4));
  EXPECT_EQ(buffer, "tiny");
  // A /proc file tells a size of 0 and holds more.
  ASSERT_TRUE(read_regular_file_into(*ops_, "/proc/self/status", {}, buffer, 100000));
  EXPECT_TRUE(buffer.starts_with("Name:")) << buffer;

  auto opened = open_regular_file(*ops_, path("big"), {});
  ASSERT_TRUE(opened);
  const UniqueFd fd(opened->fd);
  ASSERT_EQ(::lseek(fd.get(), 199990, SEEK_SET), 199990);
  ASSERT_TRUE(read_open_file_into(*ops_, fd.get(), buffer));
  EXPECT_EQ(buffer, big.substr(199990));

  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  auto fifo = read_regular_file_into(*ops_, path("fifo"), {.what = "reading"}, buffer);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "reading: not a regular file");
}

// The open itself: it never waits (a FIFO with no writer opens at once) and follows a
// link in the last component only when told to.
TEST_F(RegularFileTest, OpenWithoutWaitingFollowsALinkOnlyWhenTold) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  auto fifo = open_without_waiting(*ops_, path("fifo"), {});
  ASSERT_TRUE(fifo) << fifo.error().full();
  EXPECT_TRUE(::fcntl(*fifo, F_GETFD) & FD_CLOEXEC);
  ASSERT_TRUE(ops_->close(*fifo));

  test_support::write_file(path("target"), "T");
  fs::create_symlink(path("target"), path("link"));
  auto held = open_without_waiting(*ops_, path("link"), {});
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().os_error(), ELOOP);
  auto followed = open_without_waiting(*ops_, path("link"), read_only(true));
  ASSERT_TRUE(followed) << followed.error().full();
  ASSERT_TRUE(ops_->close(*followed));
  auto refused = open_regular_file(*ops_, path("link"), {.what = "opening"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "opening: not a regular file (a symbolic link)");
}

// A process without a controlling terminal (as in a sandbox's new session) does not
// gain one by trying to read a terminal's path.
TEST_F(RegularFileTest, ATerminalIsRefusedWithoutBecomingTheControllingOne) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string terminal = ::ptsname(master);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setsid() < 0) ::_exit(2);
    std::string out;
    if (read_regular_file_into(*ops_, terminal, read_only(true), out)) ::_exit(3);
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
}  // namespace vesk::base
