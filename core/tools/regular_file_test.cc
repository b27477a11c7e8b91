#include "core/tools/regular_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vesk::tools {
namespace {

using test_support::TempDir;
using test_support::write_file;

TEST(RegularFileTest, ReadsIntoAReusedBufferAndRefusesPipes) {
  TempDir t;
  const auto big = t.path() / "big";
  const auto small = t.path() / "small";
  std::string content(200003, 'x');
  content.replace(200000, 3, "end");
  write_file(big, content);
  write_file(small, "tiny");
  std::string buffer;
  ASSERT_TRUE(read_regular_file_into(big, FollowLinks::Yes, buffer));
  EXPECT_EQ(buffer.size(), 200003u);
  EXPECT_TRUE(buffer.ends_with("xend"));
  ASSERT_TRUE(read_regular_file_into(small, FollowLinks::Yes, buffer));
  EXPECT_EQ(buffer, "tiny");
  write_file(small, "");
  ASSERT_TRUE(read_regular_file_into(small, FollowLinks::Yes, buffer));
  EXPECT_EQ(buffer, "");

  const auto fifo = t.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  auto piped = read_regular_file(fifo, FollowLinks::Yes);
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error().message(), fifo.string() + " is not a regular file");
  auto missing = read_regular_file(t.path() / "none", FollowLinks::Yes);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
}

}  // namespace
}  // namespace vesk::tools
