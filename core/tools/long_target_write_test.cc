// Replacing a file whose path is as long as the system accepts: the temporary file
// beside it must fit within that length too.
#include <gtest/gtest.h>
#include <limits.h>

#include <filesystem>
#include <string>

#include "core/base/fileops.h"
#include "core/tools/atomic_write.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vesk::tools {
namespace {

TEST(LongTargetWriteTest, APathOfTheLongestLengthAcceptedIsWritten) {
  test_support::TempDir t;
  std::string dir = t.path().string();
  while (PATH_MAX - 1 - dir.size() > 250) {
    dir += "/" + std::string(200, 'd');
    ASSERT_TRUE(std::filesystem::create_directory(dir));
  }
  // One path of PATH_MAX - 1 bytes, one whose name is short.
  for (const std::string& target :
       {dir + "/" + std::string(PATH_MAX - 2 - dir.size(), 'f'), dir + "/short"}) {
    SCOPED_TRACE(target.size());
    for (const char* content : {"new\n", "replaced\n"}) {
      const auto ok = write_file_atomically(*base::real_file_ops(), target, content, "write");
      ASSERT_TRUE(ok) << ok.error().message().substr(0, 80);
      EXPECT_EQ(test_support::read_file(target), content);
    }
  }
}

}  // namespace
}  // namespace vesk::tools
