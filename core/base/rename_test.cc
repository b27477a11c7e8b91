#include "core/base/rename.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vesk::base {
namespace {

namespace fs = std::filesystem;

int refuse_flag(int, const char*, int, const char*) {
  errno = EINVAL;
  return -1;
}

// Each case runs with the kernel's flag and with a file system that refuses it: a
// taken name keeps what stands there (file, directory, link, empty directory for a
// file or a directory), and a free name gets the source.
TEST(RenameUnlessTaken, NeverReplacesWhatStandsAtTheName) {
  struct Case {
    const char* name;
    RenameNoReplaceFn fn;
  };
  for (const Case c : {Case{"kernel", nullptr}, Case{"no flag", &refuse_flag}}) {
    SCOPED_TRACE(c.name);
    test_support::TempDir tmp;
    const fs::path d = tmp.path();
    const auto move = [&](const fs::path& from, const fs::path& to) {
      return c.fn ? rename_unless_taken_with(c.fn, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str())
                  : rename_unless_taken(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
    };
    test_support::write_file(d / "a", "new");
    test_support::write_file(d / "taken", "kept");
    auto r = move(d / "a", d / "taken");
    ASSERT_TRUE(r.has_value()) << r.error().full();
    EXPECT_FALSE(*r);
    EXPECT_EQ(test_support::read_file(d / "taken"), "kept");
    EXPECT_EQ(test_support::read_file(d / "a"), "new");

    fs::create_symlink(d / "nowhere", d / "link");
    r = move(d / "a", d / "link");
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r);
    EXPECT_TRUE(fs::is_symlink(d / "link"));

    fs::create_directory(d / "emptydir");
    fs::create_directory(d / "srcdir");
    r = move(d / "srcdir", d / "taken");
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r);
    r = move(d / "a", d / "emptydir");
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r);
    EXPECT_TRUE(fs::is_directory(d / "emptydir"));
    // A directory onto a directory: an empty one would be replaced by a plain rename.
    test_support::write_file(d / "srcdir/inside", "moved?");
    test_support::write_file(d / "fulldir/mine", "kept");
    for (const char* taken_dir : {"emptydir", "fulldir"}) {
      r = move(d / "srcdir", d / taken_dir);
      ASSERT_TRUE(r.has_value()) << taken_dir << ": " << r.error().full();
      EXPECT_FALSE(*r) << taken_dir;
      EXPECT_EQ(test_support::read_file(d / "srcdir/inside"), "moved?") << taken_dir;
    }
    EXPECT_TRUE(fs::is_empty(d / "emptydir"));
    EXPECT_EQ(test_support::read_file(d / "fulldir/mine"), "kept");

    r = move(d / "a", d / "free");
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(*r);
    EXPECT_EQ(test_support::read_file(d / "free"), "new");
    EXPECT_FALSE(fs::exists(d / "a"));
    r = move(d / "srcdir", d / "freedir");
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(*r);
    EXPECT_TRUE(fs::is_directory(d / "freedir"));

    r = move(d / "missing", d / "other");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().os_error(), ENOENT);
  }
}

}  // namespace
}  // namespace vesk::base
