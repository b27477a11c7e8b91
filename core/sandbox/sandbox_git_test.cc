// The wall's binds: each git directory and started path the record found, read-only,
// through a descriptor of what lies there, in the order that keeps each visible; the
// start refused for a link on the way or past the bound; and the program kept in place.

#include "core/sandbox/sandbox_git.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "core/sandbox/sandbox_hold.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vesk::sandbox {

// Defined beside the mounts' tests.
void PrintTo(const SandboxMount& m, std::ostream* os);

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// Whether `fd` holds what lies at `path`.
bool holds(int fd, const fs::path& path) {
  struct stat a {};
  struct stat b {};
  return fd >= 0 && ::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

class SandboxWallTest : public ::testing::Test {
 protected:
  SandboxWallTest() {
    for (const char* d : {"work/.git/hooks", "work/.git/info", "work/a/b/c/d/e/f/.git",
                          "work/.husky", "work/build", "home/.git"}) {
      fs::create_directories(root_ / d);
    }
    test_support::write_file(root_ / "work/.git/info/exclude", "");
    test_support::write_file(root_ / "work/tools/hook.sh", "");
    dirs_ = {{(root_ / "home").string(), false}, {work(), true}};
    host_.held[work()].push_back(::open(work().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  ~SandboxWallTest() override { close_bind_descriptors(host_); }

  std::string work() const { return (root_ / "work").string(); }
  std::string at(const char* below) const { return (root_ / below).string(); }

  TempDir tmp_;
  fs::path root_ = fs::canonical(tmp_.path());
  std::vector<SandboxMount> dirs_;
  SandboxHost host_;
};

TEST_F(SandboxWallTest, EachGitDirectoryAndStartedPathIsBoundReadOnlyThroughItsDescriptor) {
  // What the preparation bound before: a directory kept over itself for the program, and
  // an exclude copy inside the top git directory.
  host_.git_mounts.push_back({at("work/build"), true});
  SandboxMount copy{at("work/.git/info/exclude"), false};
  copy.data_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  host_.git_mounts.push_back(copy);
  ExistingGit existing;
  existing.git_dirs = {at("work/.git"), at("work/.git/modules/sub"), at("work/a/b/c/d/e/f/.git"),
                       at("home/.git")};
  existing.started_paths = {at("work/.husky"), at("work/.git/hooks"), at("work/tools/hook.sh")};
  existing.repositories = 3;
  ASSERT_TRUE(wall_existing_git(dirs_, existing, host_));

  // The ones inside a bound one, and the one shown read-only anyway, take no bind; each
  // directory on the way to the rest is held still, once.
  const std::vector<std::string> walled = {at("work/.git"), at("work/a/b/c/d/e/f/.git"),
                                           at("work/.husky"), at("work/tools/hook.sh")};
  const std::vector<std::string> held = {at("work/a"),         at("work/a/b"),
                                         at("work/a/b/c"),     at("work/a/b/c/d"),
                                         at("work/a/b/c/d/e"), at("work/a/b/c/d/e/f"),
                                         at("work/tools")};
  ASSERT_EQ(host_.git_mounts.size(), walled.size() + held.size() + 2);
  EXPECT_EQ(host_.git_mounts.back().path, at("work/.git/info/exclude"));
  EXPECT_TRUE(std::any_of(host_.git_mounts.begin(), host_.git_mounts.end(),
                          [&](const SandboxMount& m) { return m.path == at("work/build"); }));
  for (size_t i = 0; i + 1 < host_.git_mounts.size(); ++i) {
    const SandboxMount& m = host_.git_mounts[i];
    if (m.path == at("work/build")) continue;
    const bool is_wall = std::find(walled.begin(), walled.end(), m.path) != walled.end();
    EXPECT_TRUE(is_wall || std::find(held.begin(), held.end(), m.path) != held.end()) << m.path;
    EXPECT_EQ(m.writable, !is_wall) << m.path;
    EXPECT_TRUE(holds(m.source_fd, m.path)) << m.path;
    // Inherited by the backend, which binds through it.
    EXPECT_EQ(::fcntl(m.source_fd, F_GETFD) & FD_CLOEXEC, 0) << m.path;
    // Each after what holds it.
    for (size_t j = i + 1; j < host_.git_mounts.size(); ++j) {
      EXPECT_FALSE(is_within(m.path, host_.git_mounts[j].path) &&
                   m.path != host_.git_mounts[j].path)
          << m.path << " before " << host_.git_mounts[j].path;
    }
  }
  ::close(copy.data_fd);
}

// A name git would read that does not exist: an empty placeholder, read-only, at the
// first name on the way that is missing, with the directory above it held still; one
// made since the record is bound as it is; an uninitialised gitlink path read-only as
// a whole; a link on the way refuses the start.
TEST_F(SandboxWallTest, AnAbsentNameIsHeldAbsentByAPlaceholder) {
  fs::create_directories(root_ / "work/conf");
  fs::create_directories(root_ / "work/sub");
  test_support::write_file(root_ / "work/made.gitconfig", "");
  ExistingGit existing;
  existing.git_dirs = {at("work/.git")};
  existing.absent_paths = {at("work/conf/local/deep/extra.gitconfig"), at("work/.hooks"),
                           at("work/.git/absent"), at("work/made.gitconfig"),
                           at("home/absent"), at("work/sub/.git")};
  existing.repositories = 1;
  fs::create_directories(root_ / "data");
  host_.placeholder_registry = at("data/placeholders");
  ASSERT_TRUE(wall_existing_git(dirs_, existing, host_));
  ASSERT_EQ(host_.placeholders.size(), 2u);
  EXPECT_EQ(host_.placeholders[0].path(), at("work/.hooks"));
  EXPECT_EQ(host_.placeholders[1].path(), at("work/conf/local"));
  for (const char* p : {"work/.hooks", "work/conf/local"}) {
    EXPECT_TRUE(fs::is_regular_file(root_ / p)) << p;
    EXPECT_EQ(fs::file_size(root_ / p), 0u) << p;
  }
  std::vector<SandboxMount> expected = {{at("work/.git"), false},    {at("work/conf"), true},
                                        {at("work/.hooks"), false},  {at("work/made.gitconfig"), false},
                                        {at("work/conf/local"), false}, {at("work/sub"), false}};
  ASSERT_EQ(host_.git_mounts.size(), expected.size());
  for (const SandboxMount& e : expected) {
    const auto m = std::find_if(host_.git_mounts.begin(), host_.git_mounts.end(),
                                [&](const SandboxMount& m) { return m.path == e.path; });
    ASSERT_NE(m, host_.git_mounts.end()) << e.path;
    EXPECT_EQ(m->writable, e.writable) << e.path;
    EXPECT_TRUE(holds(m->source_fd, e.path)) << e.path;
  }
  // Nothing is left of them once the run lets them go.
  host_.placeholders.clear();
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "work/.hooks")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "work/conf/local")));

  close_bind_descriptors(host_);
  host_.git_mounts.clear();
  host_.held[work()].push_back(::open(work().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  fs::create_symlink(root_ / "home", root_ / "work/linked");
  existing.absent_paths = {at("work/linked/x")};
  auto walled = wall_existing_git(dirs_, existing, host_);
  ASSERT_FALSE(walled);
  EXPECT_TRUE(walled.error().message().starts_with("cannot keep " + at("work/linked/x") +
                                                   " absent for the run: " + at("work/linked") +
                                                   " is a link"))
      << walled.error().message();
  EXPECT_TRUE(host_.placeholders.empty());
}

// A name on the way swapped for a link since the record found it (by a command of
// another run in the same tree) would have the backend bind where the link leads.
TEST_F(SandboxWallTest, ALinkOnTheWayRefusesTheStart) {
  fs::rename(root_ / "work/a", root_ / "elsewhere");
  fs::create_symlink(root_ / "elsewhere", root_ / "work/a");
  ExistingGit existing;
  existing.git_dirs = {at("work/a/b/c/d/e/f/.git")};
  existing.repositories = 1;
  auto walled = wall_existing_git(dirs_, existing, host_);
  ASSERT_FALSE(walled);
  EXPECT_TRUE(walled.error().message().starts_with("cannot hold " + at("work/a") +
                                                   " still for the run: it is a link"))
      << walled.error().message();
  EXPECT_TRUE(host_.git_mounts.empty());
}

// No git directory stays writable past a bound, the directories held still on the way
// counted: the start is refused, saying how many binds it would take, the first path
// past them, and what to narrow.
TEST_F(SandboxWallTest, PastTheBoundTheStartIsRefused) {
  ExistingGit existing;
  // Each a directory on the way and its git directory: two binds.
  for (size_t i = 0; i <= kWallBindMax / 2; ++i) {
    const fs::path dir = root_ / "work" / std::to_string(i) / ".git";
    fs::create_directories(dir);
    existing.git_dirs.push_back(dir.string());
  }
  existing.repositories = existing.git_dirs.size();
  auto walled = wall_existing_git(dirs_, existing, host_);
  ASSERT_FALSE(walled);
  // 513 in ten directories: the first three hold 52, the rest 51; eight are named.
  std::string places;
  for (int d = 0; d < 8; ++d) {
    places += fmt::format("{}{} ({})", d ? ", " : "", at(("work/d" + std::to_string(d)).c_str()),
                          d < 3 ? 52 : 51);
  }
  EXPECT_EQ(walled.error().message(),
            "cannot keep the existing repositories read-only: their git directories, the paths "
            "git reaches from them and the directories on the way take 514 binds, more than the "
            "512 the sandbox binds at start (they lie in " + at("work") + " (257); " +
                existing.git_dirs.back() +
                " is past them); name fewer or smaller directories in `write_dirs`, or start in a "
                "smaller directory");
  EXPECT_TRUE(host_.git_mounts.empty());
  existing.git_dirs.pop_back();
  EXPECT_TRUE(wall_existing_git(dirs_, existing, host_));
  EXPECT_EQ(host_.git_mounts.size(), kWallBindMax);
}

// The program in the working directory: each directory down to it bound over itself, so
// that none can be moved aside with the program's read-only bind in it; too deep a one
// refuses the start.
TEST_F(SandboxWallTest, TheProgramIsKeptInPlace) {
  host_.program = at("work/build/bin/vesk");
  ASSERT_TRUE(keep_program_in_place(dirs_, host_));
  ASSERT_EQ(host_.git_mounts.size(), 2u);
  EXPECT_EQ(host_.git_mounts[0], (SandboxMount{at("work/build"), true}));
  EXPECT_EQ(host_.git_mounts[1], (SandboxMount{at("work/build/bin"), true}));
  fs::create_directories(root_ / "work/build/bin");
  ASSERT_TRUE(hold_git_mounts(dirs_, host_));
  EXPECT_TRUE(holds(host_.git_mounts[0].source_fd, root_ / "work/build"));
  EXPECT_TRUE(holds(host_.git_mounts[1].source_fd, root_ / "work/build/bin"));
  for (SandboxMount& m : host_.git_mounts) ::close(m.source_fd);

  host_.git_mounts.clear();
  std::string deep = work();
  for (int i = 0; i < 65; ++i) deep += "/d";
  host_.program = deep + "/vesk";
  auto kept = keep_program_in_place(dirs_, host_);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().message(),
            "cannot keep the program " + host_.program +
                " in place: it lies more than 64 directories below its writable directory");
}

}  // namespace
}  // namespace vesk::sandbox
