// The launcher holds each writable directory once, with no link on the way, and the git
// check and the placeholders work below those descriptors: the working directory's name
// swapped for a link between the hold and the record, or the placeholders' making,
// leads them nowhere else.
#include "core/sandbox/sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/config/sandbox.h"
#include "core/sandbox/sandbox_hold.h"
#include "core/sandbox/sandbox_mounts.h"
#include "core/sandbox/sandbox_placeholder.h"
#include "core/sandbox/sandbox_prepare.h"
#include "tests/support/files.h"
#include "tests/support/in_directory.h"
#include "tests/support/temp_dir.h"

namespace vesk::sandbox {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// A git directory as git init leaves it, with `config`.
void make_git_dir(const fs::path& dir, const std::string& config) {
  for (const char* d : {"objects", "refs/heads", "hooks"}) fs::create_directories(dir / d);
  write_file(dir / "HEAD", "ref: refs/heads/main\n");
  write_file(dir / "config", config);
}

TEST(SandboxRoots, TheRootSwappedForALinkAfterTheHoldLeadsTheCheckNowhereElse) {
  test_support::TempDir tmp{"vesk-sandbox-roots"};
  const fs::path root = fs::canonical(tmp.path());
  const fs::path work = root / "work", moved = root / "work.moved", outside = root / "outside";
  const std::string config = "[core]\n\trepositoryformatversion = 0\n";
  make_git_dir(work / ".git", config);
  make_git_dir(outside / ".git", config);
  fs::create_directories(root / "home/.vesk");

  config::SandboxConfig settings;
  SandboxHost host;
  host.cwd = work.string();
  host.home = (root / "home").string();
  host.real_home = host.home;

  auto recorded = [&] {
    const test_support::InDirectory in_work(work);
    // Another process renames the working directory and puts a link to a repository
    // outside in its place once the launcher holds it.
    auto r = hold_and_record(settings, host, [&] {
      fs::rename(work, moved);
      fs::create_directory_symlink(outside, work);
    });
    close_bind_descriptors(host);
    return r;
  }();
  ASSERT_TRUE(recorded) << recorded.error().message();

  // The user changes the outside repository's configuration meanwhile, and a command
  // the held one's.
  const std::string changed = config + "[core]\n\tfsmonitor = /usr/bin/true\n";
  write_file(outside / ".git/config", changed);
  write_file(moved / ".git/config", changed);
  const std::vector<std::string> lines = recorded->set_aside_changes();

  EXPECT_EQ(read_file(outside / ".git/config"), changed);
  for (const auto& entry : fs::directory_iterator(outside / ".git")) {
    EXPECT_EQ(entry.path().filename().string().find("vesk-set-aside"), std::string::npos)
        << entry.path();
  }
  // The directory held is the one checked.
  EXPECT_EQ(read_file(moved / ".git/config"), config);
  EXPECT_TRUE(fs::exists(moved / ".git/config.vesk-set-aside"));
  EXPECT_EQ(lines.size(), 1u);
}

// The preparation holds the working directory before it makes anything there: the
// placeholders at a working directory inside a repository (an empty ".git" and "HEAD")
// are made in the directory held, and removed from it, however its name was swapped
// since; nothing is made where the link leads.
TEST(SandboxRoots, PlaceholdersAreMadeInTheHeldWorkingDirectoryAfterItsNameIsSwapped) {
  test_support::TempDir tmp{"vesk-sandbox-roots"};
  const fs::path root = fs::canonical(tmp.path());
  const fs::path work = root / "proj/work", moved = root / "proj/work.moved",
                 outside = root / "outside";
  make_git_dir(root / "proj/.git", "[core]\n\trepositoryformatversion = 0\n");
  fs::create_directories(work);
  fs::create_directories(outside);
  fs::create_directories(root / "home");

  config::SandboxConfig settings;
  SandboxHost host;
  host.cwd = work.string();
  host.home = (root / "home").string();
  host.real_home = host.home;

  bool swapped = false;
  auto prepared = [&] {
    const test_support::InDirectory in_work(work);
    auto r = prepare_sandbox_host(settings, host, [&] {
      fs::rename(work, moved);
      fs::create_directory_symlink(outside, work);
      swapped = true;
    });
    close_bind_descriptors(host);
    return r;
  }();
  ASSERT_TRUE(swapped);
  ASSERT_TRUE(prepared) << prepared.error().message();

  std::vector<std::string> made;
  for (const Placeholder& p : host.placeholders) made.push_back(p.path());
  EXPECT_EQ(made, (std::vector<std::string>{(work / ".git").string(), (work / "HEAD").string()}));
  for (const char* name : {".git", "HEAD"}) {
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(moved / name))) << name;
  }
  EXPECT_TRUE(fs::is_empty(outside));
  // Removed from where they were made, the directory held.
  host.placeholders.clear();
  EXPECT_TRUE(fs::is_empty(moved));
  EXPECT_TRUE(fs::is_empty(outside));
}

}  // namespace
}  // namespace vesk::sandbox
