/*
 * Checks the temporary directory's lifetime and the whole-file helpers, which also serve each
 * other here as setup.
 */
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace vesk::test_support {
namespace {

namespace fs = std::filesystem;

TEST(TempDirTest, FreshPerObjectAndRemovedWithItsContent) {
  fs::path kept;
  {
    TempDir a("vesk-support");
    TempDir b("vesk-support");
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(fs::is_directory(a.path()));
    EXPECT_TRUE(a.path().filename().string().starts_with("vesk-support-"));
    write_file(a.path() / "sub" / "f", "x");
    // Copied out because the path must outlive the directory object for the check after the scope.
    kept = a.path();
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(FilesTest, WriteCreatesParentsAndReplacesTheWholeFile) {
  TempDir tmp("vesk-support");
  const fs::path p = tmp.path() / "a" / "b" / "file";
  EXPECT_EQ(read_file(p), "");  // missing
  // The explicit length 14 (4 + 1 + 7 + 2) keeps the bytes after the embedded NUL.
  write_file(p, std::string("long\0content\r\n", 14));
  EXPECT_EQ(read_file(p), std::string("long\0content\r\n", 14));
  write_file(p, "s");
  EXPECT_EQ(read_file(p), "s");
}

}  // namespace
}  // namespace vesk::test_support
