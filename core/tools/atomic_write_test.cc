/*
 * Checks atomic replacement by running it in temporary directories and then looking at what the
 * directory holds: content, mode, owner and leftover names. The tests start with the metadata
 * lookup and the temporary file's name, then go through whole writes, since a write uses both.
 * Real file operations show the normal outcome, while FailingFileOps makes a chosen step fail,
 * which reaches branches that a normal run, or a run as root, would not take. The ownership tests
 * that must give a file away need root and skip themselves otherwise.
 */
#include "core/tools/atomic_write.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <set>
#include <string>

#include "core/base/text.h"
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

// The iterator leaves out only "." and "..", so a temporary file, whose name begins with a dot,
// shows up in the set. Comparing the whole set therefore also proves that nothing was left behind.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// lstat does not follow a link, so a target that was wrongly left as a symbolic link would report
// the link's own mode, not that of the file behind it.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

mode_t current_umask() {
  // The umask can be read only by setting it, so a value is put in and the old one restored at
  // once. The umask belongs to the whole process: a file created by another thread between the two
  // calls would get 022.
  const mode_t m = ::umask(022);
  ::umask(m);
  return m;
}

TEST(StatBeforeWrite, FactsMissingAndError) {
  TempDir dir;
  const fs::path file = dir.path() / "f";
  write_file(file, "x");
  fs::permissions(file, fs::perms(0751));
  auto facts = stat_before_write(file.string());
  // Two layers are checked: the Result holds a value, and the optional inside it is set. A missing
  // file gives a good Result with an empty optional.
  ASSERT_TRUE(facts && *facts);
  EXPECT_EQ((*facts)->mode, 0751u);
  EXPECT_EQ((*facts)->type, static_cast<mode_t>(S_IFREG));
  EXPECT_EQ((*facts)->uid, ::geteuid());
  EXPECT_EQ(stat_before_write((dir.path() / "missing").string()).value(), std::nullopt);
  // A path below a regular file fails with ENOTDIR, not ENOENT, so it must come back as an error
  // and not count as a target that does not exist yet.
  const std::string below_file = (file / "x").string();
  auto err = stat_before_write(below_file);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(),
            "failed to read metadata for " + below_file + ": Not a directory");
}

TEST(CreateTempBeside, NameModeAndParents) {
  TempDir dir;
  auto ops = base::real_file_ops();
  // Neither "sub" nor "deeper" exists, so the call has to create both before it can open the
  // temporary file.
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
  // The shared form asks for 0666 and lets the umask reduce it: a umask of 022 gives 0644.
  EXPECT_EQ(mode_of(shared->path), 0666u & ~current_umask());
  EXPECT_TRUE(fs::path(shared->path).filename().string().starts_with(".b.vesk-edit-"));
}

TEST(CreateTempBeside, LongTargetNamesAreShortenedToFit) {
  TempDir dir;
  auto ops = base::real_file_ops();
  // The longest names a file may have, one of them ending in the middle of what the
  // suffix leaves room for with a two-byte character.
  const std::string ascii(NAME_MAX, 'n');
  // After the one-byte "a" the two-byte characters start at odd offsets, so character boundaries
  // are odd too. With a five-digit pid and 19 digits of nanoseconds the edit suffix takes 36
  // bytes, which leaves 255 - 36 - 1 = 218. That falls inside a character, so the name is cut to
  // 217 bytes.
  std::string accented = "a";
  while (accented.size() + 2 <= NAME_MAX) accented += "\xC3\xA9";
  for (const std::string& name : {ascii, accented}) {
    SCOPED_TRACE(name.size());
    const fs::path target = dir.path() / name;
    auto temp = create_temp_beside(*ops, target.string(), kEditTempTag, false);
    ASSERT_TRUE(temp.has_value()) << temp.error().full();
    ::close(temp->fd);
    const std::string made = fs::path(temp->path).filename().string();
    EXPECT_LE(made.size(), static_cast<size_t>(NAME_MAX));
    EXPECT_TRUE(text::is_valid_utf8(made)) << made;
    const size_t tag_at = made.find(".vesk-edit-");
    ASSERT_NE(tag_at, std::string::npos);
    // The substring skips the leading dot and stops before the tag, which leaves the shortened
    // name. It must be a plain prefix of the target's name.
    EXPECT_TRUE(name.starts_with(made.substr(1, tag_at - 1)));
    fs::remove(temp->path);

    // The first write finds no target and takes the create path; the second finds the file and
    // takes the replace path. Both need a temporary name that fits.
    ASSERT_TRUE(write_file_atomically(*ops, target.string(), "x", kWriteTempTag));
    ASSERT_TRUE(write_file_atomically(*ops, target.string(), "y", kWriteTempTag));
    EXPECT_EQ(read_file(target), "y");
    fs::remove(target);
  }
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(WriteFileAtomically, CreatesAndReplacesKeepingMode) {
  TempDir dir;
  auto ops = base::real_file_ops();
  const fs::path target = dir.path() / "run.sh";
  ASSERT_TRUE(write_file_atomically(*ops, target.string(), "one", kWriteTempTag));
  EXPECT_EQ(read_file(target), "one");
  EXPECT_EQ(mode_of(target), 0666u & ~current_umask());

  // The execute bits cannot come from creating the temporary file, which asks for 0600 when the
  // target exists. Seeing 0755 afterwards proves that the mode was copied from the old file.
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
  // The lookup follows the link and so finds 0640 on real.txt, but rename acts on the name
  // link.txt itself. The link is replaced and real.txt is not touched.
  ASSERT_TRUE(write_file_atomically(*base::real_file_ops(), link.string(), "new", kWriteTempTag));
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(read_file(link), "new");
  EXPECT_EQ(mode_of(link), 0640u);
  EXPECT_EQ(read_file(real), "original");
}

TEST(WriteFileAtomically, RenameOntoADirectoryFailsAndLeavesNoTemporaryFile) {
  TempDir dir;
  // A directory passes the check for replaceable targets, so the temporary file is written in full
  // and only the rename fails. This covers the cleanup after the last step, and the non-zero
  // system error tells it from a refusal.
  fs::create_directory(dir.path() / "target");
  auto st = write_file_atomically(*base::real_file_ops(), (dir.path() / "target").string(), "x",
                                  kWriteTempTag);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().os_error(), 0);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"target"});
  EXPECT_TRUE(fs::is_directory(dir.path() / "target"));
}

struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st;
}

// A set-user-ID and set-group-ID program of user 1000 and group 1001 (a run as root
// gives it away, as a repository checked out by another user would hold it).
void give_away(const fs::path& target) {
  write_file(target, "old");
  // The owner is changed before the mode because a chown may clear the set-id bits.
  ASSERT_EQ(::chown(target.c_str(), 1000, 1001), 0);
  ASSERT_EQ(::chmod(target.c_str(), 06755), 0);
}

TEST(WriteFileAtomically, KeepsOwnerGroupAndSetIdBits) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  TempDir dir;
  const fs::path target = dir.path() / "tool";
  give_away(target);
  ASSERT_TRUE(write_file_atomically(*base::real_file_ops(), target.string(), "new", kEditTempTag));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(stat_of(target).st_uid, 1000u);
  EXPECT_EQ(stat_of(target).st_gid, 1001u);
  // The bits survive only if the mode is set after both the write and the change of owner, as
  // either may clear them.
  EXPECT_EQ(mode_of(target), 06755u);
}

TEST(WriteFileAtomically, SetIdBitsAreClearedWhenTheOwnerCannotBeKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  TempDir dir;
  const fs::path target = dir.path() / "tool";
  give_away(target);
  FailingFileOps ops;  // as for an unprivileged writer: neither owner nor group changes
  ops.fail_always(FileOp::kFchown, EPERM);
  ASSERT_TRUE(write_file_atomically(ops, target.string(), "new", kWriteTempTag));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(stat_of(target).st_uid, 0u);
  // Both fchown attempts fail, so the set-group-ID bit goes, and the set-user-ID bit goes too
  // because owner 1000 is not the writer, root: 06755 becomes 0755.
  EXPECT_EQ(mode_of(target), 0755u);

  // A group the writer may still give keeps its set-group-ID bit.
  give_away(target);
  ops.reset();
  // Only the first attempt, with owner and group, fails. The second passes the group alone and
  // succeeds, so just the set-user-ID bit is lost: 06755 becomes 02755.
  ops.fail_nth(FileOp::kFchown, 1, EPERM);
  ASSERT_TRUE(write_file_atomically(ops, target.string(), "newer", kWriteTempTag));
  EXPECT_EQ(stat_of(target).st_gid, 1001u);
  EXPECT_EQ(mode_of(target), 02755u);
}

// The same rule as an ordinary user meets it, without root: a replacement of a program
// whose owner this writer cannot keep hands no set-user-ID bit to this writer (nor a
// set-group-ID bit to a group it cannot keep), while its own programs keep theirs.
TEST(WriteFileAtomically, ASetUserIdBitGoesOnlyToAProgramOfTheWritersOwn) {
  TempDir dir;
  // Any id other than the writer's own will do: 1001 when the test runs as 1000, otherwise 1000.
  const uid_t other_user = ::geteuid() == 1000 ? 1001 : 1000;
  struct Case {
    uid_t owner;
    bool group_kept;  // the second attempt, with the group alone, succeeds
    mode_t mode;
  };
  const Case cases[] = {
      {other_user, false, 0755},
      {other_user, true, 02755},
      {::geteuid(), false, 04755},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "owner " << c.owner << ", group kept " << c.group_kept);
    const fs::path replacement = dir.path() / "replacement";
    const int fd = ::open(replacement.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // As for a writer without the right to give files away (root's chown would succeed).
    FailingFileOps ops;
    if (c.group_kept) {
      ops.fail_nth(FileOp::kFchown, 1, EPERM);
    } else {
      ops.fail_always(FileOp::kFchown, EPERM);
    }
    // The owner is only compared with the writer's id here, as the one fchown that would apply it
    // is made to fail. The group is the writer's own, so the second attempt may succeed without
    // root.
    const ExistingTarget program{
        .mode = 06755, .type = S_IFREG, .uid = c.owner, .gid = ::getegid()};
    EXPECT_TRUE(keep_owner_and_mode(ops, fd, program));
    ::close(fd);
    EXPECT_EQ(mode_of(replacement), c.mode);
  }
}

TEST(WriteFileAtomically, RefusesTargetsTheUserDidNotMeanToBeReplaced) {
  TempDir dir;
  const fs::path fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  const fs::path device = dir.path() / "null-link";
  // The lookup follows the link to a character device, so the refusal depends on what the link
  // points to, not on the link.
  fs::create_symlink("/dev/null", device);
  const fs::path read_only = dir.path() / "frozen.txt";
  write_file(read_only, "keep me");
  // With no write bit at all the file is refused for root as well, though root would pass the
  // access check. The case thus holds for whichever user runs the tests.
  fs::permissions(read_only, fs::perms(0444));
  struct Case {
    fs::path target;
    std::string reason;
  };
  const Case cases[] = {{fifo, "not a regular file"},
                        {device, "not a regular file"},
                        {read_only, "the file is read-only"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto st = write_file_atomically(*base::real_file_ops(), c.target.string(), "x", kWriteTempTag);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "refusing to replace " + c.target.string() + ": " + c.reason);
  }
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(fs::is_symlink(device));
  EXPECT_EQ(read_file(read_only), "keep me");
  EXPECT_EQ(mode_of(read_only), 0444u);
  // The refusal comes before the temporary file is created, so the directory holds just the three
  // names made above.
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"pipe", "null-link", "frozen.txt"}));
}

// Only the name written to changes: another hard link keeps the old content, as it
// would for any tool that writes a new file and renames it into place.
TEST(WriteFileAtomically, AHardLinkedTargetIsReplacedUnderItsOwnNameOnly) {
  TempDir dir;
  const fs::path target = dir.path() / "a.txt";
  const fs::path other = dir.path() / "b.txt";
  write_file(target, "old");
  // Both names share one inode until the rename, which points a.txt at the new file and leaves
  // b.txt on the old one.
  fs::create_hard_link(target, other);
  ASSERT_TRUE(write_file_atomically(*base::real_file_ops(), target.string(), "new", kEditTempTag));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(read_file(other), "old");
}

TEST(WriteFileAtomically, EveryFailedStepLeavesTheTargetAndNoTemporaryFile) {
  struct Case {
    FileOp op;
    int err;
    size_t partial;
    // Whether a target exists also selects the steps that run: owner and mode are copied only from
    // an existing file, so the kFchmod case needs true here.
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
    // The caller must see the error of the step that failed, not a result of the cleanup that
    // follows it.
    EXPECT_EQ(st.error().os_error(), c.err);
    // Failures of kCreateDirs and kOpen happen before there is a temporary file; the later ones
    // have to unlink it. The directory must look the same either way.
    EXPECT_EQ(names_in(dir.path()),
              c.existing ? std::set<std::string>{"f.txt"} : std::set<std::string>{});
    if (c.existing) {
      EXPECT_EQ(read_file(target), "old");
    }
  }
}

}  // namespace
}  // namespace vesk::tools
