/*
 * Runs the real FileOps against files in a temporary directory and a few system files such as
 * /dev/full, then runs a fake that fails chosen calls. The fixture supplies the directory, the
 * path joining and a helper that makes small files. Tests compare errno where a caller would
 * branch on it and the exact message where a person would read it. Within a test the steps build
 * on one another, since later calls use the files and descriptors left by earlier ones.
 */
#include "core/base/fileops.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "tests/support/failing_file_ops.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"

namespace vesk::base {
namespace {

namespace fs = std::filesystem;

class FileOpsTest : public ::testing::Test {
 protected:
  // Joins a name to the test's directory; the name may hold several components, as in "x/y/z".
  std::string path(std::string_view name) const { return (fs::path(dir_) / name).string(); }

  // Creates or replaces a small file through `ops`. The descriptor is closed even after a failed
  // write, and the write's error then wins over that of the close, because it came first and is
  // the cause.
  Status write_file(FileOps& ops, const std::string& p, std::string_view data) {
    auto fd = ops.open(p, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!fd) return fail(std::move(fd.error()));
    auto w = ops.write_all(*fd, data);
    auto c = ops.close(*fd);
    if (!w) return w;
    return c;
  }

  // Must stay above dir_: members are initialised in the order they are declared, and dir_ takes
  // its value from tmp_.
  test_support::TempDir tmp_{"vesk-fileops"};
  std::string dir_ = tmp_.path().string();
  std::shared_ptr<FileOps> ops_ = real_file_ops();
};

TEST_F(FileOpsTest, WriteSyncReadRoundTrip) {
  // Three MiB, so that the write and the read have a large amount to carry. A letter is put at
  // each multiple of 4093, and it changes from one mark to the next ('a' at 0, 'l' at 4093, since
  // 4093 % 26 is 11), so a lost or swapped block would show in the comparison.
  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
  const std::string p = path("f.bin");
  auto fd = ops_->open(p, O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(fd) << fd.error().full();
  // The flags above leave out O_CLOEXEC, so the bit can only have been added by open itself.
  EXPECT_TRUE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC);
  ASSERT_TRUE(ops_->write_all(*fd, big));
  // Writing nothing must succeed and leave the contents unchanged.
  ASSERT_TRUE(ops_->write_all(*fd, ""));
  ASSERT_TRUE(ops_->fsync(*fd));
  ASSERT_TRUE(ops_->close(*fd));
  // Mode 0600 has no group or other bits, so a usual umask such as 022 takes nothing from it and
  // an exact comparison works.
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto back = ops_->read_file(p, SIZE_MAX);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, big);
  ASSERT_TRUE(ops_->sync_dir(dir_));

  // Opened without O_TRUNC, so the file still has its full length and ftruncate alone accounts for
  // the five bytes found below. The mode is unused without O_CREAT.
  fd = ops_->open(p, O_WRONLY, 0);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(ops_->ftruncate(*fd, 5));
  ASSERT_TRUE(ops_->close(*fd));
  EXPECT_EQ(test_support::value_of(ops_->read_file(p, SIZE_MAX)), big.substr(0, 5));
}

TEST_F(FileOpsTest, ErrorsNameThePathAndCarryErrno) {
  // The parent directory "no" is absent too, so ENOENT here comes from the path leading to the
  // file.
  const std::string missing = path("no/such");
  auto r = ops_->read_file(missing, SIZE_MAX);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_not_found());
  EXPECT_EQ(r.error().os_error(), ENOENT);
  EXPECT_NE(r.error().full().find(missing), std::string::npos) << r.error().full();

  auto o = ops_->open(missing, O_RDONLY, 0);
  ASSERT_FALSE(o);
  EXPECT_TRUE(o.error().is_not_found());
  EXPECT_TRUE(test_support::error_of(ops_->unlink(missing)).is_not_found());
  EXPECT_TRUE(test_support::error_of(ops_->rename(missing, path("x"))).is_not_found());
  EXPECT_TRUE(test_support::error_of(ops_->sync_dir(missing)).is_not_found());

  ASSERT_TRUE(write_file(*ops_, path("a"), "A"));
  ASSERT_TRUE(write_file(*ops_, path("b"), "B"));
  // Unlike rename, link must not replace its target; callers rely on EEXIST to learn that the name
  // is taken.
  auto l = ops_->link(path("a"), path("b"));
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().os_error(), EEXIST);
  EXPECT_EQ(test_support::error_of(ops_->sync_dir(path("a"))).os_error(), ENOTDIR);
  EXPECT_EQ(test_support::error_of(ops_->write_all(-1, "x")).os_error(), EBADF);

  // The message itself names the file and the reason ("Error: {}" shows nothing else).
  auto full = ops_->open("/dev/full", O_WRONLY, 0);
  ASSERT_TRUE(full);
  // /dev/full opens normally and answers writes with ENOSPC, which gives a real full-disk error.
  // The message must hold the path although write_all is handed just the descriptor.
  auto written = ops_->write_all(*full, "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(fmt::format("{}", written.error()),
            "failed to write /dev/full: No space left on device");
  // The first read_file failure is reported as a failed open, the step at which the missing file
  // was noticed.
  EXPECT_EQ(fmt::format("{}", r.error()),
            "failed to open " + missing + ": No such file or directory");
  ASSERT_TRUE(ops_->close(*full));

  // Only regular files are read, and opening never blocks on a FIFO.
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  auto fifo = ops_->read_file(path("fifo"), SIZE_MAX);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "failed to read " + path("fifo") + ": not a regular file");
  // /dev/zero has no end and SIZE_MAX sets no useful bound, so the refusal has to come from the
  // file's type.
  EXPECT_EQ(test_support::error_of(ops_->read_file("/dev/zero", SIZE_MAX)).message(),
            "failed to read /dev/zero: not a regular file");
  EXPECT_EQ(test_support::error_of(ops_->read_file(path(""), SIZE_MAX)).os_error(), EISDIR);
}

// A whole-file read holds no more than its bound: a file at the bound is read, one byte
// more is refused, and a sparse file of terabytes is refused before anything is held.
TEST_F(FileOpsTest, ReadFileStopsAtItsBound) {
  ASSERT_TRUE(write_file(*ops_, path("five"), "12345"));
  EXPECT_EQ(test_support::value_of(ops_->read_file(path("five"), 5)), "12345");
  auto over = ops_->read_file(path("five"), 4);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "failed to read " + path("five") + ": file is larger than 4 bytes");

  auto fd = ops_->open(path("sparse"), O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(fd);
  // Extends the empty file to 8 * 2^40 bytes (8 TiB) without writing data, so its size is huge
  // while it takes up hardly any disk space.
  ASSERT_TRUE(ops_->ftruncate(*fd, off_t{8} << 40));
  ASSERT_TRUE(ops_->close(*fd));
  // The bound is 64 * 2^20 = 67108864 bytes, the number the message must show.
  auto huge = ops_->read_file(path("sparse"), size_t{64} << 20);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(),
            "failed to read " + path("sparse") + ": file is larger than 67108864 bytes");

  // A file whose status tells less than it holds (a /proc file tells 0) is bounded by
  // what is read.
  auto proc = ops_->read_file("/proc/self/status", 16);
  ASSERT_FALSE(proc);
  EXPECT_EQ(proc.error().message(), "failed to read /proc/self/status: file is larger than 16 bytes");
}

TEST_F(FileOpsTest, RenameLinkUnlink) {
  ASSERT_TRUE(write_file(*ops_, path("a"), "one"));
  ASSERT_TRUE(write_file(*ops_, path("b"), "two"));
  ASSERT_TRUE(ops_->rename(path("a"), path("b")));  // replaces
  EXPECT_FALSE(fs::exists(path("a")));
  EXPECT_EQ(test_support::value_of(ops_->read_file(path("b"), SIZE_MAX)), "one");
  // Both names lead to the same file, so removing the first one below leaves the contents
  // reachable through the second.
  ASSERT_TRUE(ops_->link(path("b"), path("c")));
  ASSERT_TRUE(ops_->unlink(path("b")));
  EXPECT_EQ(test_support::value_of(ops_->read_file(path("c"), SIZE_MAX)), "one");
}

TEST_F(FileOpsTest, CreateDirs) {
  ASSERT_TRUE(ops_->create_dirs(path("x/y/z"), 0777));
  EXPECT_TRUE(fs::is_directory(path("x/y/z")));
  ASSERT_TRUE(ops_->create_dirs(path("x/y/z"), 0777));  // already there
  // A doubled and a trailing slash must not produce empty components; "x" already exists, so just
  // "w" is new.
  ASSERT_TRUE(ops_->create_dirs(path("x//w/"), 0777));
  EXPECT_TRUE(fs::is_directory(path("x/w")));
  ASSERT_TRUE(write_file(*ops_, path("file"), ""));
  // Here the regular file stands in the middle of the path; the last check puts it at the end,
  // where "already exists" must not pass for success.
  auto r = ops_->create_dirs(path("file/sub"), 0777);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_error(), ENOTDIR);
  EXPECT_EQ(test_support::error_of(ops_->create_dirs(path("file"), 0777)).os_error(), ENOTDIR);
}

TEST_F(FileOpsTest, FailingFakeFailsTheChosenCall) {
  using test_support::FileOp;
  test_support::FailingFileOps fake;
  // The second argument counts calls of that operation from 1: the first fsync works, the second
  // fails with EIO and the third works again.
  fake.fail_nth(FileOp::kFsync, 2, EIO);
  // The last argument is how many bytes still reach the file before the failure: 3 of "second\n"
  // leave "sec" behind, as the read below shows.
  fake.fail_nth(FileOp::kWriteAll, 2, ENOSPC, 3);
  // Unlike fail_nth, this keeps failing from the given call on, so both renames below give EXDEV.
  fake.fail_from(FileOp::kRename, 1, EXDEV);

  auto fd = fake.open(path("j"), O_WRONLY | O_CREAT | O_APPEND, 0666);
  ASSERT_TRUE(fd);
  EXPECT_TRUE(fake.write_all(*fd, "first\n"));
  EXPECT_TRUE(fake.fsync(*fd));
  auto w = fake.write_all(*fd, "second\n");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().os_error(), ENOSPC);
  EXPECT_EQ(test_support::error_of(fake.fsync(*fd)).os_error(), EIO);
  EXPECT_TRUE(fake.fsync(*fd));
  EXPECT_TRUE(fake.close(*fd));
  EXPECT_EQ(test_support::value_of(fake.read_file(path("j"), SIZE_MAX)),
            "first\nsec");  // the torn write left a prefix

  EXPECT_EQ(test_support::error_of(fake.rename(path("j"), path("k"))).os_error(), EXDEV);
  EXPECT_EQ(test_support::error_of(fake.rename(path("j"), path("k"))).os_error(), EXDEV);
  EXPECT_TRUE(fs::exists(path("j")));
  // Failed calls count as well: one of the three fsyncs and both renames failed.
  EXPECT_EQ(fake.calls(FileOp::kFsync), 3);
  EXPECT_EQ(fake.calls(FileOp::kRename), 2);

  // Clears the planned failures along with the counters, so the same rename now goes through.
  fake.reset();
  EXPECT_EQ(fake.calls(FileOp::kRename), 0);
  EXPECT_TRUE(fake.rename(path("j"), path("k")));
}

}  // namespace
}  // namespace vesk::base
