#include "core/base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(ErrorTest, ContextChainsAndFormats) {
  Error e = Error("root cause").context("middle").context("outer");
  EXPECT_EQ(e.message(), "outer");
  EXPECT_EQ(e.full(), "outer: middle: root cause");
  EXPECT_EQ(fmt::format("{}", e), "outer");
  EXPECT_EQ(fmt::format("{:#}", e), "outer: middle: root cause");
}

TEST(ErrorTest, ErrnoIsKeptThroughContext) {
  Error e = Error::from_errno("cannot open x", ENOENT).context("loading");
  EXPECT_TRUE(e.is_not_found());
  EXPECT_EQ(e.chain().size(), 2u);
  EXPECT_EQ(e.chain()[1], "cannot open x: No such file or directory");
  EXPECT_FALSE(Error("plain").is_not_found());
}

Result<int> half(int x) {
  if (x % 2) return failf("{} is odd", x);
  return x / 2;
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  EXPECT_EQ(*half(4), 2);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(half(3).error().message(), "3 is odd");
}

}  // namespace
}  // namespace vesk
