#include "core/tools/atomic_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "tests/support/failing_file_ops.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vesk::tools {
namespace {

namespace fs = std::filesystem;
using test_support::FailingFileOps;
using test_support::FileOp;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

mode_t current_umask() {
  const mode_t m = ::umask(022);
  ::umask(m);
  return m;
}

TEST(StatBeforeWrite, ModeMissingAndError) {
  TempDir dir;
  const fs::path file = dir.path() / "f";
  write_file(file, "x");
  fs::permissions(file, fs::perms(0751));
  EXPECT_EQ(stat_before_write(file.string()).value(), std::optional<mode_t>(0751));
  EXPECT_EQ(stat_before_write((dir.path() / "missing").string()).value(), std::nullopt);
  const std::string below_file = (file / "x").string();
  auto err = stat_before_write(below_file);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(),
            "failed to read metadata for " + below_file + ": Not a directory");
}

TEST(CreateTempBeside, NameModeAndParents) {
  TempDir dir;
  auto ops = base::real_file_ops();
  const fs::path target = dir.path() / "sub" / "deeper" / "notes.txt";
  auto temp = create_temp_beside(*ops, target.string(), kWriteTempTag, true);
  ASSERT_TRUE(temp.has_value()) << temp.error().full();
  ::close(temp->fd);
  const fs::path made(temp->path);
  EXPECT_EQ(made.parent_path(), target.parent_path());
  const std::string prefix = ".notes.txt.vesk-write-" + std::to_string(::getpid()) + "-";
  const std::string name = made.filename().string();
  ASSERT_TRUE(name.starts_with(prefix)) << name;
  const std::string nanos = name.substr(prefix.size());
  EXPECT_FALSE(nanos.empty());
  EXPECT_EQ(nanos.find_first_not_of("0123456789"), std::string::npos) << name;
  EXPECT_EQ(mode_of(made), 0600u);

  auto shared = create_temp_beside(*ops, (dir.path() / "b").string(), kEditTempTag, false);
  ASSERT_TRUE(shared.has_value());
  ::close(shared->fd);
  EXPECT_EQ(mode_of(shared->path), 0666u & ~current_umask());
  EXPECT_TRUE(fs::path(shared->path).filename().string().starts_with(".b.vesk-edit-"));
}

TEST(WriteFileAtomically, CreatesAndReplacesKeepingMode) {
  TempDir dir;
  auto ops = base::real_file_ops();
  const fs::path target = dir.path() / "run.sh";
  ASSERT_TRUE(write_file_atomically(*ops, target.string(), "one", kWriteTempTag));
  EXPECT_EQ(read_file(target), "one");
  EXPECT_EQ(mode_of(target), 0666u & ~current_umask());

  fs::permissions(target, fs::perms(0755));
  ASSERT_TRUE(write_file_atomically(*ops, target.string(), "two\r\n", kEditTempTag));
  EXPECT_EQ(read_file(target), "two\r\n");
  EXPECT_EQ(mode_of(target), 0755u);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"run.sh"});
}

TEST(WriteFileAtomically, SymbolicLinkIsReplacedByAFileWithTheLinkTargetsMode) {
  TempDir dir;
  const fs::path real = dir.path() / "real.txt";
  const fs::path link = dir.path() / "link.txt";
  write_file(real, "original");
  fs::permissions(real, fs::perms(0640));
  fs::create_symlink(real, link);
  ASSERT_TRUE(write_file_atomically(*base::real_file_ops(), link.string(), "new", kWriteTempTag));
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(read_file(link), "new");
  EXPECT_EQ(mode_of(link), 0640u);
  EXPECT_EQ(read_file(real), "original");
}

TEST(WriteFileAtomically, RenameOntoADirectoryFailsAndLeavesNoTemporaryFile) {
  TempDir dir;
  fs::create_directory(dir.path() / "target");
  auto st = write_file_atomically(*base::real_file_ops(), (dir.path() / "target").string(), "x",
                                  kWriteTempTag);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().os_error(), 0);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"target"});
  EXPECT_TRUE(fs::is_directory(dir.path() / "target"));
}

TEST(WriteFileAtomically, EveryFailedStepLeavesTheTargetAndNoTemporaryFile) {
  struct Case {
    FileOp op;
    int err;
    size_t partial;
    bool existing;
  };
  const Case cases[] = {
      {FileOp::kFchmod, EPERM, 0, true},     {FileOp::kWriteAll, ENOSPC, 2, true},
      {FileOp::kWriteAll, ENOSPC, 0, false}, {FileOp::kFsync, EIO, 0, true},
      {FileOp::kRename, EXDEV, 0, true},     {FileOp::kRename, EXDEV, 0, false},
      {FileOp::kOpen, EEXIST, 0, true},      {FileOp::kCreateDirs, EROFS, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "op " << static_cast<int>(c.op) << " existing " << c.existing);
    TempDir dir;
    const fs::path target = dir.path() / "f.txt";
    if (c.existing) write_file(target, "old");
    FailingFileOps ops;
    ops.fail_from(c.op, 1, c.err, c.partial);
    auto st = write_file_atomically(ops, target.string(), "new content", kWriteTempTag);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().os_error(), c.err);
    EXPECT_EQ(names_in(dir.path()),
              c.existing ? std::set<std::string>{"f.txt"} : std::set<std::string>{});
    if (c.existing) {
      EXPECT_EQ(read_file(target), "old");
    }
  }
}

}  // namespace
}  // namespace vesk::tools
