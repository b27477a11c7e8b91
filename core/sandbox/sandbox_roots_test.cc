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

// The launcher's view of a run in `work` with the home directory `home`.
SandboxHost host_in(const fs::path& work, const fs::path& home) {
  fs::create_directories(home);
  SandboxHost host;
  host.cwd = work.string();
  host.home = home.string();
  host.real_home = host.home;
  return host;
}

// `step` (a preparation or a record taking a `between` step) run in `work`, as the
// launcher runs it, with another process renaming `work` to `moved` and putting a link
// to `to` in its place once the writable directories are held; the descriptors held
// closed after it.
template <typename Step>
auto with_work_swapped(SandboxHost& host, const fs::path& work, const fs::path& moved,
                       const fs::path& to, bool& swapped, Step step) {
  const test_support::InDirectory in_work(work);
  auto r = step([&] {
    fs::rename(work, moved);
    fs::create_directory_symlink(to, work);
    swapped = true;
  });
  close_bind_descriptors(host);
  return r;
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
  SandboxHost host = host_in(work, root / "home");
  // Another process renames the working directory and puts a link to a repository
  // outside in its place once the launcher holds it.
  bool swapped = false;
  auto recorded = with_work_swapped(host, work, moved, outside, swapped, [&](auto between) {
    return hold_and_record(settings, host, between);
  });
  ASSERT_TRUE(swapped);
  ASSERT_TRUE(recorded) << recorded.error().message();

  // The user makes a repository outside meanwhile, and a command one in the held
  // directory.
  const std::string changed = config + "[core]\n\tfsmonitor = /usr/bin/true\n";
  make_git_dir(outside / "new/.git", changed);
  make_git_dir(moved / "new/.git", changed);
  const std::vector<std::string> lines = recorded->set_aside_changes();

  EXPECT_EQ(read_file(outside / "new/.git/config"), changed);
  // The directory held is the one checked.
  EXPECT_EQ(read_file(moved / "new/.git/config"), config + "[core]\n\t");
  EXPECT_EQ(lines.size(), 1u);
}

// The repository search that keeps a repository's hooks and configuration read-only
// goes by the writable directory's name: with that name swapped for a link between the
// hold and the search, it would look at where the link leads and leave the git files of
// the directory held (and bound) writable, or keep no repository out of it. The start
// is refused instead, with nothing left made.
TEST(SandboxRoots, TheRepositorySearchIsNotLedAwayFromTheHeldDirectory) {
  struct Case {
    const char* name;
    bool own_repository;  // the working directory is a repository's top; else it lies
                          // in the repository above it
    bool outside_repository;  // the link leads to a repository's top
    bool to_moved = false;    // the link leads to the directory held, where it went
  };
  const Case cases[] = {
      {"its own repository, the link to a plain directory", true, false},
      {"its own repository, the link to another repository", true, true},
      {"in the repository above, the link to a repository", false, true},
      {"its own repository, the link to where it went", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir tmp{"vesk-sandbox-roots"};
    const fs::path root = fs::canonical(tmp.path());
    const fs::path work = root / "proj/work", moved = root / "proj/work.moved",
                   outside = root / "outside";
    const std::string config = "[core]\n\trepositoryformatversion = 0\n";
    make_git_dir((c.own_repository ? work : root / "proj") / ".git", config);
    fs::create_directories(work);
    fs::create_directories(outside);
    if (c.outside_repository) make_git_dir(outside / ".git", config);

    config::SandboxConfig settings;
    SandboxHost host = host_in(work, root / "home");
    bool swapped = false;
    auto prepared = with_work_swapped(host, work, moved, c.to_moved ? moved : outside, swapped,
                                      [&](auto between) {
                                        return prepare_sandbox_host(settings, host, between);
                                      });
    ASSERT_TRUE(swapped);
    std::string kept;
    for (const SandboxMount& m : host.git_mounts) kept += " " + m.path;
    ASSERT_FALSE(prepared) << "the search looked where the link leads; kept:" << kept;
    EXPECT_NE(prepared.error().message().find(work.string() + " in place for the run: it was "
                                                              "moved or replaced since"),
              std::string::npos)
        << prepared.error().message();
    host.placeholders.clear();
    EXPECT_FALSE(fs::exists(moved / "HEAD"));
    EXPECT_EQ(fs::exists(moved / ".git"), c.own_repository);
  }
}

// A write directory or a store directory swapped for a link between the hold and the
// end of the preparation refuses the start as the working directory does: the git
// files and settings looked at by its name would be another directory's.
TEST(SandboxRoots, AWriteOrStoreDirectorySwappedAfterTheHoldRefusesTheStart) {
  for (const bool store : {false, true}) {
    SCOPED_TRACE(store ? "a store directory" : "a write directory");
    test_support::TempDir tmp{"vesk-sandbox-roots"};
    const fs::path root = fs::canonical(tmp.path());
    const fs::path work = root / "work", out = root / "out", elsewhere = root / "elsewhere";
    for (const fs::path& d : {work, out, elsewhere}) fs::create_directories(d);
    SandboxHost host = host_in(work, root / "home");
    host.vesk_home = (root / "home/.vesk").string();
    const fs::path kept = root / "home/.vesk/projects/p";
    host.store_dirs = {kept.string()};
    config::SandboxConfig settings;
    settings.write_dirs = {out.string()};
    const fs::path swapped = store ? kept : out;
    bool done = false;
    const test_support::InDirectory in_work(work);
    const Status prepared = prepare_sandbox_host(settings, host, [&] {
      fs::rename(swapped, root / "moved");
      fs::create_directory_symlink(elsewhere, swapped);
      done = true;
    });
    close_bind_descriptors(host);
    host.placeholders.clear();
    ASSERT_TRUE(done);
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(prepared.error().message(), "cannot keep " + swapped.string() +
                                              " in place for the run: it was moved or replaced "
                                              "since the run started");
  }
}

// A settings placeholder is made below the held working directory: with the directory's
// name swapped between the settings file's path being resolved and its placeholder's
// making (for a link to a directory outside, or for another directory), it is made in
// the directory held, wherever that went, and nothing is made where the name now leads.
TEST(SandboxRoots, ASettingsPlaceholderIsMadeInTheHeldDirectoryNotWhereItsNameLeads) {
  for (const bool link : {true, false}) {
    SCOPED_TRACE(link ? "a link to a directory outside" : "another directory");
    test_support::TempDir tmp{"vesk-sandbox-roots"};
    const fs::path root = fs::canonical(tmp.path());
    const fs::path work = root / "work", moved = root / "work.moved", outside = root / "outside";
    fs::create_directories(work);
    fs::create_directories(outside);
    SandboxHost host = host_in(work, root / "home");
    host.settings_files = {(work / ".veskrc").string()};
    config::SandboxConfig settings;
    bool swapped = false;
    const test_support::InDirectory in_work(work);
    const Status prepared = prepare_sandbox_host(settings, host, {}, [&] {
      fs::rename(work, moved);
      if (link) {
        fs::create_directory_symlink(outside, work);
      } else {
        fs::create_directory(work);
      }
      swapped = true;
    });
    close_bind_descriptors(host);
    // Looked at before the placeholders go: one made where the name leads goes with them.
    const bool made_in_held = fs::exists(moved / ".veskrc");
    // Where the name now leads: the directory outside, or the other directory.
    const bool made_where_led = fs::exists(work / ".veskrc");
    host.placeholders.clear();
    ASSERT_TRUE(swapped);
    // The final name check may refuse the start then; the placeholder was made first.
    if (!prepared) {
      EXPECT_NE(prepared.error().message().find("in place for the run"), std::string::npos)
          << prepared.error().message();
    }
    EXPECT_TRUE(made_in_held);
    EXPECT_FALSE(made_where_led);
  }
}

}  // namespace
}  // namespace vesk::sandbox
