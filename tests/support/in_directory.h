// Running part of a test in another working directory, as the sandbox launcher runs in
// the working directory it holds (it opens "." and compares it with the path it was
// given), and going back to where the test was when that part ends.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace vesk::test_support {

class InDirectory {
 public:
  explicit InDirectory(const std::filesystem::path& dir)
      : back_(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)) {
    EXPECT_GE(back_, 0);
    EXPECT_EQ(::chdir(dir.c_str()), 0) << dir;
  }
  ~InDirectory() {
    EXPECT_EQ(::fchdir(back_), 0);
    ::close(back_);
  }
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;

 private:
  int back_;
};

}  // namespace vesk::test_support
