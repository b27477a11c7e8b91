/*
 * Runs real forks in a temporary directory and checks the resulting tree, modes, inodes and
 * errors. The fixture lays out a source directory and a destination path that does not exist yet;
 * each test fills the source, forks it and compares the two sides. Failures are provoked by an
 * existing destination, by symbolic links and by a file layer that fails a chosen write. The last
 * test takes the same route through the blocking pool.
 */
#include "core/session/fork.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <string>

#include "core/async/blocking_pool.h"
#include "tests/support/failing_file_ops.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vesk::session {
namespace {

namespace fs = std::filesystem;
using test_support::FailingFileOps;
using test_support::FileOp;
using test_support::read_file;
using test_support::write_file;

class ForkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = tmp_.path();
    src_ = base_ / "parent";
    // Only named here, not created: fork_session_dir makes the destination itself and fails if it
    // exists.
    dst_ = base_ / "parent-copy";
    fs::create_directories(src_);
  }

  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    // The mask drops the file type bits, so a regular file's 0100640 compares as 0640.
    return st.st_mode & 07777;
  }
  // Every path under `dir`, relative to it.
  static std::set<std::string> tree(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      out.insert(fs::relative(e.path(), dir).string());
    }
    return out;
  }

  test_support::TempDir tmp_{"vesk-fork"};
  fs::path base_, src_, dst_;
  std::shared_ptr<base::FileOps> ops_ = base::real_file_ops();
};

TEST_F(ForkTest, CopiesTheSessionButNotSubagentsOrCaches) {
  // copy_file reads into a 65,536-byte buffer, so this takes four full chunks and a last one of
  // 37,856 bytes.
  const std::string big(300'000, 'c');  // more than one copy chunk
  write_file(src_ / "conversation.jsonl", big);
  write_file(src_ / "plan.md", "plan");
  write_file(src_ / "todos.json", "[]");
  write_file(src_ / "artifacts" / "a1.txt", "artifact");
  write_file(src_ / "artifacts" / "deep" / "subagents" / "kept.txt",
             "kept");  // only top level skipped
  write_file(src_ / "subagents" / "sub_1" / "conversation.jsonl", "child");
  write_file(src_ / "cache" / "images" / "x", "img");
  // Names are checked before types, so a regular file called cache is dropped just like a
  // directory.
  write_file(src_ / "artifacts" / "cache", "a file named cache");
  write_file(src_ / ".todos.json.tmp-4242-7", "a publisher's temporary");
  fs::create_directories(src_ / "empty");
  ASSERT_EQ(::chmod((src_ / "plan.md").c_str(), 0640), 0);
  ASSERT_EQ(::chmod((src_ / "todos.json").c_str(), 0604), 0);  // bits the umask would clear

  ASSERT_TRUE(fork_session_dir(*ops_, src_, dst_));
  // Comparing the whole set catches an entry that should have been skipped as well as one that is
  // missing.
  EXPECT_EQ(tree(dst_),
            (std::set<std::string>{"conversation.jsonl", "plan.md", "todos.json", "artifacts",
                                   "artifacts/a1.txt", "artifacts/deep", "artifacts/deep/subagents",
                                   "artifacts/deep/subagents/kept.txt", "empty"}));
  EXPECT_EQ(read_file(dst_ / "conversation.jsonl"), big);
  EXPECT_EQ(read_file(dst_ / "artifacts" / "deep" / "subagents" / "kept.txt"), "kept");
  EXPECT_EQ(mode_of(dst_ / "plan.md"), 0640u);
  EXPECT_EQ(mode_of(dst_ / "todos.json"), 0604u);
  // Directory modes do not come from the source: make_dir gives every level the private mode, and
  // only files get their own bits back.
  EXPECT_EQ(mode_of(dst_), 0700u);
  EXPECT_EQ(mode_of(dst_ / "artifacts"), 0700u);
}

TEST_F(ForkTest, ArtifactsAreSharedAndEverythingElseCopied) {
  write_file(src_ / "conversation.jsonl", "c\n");
  write_file(src_ / "artifacts" / "bash-1.txt", std::string(4096, 'x'));
  write_file(src_ / "artifacts" / "index.jsonl", "{}\n");
  // Only an artifacts directory directly under the session is shared; deeper ones arrive with
  // top_level false and are copied.
  write_file(src_ / "notes" / "artifacts" / "n.txt", "n");
  ASSERT_TRUE(fork_session_dir(*ops_, src_, dst_));
  const auto same_file = [&](const fs::path& rel) {
    // True only when both paths lead to the same inode, which tells a hard link from a copy with
    // equal bytes.
    return fs::equivalent(src_ / rel, dst_ / rel);
  };
  // Needs a file system with hard links and a mounted /proc; otherwise share_artifact falls back
  // to copying and this fails.
  EXPECT_TRUE(same_file("artifacts/bash-1.txt"));
  EXPECT_FALSE(same_file("artifacts/index.jsonl"));  // the fork's own index grows apart
  EXPECT_FALSE(same_file("conversation.jsonl"));
  EXPECT_FALSE(same_file("notes/artifacts/n.txt"));
  EXPECT_EQ(read_file(dst_ / "artifacts" / "bash-1.txt"), std::string(4096, 'x'));
}

TEST_F(ForkTest, ExistingDestinationIsLeftUntouched) {
  write_file(src_ / "conversation.jsonl", "new");
  write_file(dst_ / "conversation.jsonl", "old");
  auto s = fork_session_dir(*ops_, src_, dst_);
  ASSERT_FALSE(s);
  // The mkdir fails before the copy starts, so the cleanup that removes the destination is never
  // reached.
  EXPECT_EQ(s.error().os_error(), EEXIST);
  EXPECT_EQ(read_file(dst_ / "conversation.jsonl"), "old");
  // A missing parent fails the same way, creating nothing.
  EXPECT_FALSE(fork_session_dir(*ops_, src_, base_ / "no" / "such"));
  EXPECT_FALSE(fs::exists(base_ / "no"));
}

TEST_F(ForkTest, SymbolicLinksAreRefusedAndNothingIsLeftBehind) {
  write_file(src_ / "conversation.jsonl", "c");
  write_file(src_ / "cache" / "fine", "x");
  fs::create_symlink("/etc/passwd", src_ / "cache" / "ignored-link");  // inside a skipped entry
  write_file(src_ / "artifacts" / "a.txt", "a");
  fs::create_symlink("/etc/passwd", src_ / "artifacts" / "leak");
  auto s = fork_session_dir(*ops_, src_, dst_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().full(),
            "unsupported entry in session fork: " + (src_ / "artifacts" / "leak").string());
  EXPECT_FALSE(fs::exists(dst_));

  // A linked directory at the top is refused too.
  fs::remove(src_ / "artifacts" / "leak");
  // The link leads to the directory holding both source and destination, so following it would
  // descend into the fork's own output.
  fs::create_directory_symlink(base_, src_ / "linked-dir");
  auto dir_link = fork_session_dir(*ops_, src_, dst_);
  ASSERT_FALSE(dir_link);
  EXPECT_NE(dir_link.error().full().find("unsupported entry in session fork"), std::string::npos);
  EXPECT_FALSE(fs::exists(dst_));
}

TEST_F(ForkTest, ASourceReachedThroughALinkIsForked) {
  // A home base directory given as a link (VESK_HOME pointing at a link) is the
  // session directory itself in the isolated layout; only links inside it are refused.
  write_file(src_ / "conversation.jsonl", "c");
  const fs::path link = base_ / "parent-link";
  fs::create_directory_symlink(src_, link);
  // Works because O_NOFOLLOW is left off for the top directory only.
  auto s = fork_session_dir(*ops_, link, dst_);
  ASSERT_TRUE(s) << s.error().full();
  EXPECT_EQ(read_file(dst_ / "conversation.jsonl"), "c");
}

TEST_F(ForkTest, AFailedWriteRemovesThePartialCopy) {
  write_file(src_ / "a" / "one", "1");
  write_file(src_ / "b" / "two", "2");
  write_file(src_ / "three", "3");
  FailingFileOps failing;
  // Three one-byte files make one write_all call each, so the second call fails with one file
  // already written, whatever order readdir gives.
  failing.fail_nth(FileOp::kWriteAll, 2, ENOSPC);
  auto s = fork_session_dir(failing, src_, dst_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().os_error(), ENOSPC);
  EXPECT_FALSE(fs::exists(dst_));
}

TEST_F(ForkTest, EmptySourceOnThePool) {
  async::BlockingPool pool(1);
  auto rx = fork_session_dir_task(pool, ops_, src_, dst_);
  auto result = rx.recv();
  // Two layers: the outer value says the job delivered a result, the inner Status is the fork's
  // own outcome.
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(*result) << result->error().full();
  EXPECT_TRUE(fs::is_directory(dst_));
  EXPECT_TRUE(fs::is_empty(dst_));
}

}  // namespace
}  // namespace vesk::session
