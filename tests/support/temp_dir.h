// A fresh directory for one test, removed with everything in it when the object goes.
#pragma once

#include <filesystem>
#include <string_view>

namespace vesk::test_support {

// Where the tests make their temporary directories: $TMPDIR when it names a directory,
// else /tmp (a TMPDIR naming a missing directory must not stop every test).
std::filesystem::path temp_base();

class TempDir {
 public:
  // Makes "{prefix}-XXXXXX" under temp_base(). Aborts the process when it
  // cannot, since no test that asked for one can run without it.
  explicit TempDir(std::string_view prefix = "vesk-test");
  // Removes the tree; a failure to remove it fails the current test.
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vesk::test_support
