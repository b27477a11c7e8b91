#include "core/tools/edit_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/failing_file_ops.h"
#include "tests/support/files.h"
#include "tests/support/forwarding_file_ops.h"
#include "tests/support/temp_dir.h"

namespace vesk::tools {
namespace {

using test_support::FailingFileOps;
using test_support::FileOp;
using test_support::TempDir;
using test_support::write_file;
using Kind = EditSourceError::Kind;

class EditSourceTest : public testing::Test {
 protected:
  std::string path(std::string_view rel) const { return (dir_.path() / rel).string(); }
  TempDir dir_;
  FailingFileOps ops_;
};

TEST_F(EditSourceTest, ReadsRegularFilesUpToTheLimit) {
  write_file(path("a.txt"), "0123456789");
  EXPECT_EQ(read_edit_source(ops_, path("a.txt"), 10).value(), "0123456789");
  write_file(path("empty.txt"), "");
  EXPECT_EQ(read_edit_source(ops_, path("empty.txt"), 0).value(), "");
}

// The size comes from the file's status: a file above the limit is refused without a
// single read, however large it claims to be.
TEST_F(EditSourceTest, RefusesLargerFilesBeforeReadingThem) {
  write_file(path("a.txt"), "0123456789");
  auto r = read_edit_source(ops_, path("a.txt"), 9);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::kTooLarge);
  EXPECT_EQ(r.error().size, 10u);
  EXPECT_EQ(ops_.calls(FileOp::kRead), 0);

  const uint64_t huge = uint64_t{8} << 40;  // 8 TiB, sparse
  write_file(path("sparse.bin"), "");
  if (::truncate(path("sparse.bin").c_str(), static_cast<off_t>(huge)) != 0) {
    GTEST_SKIP() << "the file system here holds no sparse 8 TiB file";
  }
  auto sparse = read_edit_source(ops_, path("sparse.bin"), 1 << 20);
  ASSERT_FALSE(sparse.has_value());
  EXPECT_EQ(sparse.error().kind, Kind::kTooLarge);
  EXPECT_EQ(sparse.error().size, huge);
  EXPECT_EQ(ops_.calls(FileOp::kRead), 0);
  EXPECT_EQ(ops_.calls(FileOp::kReadFile), 0);
}

// A file that grows after its status was taken (its status says 4 bytes) is read no
// further than one byte past the limit.
TEST_F(EditSourceTest, StopsReadingAFileThatGrewPastTheLimit) {
  class SmallStatus final : public test_support::ForwardingFileOps {
   public:
    Result<struct stat> fstat(int fd) override {
      auto st = ForwardingFileOps::fstat(fd);
      if (st) st->st_size = 4;
      return st;
    }
    Result<size_t> read(int fd, std::span<char> buf) override {
      auto n = ForwardingFileOps::read(fd, buf);
      if (n) bytes_read += *n;
      return n;
    }
    size_t bytes_read = 0;
  } ops;
  write_file(path("grown.txt"), std::string(100000, 'x'));
  auto r = read_edit_source(ops, path("grown.txt"), 10);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::kTooLarge);
  EXPECT_LE(ops.bytes_read, 11u);
}

// What cannot be read is described by the system's words alone: the callers name the
// path themselves. A named pipe is refused at once, not waited on.
TEST_F(EditSourceTest, UnreadablePathsGetTheSystemsDescription) {
  std::filesystem::create_directory(path("dir"));
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  write_file(path("locked.txt"), "x");
  struct Case {
    const char* name;
    std::string path;
    std::string description;
  };
  const Case cases[] = {
      {"missing", path("missing.txt"), "No such file or directory"},
      {"directory", path("dir"), "Is a directory"},
      {"named pipe", path("fifo"), "not a regular file"},
      {"name too long", path(std::string(300, 'n')), "File name too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_edit_source(ops_, c.path, 100);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Kind::kUnreadable);
    EXPECT_EQ(r.error().description, c.description);
  }
  ops_.fail_always(FileOp::kRead, EIO);
  auto failed = read_edit_source(ops_, path("locked.txt"), 100);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().description, "Input/output error");
}

}  // namespace
}  // namespace vesk::tools
