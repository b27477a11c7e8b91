// The check's walk as it runs again and again in one run: what it lists and reads anew,
// what it takes over from the last walk, and how much configuration it parses.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/sandbox/git_audit.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vesk::sandbox {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

class GitAuditWalkTest : public ::testing::Test {
 protected:
  GitAuditWalkTest() { fs::create_directories(work_); }

  static void make_git_dir(const fs::path& dir, const std::string& config) {
    fs::create_directories(dir / "objects");
    fs::create_directories(dir / "refs/heads");
    fs::create_directories(dir / "hooks");
    write_file(dir / "HEAD", "ref: refs/heads/main\n");
    write_file(dir / "config", config);
  }

  // Records the working directory, with no global configuration.
  // The working directory is held open as the launcher holds it.
  GitAudit record(GitAuditLimits limits) const {
    HeldDirs held;
    const int fd = ::open(work_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) held[work_.string()].push_back(fd);
    GitAudit audit = GitAudit::record({{work_.string(), true}}, {}, held, limits, {});
    if (fd >= 0) ::close(fd);
    return audit;
  }

  // Every look trusted as soon as it is taken: what the walk takes over from the last
  // one shows in its counts.
  static GitAuditLimits settled_at_once() {
    GitAuditLimits limits;
    limits.recent_ns = 0;
    return limits;
  }

  static std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }

  test_support::TempDir root_{"vesk-git-audit walk"};
  fs::path work_ = fs::canonical(root_.path()) / "work";
};

// A file written in place moves no directory's time: the known control files are looked
// at at every check, though no directory is listed again.
TEST_F(GitAuditWalkTest, AKnownFileWrittenInPlaceIsCaughtThoughNoDirectoryIsListedAgain) {
  const fs::path repo = work_ / "a/b/repo";
  const std::string config = "[core]\n\tbare = false\n";
  make_git_dir(repo / ".git", config);
  for (int i = 0; i < 10; ++i) fs::create_directories(work_ / "src" / std::to_string(i));
  GitAudit audit = record(settled_at_once());
  EXPECT_EQ(joined(audit.set_aside_changes()), "");
  EXPECT_EQ(audit.last_stats().directories_listed, 0u);
  EXPECT_EQ(audit.last_stats().control_files_read, 0u);
  EXPECT_GT(audit.last_stats().directories_walked, 10u);

  write_file(repo / ".git/config", config + "[core]\n\tfsmonitor = x\n");  // same inode
  const std::string lines = joined(audit.set_aside_changes());
  EXPECT_EQ(audit.last_stats().directories_listed, 0u);
  EXPECT_NE(lines.find((repo / ".git/config").string() + " was written while the run went on"),
            std::string::npos)
      << lines;
  EXPECT_EQ(read_file(repo / ".git/config"), config);
}

// A directory made deep below one the last walk listed is found, through each directory
// on the way, whose times moved; the rest are not listed again.
TEST_F(GitAuditWalkTest, ANewDirectoryDeepBelowIsFound) {
  for (int i = 0; i < 20; ++i) fs::create_directories(work_ / "src" / std::to_string(i));
  fs::create_directories(work_ / "a/b/c");
  GitAudit audit = record(settled_at_once());
  EXPECT_EQ(joined(audit.set_aside_changes()), "");
  const size_t walked = audit.last_stats().directories_walked;

  make_git_dir(work_ / "a/b/c/d/e/r", "[core]\n\tfsmonitor = x\n");
  const std::string lines = joined(audit.set_aside_changes());
  EXPECT_NE(lines.find((work_ / "a/b/c/d/e/r/config").string()), std::string::npos) << lines;
  // c changed, and d, e, r and what r holds are new.
  EXPECT_GT(audit.last_stats().directories_walked, walked);
  EXPECT_LT(audit.last_stats().directories_listed, 10u);
  EXPECT_GE(audit.last_stats().directories_listed, 4u);
}

// A directory removed costs the next walk one listing, of its parent; the walks after it
// list nothing again, and one made again by that name (with a repository in it) is
// listed anew and its repository looked at.
TEST_F(GitAuditWalkTest, ARemovedDirectoryLeavesTheRestKnown) {
  for (int i = 0; i < 20; ++i) fs::create_directories(work_ / "src" / std::to_string(i) / "x");
  GitAudit audit = record(settled_at_once());
  EXPECT_EQ(joined(audit.set_aside_changes()), "");

  fs::remove_all(work_ / "src/3");
  EXPECT_EQ(joined(audit.set_aside_changes()), "");
  EXPECT_EQ(audit.last_stats().directories_listed, 1u);
  EXPECT_EQ(joined(audit.set_aside_changes()), "");
  EXPECT_EQ(audit.last_stats().directories_listed, 0u);

  make_git_dir(work_ / "src/3/x", "[core]\n\tfsmonitor = x\n");
  const std::string lines = joined(audit.set_aside_changes());
  EXPECT_NE(lines.find((work_ / "src/3/x/config").string() + " was written"), std::string::npos)
      << lines;
}

// Times too close to the moment a directory was listed, or a file read, cannot tell a
// later change in the same tick of the file system's clock: such a one is listed and
// read again, and a rewrite of the same size whose modification time was set back is
// caught.
TEST_F(GitAuditWalkTest, TimesTooRecentToTellAreLookedAtAgain) {
  const fs::path repo = work_ / "repo";
  const std::string config = "[core]\n\tbare = false\n";
  make_git_dir(repo / ".git", config);
  GitAuditLimits limits;
  limits.recent_ns = int64_t{3600} * 1000000000;  // all of this test's files are recent
  GitAudit audit = record(limits);
  const GitAuditStats at_record = audit.last_stats();
  EXPECT_EQ(joined(audit.set_aside_changes()), "");
  EXPECT_EQ(audit.last_stats().directories_listed, at_record.directories_walked);
  EXPECT_GT(at_record.control_files_read, 0u);
  EXPECT_EQ(audit.last_stats().control_files_read, at_record.control_files_read);

  struct stat st {};
  ASSERT_EQ(::stat((repo / ".git/config").c_str(), &st), 0);
  const std::string same_size = "[core]\n\tpager = x\n\t\t\n";
  ASSERT_EQ(same_size.size(), config.size());
  write_file(repo / ".git/config", same_size);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (repo / ".git/config").c_str(), times, 0), 0);
  const std::string lines = joined(audit.set_aside_changes());
  EXPECT_NE(lines.find("(it gained core.pager)"), std::string::npos) << lines;
  EXPECT_EQ(read_file(repo / ".git/config"), config);
}

// Three repositories include one chain of files: each file of it is parsed once a walk,
// and a bound on the bytes parsed leaves the rest unparsed, named, and set aside when
// written.
class GitAuditIncludeTest : public GitAuditWalkTest {
 protected:
  GitAuditIncludeTest() {
    const fs::path shared = work_ / "shared";
    files_ = {shared / "a.inc", shared / "b.inc", shared / "c.inc"};
    write_file(files_[0], "[include]\n\tpath = b.inc\n[user]\n\tname = a\n");
    write_file(files_[1], "[include]\n\tpath = c.inc\n");
    write_file(files_[2], "[user]\n\temail = c\n");
    for (int r = 0; r < 3; ++r) {
      const fs::path git = work_ / ("r" + std::to_string(r)) / ".git";
      make_git_dir(git, "[include]\n\tpath = " + files_[0].string() + "\n");
      files_.push_back(git / "config");
    }
    for (const fs::path& f : files_) bytes_ += fs::file_size(f);
  }

  std::vector<fs::path> files_;  // the chain, then each repository's configuration
  size_t bytes_ = 0;
};

TEST_F(GitAuditIncludeTest, EachFileIsParsedOnceAWalk) {
  GitAudit audit = record({});
  EXPECT_EQ(audit.last_stats().configs_parsed, files_.size());
  EXPECT_EQ(audit.last_stats().config_bytes_parsed, bytes_);
  EXPECT_EQ(joined(audit.set_aside_changes()), "");
  EXPECT_EQ(audit.last_stats().configs_parsed, files_.size());
  // Each file of the chain is recorded as well, from every repository.
  write_file(files_[2], "[core]\n\tfsmonitor = x\n");
  const std::string lines = joined(audit.set_aside_changes());
  EXPECT_NE(lines.find(files_[2].string() + " was written"), std::string::npos) << lines;
}

TEST_F(GitAuditIncludeTest, TheBytesParsedAreBoundedAndWhatIsLeftIsNamed) {
  GitAuditLimits exact;
  exact.config_bytes = bytes_;
  EXPECT_FALSE(record(exact).coverage_warning());

  GitAuditLimits short_by_one;
  short_by_one.config_bytes = bytes_ - 1;
  GitAudit audit = record(short_by_one);
  EXPECT_EQ(audit.last_stats().configs_parsed, files_.size() - 1);
  const auto warning = audit.coverage_warning();
  ASSERT_TRUE(warning);
  // The walk reaches the last repository's configuration last.
  EXPECT_NE(warning->find("left unparsed"), std::string::npos) << *warning;
  EXPECT_NE(warning->find(files_.back().string()), std::string::npos) << *warning;

  // What is left unparsed cannot be judged: even a key that is inert elsewhere has it
  // set aside, and the line names what was left.
  const std::string config = read_file(files_.back());
  write_file(files_.back(), config + "[user]\n\temail = x\n");
  const std::string lines = joined(audit.set_aside_changes());
  EXPECT_NE(lines.find(files_.back().string() + " was written while the run went on: git may "
                                                "run what it names, and the check could not "
                                                "parse it"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("left unparsed: " + files_.back().string()), std::string::npos) << lines;
  EXPECT_EQ(read_file(files_.back()), config);
}

}  // namespace
}  // namespace vesk::sandbox
