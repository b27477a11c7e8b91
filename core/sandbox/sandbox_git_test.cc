// The wall's binds: each git directory and started path the record found, read-only,
// through a descriptor of what lies there, in the order that keeps each visible; the
// start refused for a link on the way or past the bound; and the program kept in place.

#include "core/sandbox/sandbox_git.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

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

  // The ones inside a bound one, and the one shown read-only anyway, take no bind.
  const std::vector<std::string> walled = {at("work/.git"), at("work/a/b/c/d/e/f/.git"),
                                           at("work/.husky"), at("work/tools/hook.sh")};
  ASSERT_EQ(host_.git_mounts.size(), walled.size() + 2);
  EXPECT_EQ(host_.git_mounts.front().path, at("work/build"));
  EXPECT_EQ(host_.git_mounts.back().path, at("work/.git/info/exclude"));
  for (size_t i = 0; i < walled.size(); ++i) {
    const SandboxMount& m = host_.git_mounts[i + 1];
    EXPECT_EQ(m.path, walled[i]);
    EXPECT_FALSE(m.writable) << m.path;
    EXPECT_TRUE(holds(m.source_fd, m.path)) << m.path;
    // Inherited by the backend, which binds through it.
    EXPECT_EQ(::fcntl(m.source_fd, F_GETFD) & FD_CLOEXEC, 0) << m.path;
  }
  ::close(copy.data_fd);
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
  EXPECT_TRUE(walled.error().message().starts_with(
      "cannot keep " + at("work/a/b/c/d/e/f/.git") + " read-only for the run: "))
      << walled.error().message();
  EXPECT_TRUE(host_.git_mounts.empty());
}

// No git directory stays writable past a bound: the start is refused, saying how many
// binds it would take, where they lie (the directories holding most, with their counts),
// and what to narrow.
TEST_F(SandboxWallTest, PastTheBoundTheStartIsRefused) {
  ExistingGit existing;
  for (size_t i = 0; i <= kWallBindMax; ++i) {
    const fs::path dir =
        root_ / "work" / ("d" + std::to_string(i % 10)) / std::to_string(i) / ".git";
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
            "cannot keep the existing repositories read-only: their git directories and the "
            "paths git starts from them take 513 binds, more than the 512 the sandbox binds at "
            "start (they lie in " + places + " and 2 more directories); name fewer or smaller "
            "directories in `write_dirs`, or start in a smaller directory");
  EXPECT_TRUE(host_.git_mounts.empty());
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
