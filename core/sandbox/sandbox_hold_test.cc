// What the sandbox binds below a writable directory is bound through descriptors held
// since the start: the working directory as the launcher is in it, and below it each
// write or read directory, settings file and the program, one descriptor for each bind
// of a path; a link swapped in on the way ends the start.
#include "core/sandbox/sandbox_hold.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/config/sandbox.h"
#include "core/sandbox/sandbox_mounts.h"
#include "core/sandbox/sandbox_prepare.h"
#include "tests/support/files.h"
#include "tests/support/in_directory.h"
#include "tests/support/temp_dir.h"

namespace vesk::sandbox {
namespace {

namespace fs = std::filesystem;

class SandboxHoldTest : public ::testing::Test {
 protected:
  SandboxHoldTest() : root_(fs::canonical(tmp_.path())), work_(root_ / "work") {
    for (const char* d : {"work/w", "work/r", "work/home/hw", "work/bin", "outside", "vesk"}) {
      fs::create_directories(root_ / d);
    }
    test_support::write_file(work_ / ".veskrc", "");
    test_support::write_file(work_ / "bin/vesk", "");
    config_.write_dirs = {"w", "home/hw"};
    config_.read_dirs = {"r"};
  }

  SandboxHost host() const {
    SandboxHost h;
    h.cwd = work_.string();
    h.home = (work_ / "home").string();
    h.real_home = h.home;
    h.vesk_home = (root_ / "vesk").string();
    h.program = (work_ / "bin/vesk").string();
    h.settings_files = {(work_ / ".veskrc").string()};
    return h;
  }

  // Why holding the mounts of a fresh host ends the start; "" when it does not.
  std::string refusal() const {
    SandboxHost h = host();
    auto held = hold_mount_sources(config_, h);
    close_bind_descriptors(h);
    return held ? std::string() : held.error().message();
  }

  test_support::TempDir tmp_;
  fs::path root_;
  fs::path work_;
  config::SandboxConfig config_;
};

TEST_F(SandboxHoldTest, EveryBindBelowTheWorkingDirectoryGoesThroughADescriptorOfItsOwn) {
  const test_support::InDirectory in(work_);
  SandboxHost h = host();
  ASSERT_TRUE(hold_mount_sources(config_, h).has_value());
  const std::vector<SandboxMount> mounts = sandbox_mounts(config_, h);
  std::set<int> fds;
  size_t below = 0;
  for (const SandboxMount& m : mounts) {
    if (!m.path.starts_with(work_.string())) {
      // Of the rest, the data home alone is held (it could lie in another run's tree).
      EXPECT_EQ(m.source_fd >= 0, m.path == (root_ / "vesk").string()) << m.path;
      continue;
    }
    ++below;
    ASSERT_GE(m.source_fd, 0) << m.path;
    EXPECT_TRUE(fds.insert(m.source_fd).second) << "a descriptor bound twice: " << m.path;
    struct stat held {}, named {};
    ASSERT_EQ(::fstat(m.source_fd, &held), 0) << m.path;
    ASSERT_EQ(::lstat(m.path.c_str(), &named), 0) << m.path;
    EXPECT_EQ(held.st_ino, named.st_ino) << m.path;
    EXPECT_EQ(::fcntl(m.source_fd, F_GETFD) & FD_CLOEXEC, 0) << m.path << " closes on exec";
  }
  // The working directory, w, r, the home directory twice (read-only again over the
  // writable working directory), home/hw twice, the settings file and the program.
  EXPECT_EQ(below, 9u);
  const std::vector<std::string> args = bwrap_arguments(config_, h, {});
  const auto bound = std::find(args.begin(), args.end(), "--bind-fd");
  ASSERT_LT(bound + 2, args.end());
  EXPECT_EQ(*(bound + 2), work_.string());
  EXPECT_EQ(std::count(args.begin(), args.end(), "--bind"), 0);
  close_bind_descriptors(h);
  EXPECT_TRUE(h.held.empty());
}

TEST_F(SandboxHoldTest, ALinkSwappedInOnTheWayEndsTheStartButAReadDirectoryIsBoundByPath) {
  const test_support::InDirectory in(work_);
  fs::rename(work_ / "r", work_ / "r-moved");
  fs::create_directory_symlink(root_ / "outside", work_ / "r");
  SandboxHost read_linked = host();
  ASSERT_TRUE(hold_mount_sources(config_, read_linked).has_value());
  for (const SandboxMount& m : sandbox_mounts(config_, read_linked)) {
    if (m.path == (work_ / "r").string()) {
      EXPECT_EQ(m.source_fd, -1);
    }
  }
  close_bind_descriptors(read_linked);

  struct Case {
    const char* name;
    const char* swapped;
  };
  for (const Case& c : {Case{"a write directory", "w"}, Case{"the program's directory", "bin"},
                        Case{"a write directory in the home directory", "home"}}) {
    SCOPED_TRACE(c.name);
    const fs::path at = work_ / c.swapped;
    fs::rename(at, work_ / "moved");
    fs::create_directory_symlink(root_ / "outside", at);
    const std::string refused = refusal();
    fs::remove(at);
    fs::rename(work_ / "moved", at);
    EXPECT_TRUE(refused.starts_with("cannot keep " + at.string())) << refused;
    EXPECT_TRUE(refused.ends_with(
        " in place for the run: it, or a directory on the way to it, is a link now"))
        << refused;
  }
}

// A write directory in another tree (another run's working directory, say) is opened
// with no link anywhere on its path.
TEST_F(SandboxHoldTest, AWriteDirectoryElsewhereIsHeldWithNoLinkOnItsPath) {
  const test_support::InDirectory in(work_);
  const fs::path other = root_ / "other/w";
  fs::create_directories(other);
  config_.write_dirs = {other.string()};
  SandboxHost h = host();
  ASSERT_TRUE(hold_mount_sources(config_, h).has_value());
  const auto held = h.held.find(other.string());
  ASSERT_NE(held, h.held.end());
  ASSERT_EQ(held->second.size(), 1u);
  struct stat fd_st {}, named {};
  ASSERT_EQ(::fstat(held->second[0], &fd_st), 0);
  ASSERT_EQ(::lstat(other.c_str(), &named), 0);
  EXPECT_EQ(fd_st.st_ino, named.st_ino);
  close_bind_descriptors(h);

  fs::rename(other, root_ / "other/moved");
  fs::create_directory_symlink(root_ / "outside", other);
  EXPECT_EQ(refusal(), "cannot keep " + other.string() +
                           " in place for the run: it, or a directory on the way to it, is a "
                           "link now");
}

// The data home and the store directories in it are held too, wherever they lie: the
// data home where the user's links lead, what lies in it with no link on the way.
TEST_F(SandboxHoldTest, TheStoreDirectoriesAreHeldWithNoLinkInTheDataHome) {
  const test_support::InDirectory in(work_);
  fs::create_directory_symlink(root_ / "vesk", root_ / "vesk-link");
  const fs::path images = root_ / "vesk-link/cache/images";
  fs::create_directories(images);
  auto held_with = [&](SandboxHost& h) {
    h.vesk_home = (root_ / "vesk-link").string();
    h.store_dirs = {images.string()};
    return hold_mount_sources(config_, h);
  };
  SandboxHost h = host();
  ASSERT_TRUE(held_with(h).has_value());
  for (const fs::path& p : {root_ / "vesk-link", images}) {
    const auto held = h.held.find(p.string());
    ASSERT_NE(held, h.held.end()) << p;
    struct stat fd_st {}, there {};
    ASSERT_EQ(::fstat(held->second.at(0), &fd_st), 0);
    ASSERT_EQ(::stat(p.c_str(), &there), 0);
    EXPECT_EQ(fd_st.st_ino, there.st_ino) << p;
  }
  close_bind_descriptors(h);

  // A command of another run swaps the store directory for a link to ~/.ssh, say.
  fs::rename(images, root_ / "vesk/cache/moved");
  fs::create_directory_symlink(root_ / "outside", images);
  SandboxHost swapped = host();
  auto refused = held_with(swapped);
  close_bind_descriptors(swapped);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "cannot keep " + images.string() +
                " in place for the run: it, or a directory on the way to it, is a link now");
}

// The data home is held where the preparation found its path led, with no link on the
// way: a directory on that path swapped for a link to elsewhere since (by a command of
// another run whose tree holds it) leads the hold, and the data home's bind, nowhere
// else.
TEST_F(SandboxHoldTest, TheDataHomeIsHeldWhereThePreparationFoundIt) {
  const test_support::InDirectory in(work_);
  const fs::path outer = root_ / "outer";
  fs::create_directories(outer / "vesk");
  fs::create_directories(root_ / "outside/vesk");
  SandboxHost h = host();
  h.vesk_home = (outer / "vesk").string();
  ASSERT_TRUE(prepare_sandbox_host(config_, h).has_value());
  EXPECT_EQ(h.data_home_real, (outer / "vesk").string());
  fs::rename(outer, root_ / "outer.moved");
  fs::create_directory_symlink(root_ / "outside", outer);
  auto held = hold_mount_sources(config_, h);
  close_bind_descriptors(h);
  h.placeholders.clear();
  ASSERT_FALSE(held.has_value()) << "held where the link leads";
  EXPECT_EQ(held.error().message(),
            "cannot keep " + (outer / "vesk").string() +
                " in place for the run: it, or a directory on the way to it, is a link now");
}

TEST_F(SandboxHoldTest, AWorkingDirectoryNoLongerAtItsPathEndsTheStart) {
  const test_support::InDirectory in(root_ / "outside");
  EXPECT_EQ(refusal(), "cannot keep " + work_.string() +
                           " in place for the run: it was moved or replaced since the run "
                           "started");
}

}  // namespace
}  // namespace vesk::sandbox
