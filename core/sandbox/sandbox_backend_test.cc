// Where the backend program is taken from, and the programs refused before anything
// starts them.

#include "core/sandbox/sandbox_backend.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vesk::sandbox {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using Args = std::vector<std::string>;

TEST(SandboxExecTest, TheBackendIsTakenFromTheFixedDirectoriesInOrderAndChecked) {
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  for (const char* d : {"a", "b", "work/bin"}) fs::create_directories(root / d);
  for (const char* f : {"b/bwrap", "a/bwrap.link-target", "work/bin/bwrap"}) {
    test_support::write_file(root / f, "#!/bin/sh\n");
  }
  fs::create_symlink(root / "a/bwrap.link-target", root / "a/bwrap");
  // The first directory holding it wins, resolved through links.
  auto found = find_backend("bwrap", Args{(root / "none").string(), (root / "a").string(),
                                          (root / "b").string()});
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(*found, (root / "a/bwrap.link-target").string());

  const std::vector<SandboxMount> mounts = {{(root / "work").string(), true}};
  EXPECT_TRUE(check_backend((root / "b/bwrap").string(), mounts).has_value());
  auto under_writable = check_backend((root / "work/bin/bwrap").string(), mounts);
  ASSERT_FALSE(under_writable.has_value());
  EXPECT_EQ(under_writable.error().message(),
            "the sandbox program " + (root / "work/bin/bwrap").string() + " lies in " +
                (root / "work").string() + ", which the sandbox makes writable");
  // A directory on the way that others may write: one without the sticky bit, and
  // one with it, which keeps others from replacing what they do not own.
  fs::permissions(root / "b", fs::perms::others_write | fs::perms::group_write,
                  fs::perm_options::add);
  auto shared = check_backend((root / "b/bwrap").string(), mounts);
  ASSERT_FALSE(shared.has_value());
  EXPECT_EQ(shared.error().message(), "the sandbox program " + (root / "b/bwrap").string() +
                                          " could be replaced by another user: " +
                                          (root / "b").string() + " is writable by others");
  fs::permissions(root / "b", fs::perms::sticky_bit, fs::perm_options::add);
  EXPECT_TRUE(check_backend((root / "b/bwrap").string(), mounts).has_value());
  fs::permissions(root / "b/bwrap", fs::perms::group_write, fs::perm_options::add);
  EXPECT_FALSE(check_backend((root / "b/bwrap").string(), mounts).has_value());
  EXPECT_TRUE(check_backend("/usr/bin/bwrap", mounts).has_value() || !fs::exists("/usr/bin/bwrap"));
}

}  // namespace
}  // namespace vesk::sandbox
