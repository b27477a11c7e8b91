/*
 * Checks that an error keeps its kind, errno and chain of messages while it is wrapped, copied,
 * moved and passed up through results. The small functions between the tests produce failures the
 * way ordinary callers would, so the fail and failf forms are tested through real returns.
 */
#include "core/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "tests/support/results.h"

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
  // Two entries, not three: from_errno joins the system's reason to its own message, and only
  // context adds an entry.
  EXPECT_EQ(e.chain().size(), 2u);
  // The part after the colon is strerror's text, so this comparison depends on the C library and
  // the locale.
  EXPECT_EQ(e.chain()[1], "cannot open x: No such file or directory");
  EXPECT_FALSE(Error("plain").is_not_found());
}

TEST(ErrorTest, KindsFromErrno) {
  struct Case {
    int err;
    ErrorKind kind;
  };
  // A missing path part (ENOTDIR) is a failure of its own, not "not found": callers
  // that treat a missing file as empty must not do so for a file under a file.
  for (const Case& c : {Case{ENOENT, ErrorKind::NotFound}, Case{ENOTDIR, ErrorKind::IO},
                        Case{EACCES, ErrorKind::IO}, Case{EIO, ErrorKind::IO}}) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(Error::from_errno("x", c.err).kind(), c.kind);
    // The constructor derives the same kind from the errno but leaves the message as given,
    // without the system's reason.
    EXPECT_EQ(Error("bare", c.err).kind(), c.kind);
    EXPECT_EQ(Error::from_errno("x", c.err).is_not_found(), c.err == ENOENT);
  }
  EXPECT_EQ(Error("plain").kind(), ErrorKind::Other);
  EXPECT_EQ(Error::from_errno("x", EACCES).os_error(), EACCES);
}

TEST(ErrorTest, KindSurvivesContextAndFormatterIsUnchanged) {
  const Error root(ErrorKind::Corruption, "bad line 3");
  // `root` is const, so this takes the copying overload and leaves `root` as it was; the
  // temporaries on the next line take the one that moves.
  const Error copied = root.context("reading journal");
  Error moved = Error(ErrorKind::Cancelled, "request cancelled").context("a").context("b");
  EXPECT_EQ(copied.kind(), ErrorKind::Corruption);
  EXPECT_EQ(moved.kind(), ErrorKind::Cancelled);
  EXPECT_EQ(Error(ErrorKind::NotFound, "no such plan").context("x").is_not_found(), true);
  EXPECT_EQ(fmt::format("{}", copied), "reading journal");
  EXPECT_EQ(fmt::format("{:#}", copied), "reading journal: bad line 3");
  EXPECT_EQ(copied.os_error(), 0);
}

// Refuses negatives through failf and zero through fail, so both ways of naming a kind are used.
Result<int> parse_positive(int x) {
  if (x < 0) return failf(ErrorKind::InvalidInput, "{} is negative", x);
  if (x == 0) return fail(ErrorKind::InvalidInput, "zero");
  return x;
}

// Moves the error up unchanged, so the caller sees the kind and text parse_positive chose: -1
// gives "-1 is negative", while 2 gives 4.
Result<int> twice_positive(int x) {
  auto v = parse_positive(x);
  if (!v) return fail(std::move(v.error()));
  return *v * 2;
}

TEST(ErrorTest, FailVariantsSetTheKindAndPassingUpKeepsIt) {
  auto negative = twice_positive(-1);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(negative.error().message(), "-1 is negative");
  EXPECT_EQ(test_support::error_of(twice_positive(0)).kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(test_support::error_of(twice_positive(0)).message(), "zero");
  // With no kind given, the error is built with errno 0, which maps to Other.
  EXPECT_EQ(fail("plain").error().kind(), ErrorKind::Other);
  EXPECT_EQ(failf("{}", 1).error().kind(), ErrorKind::Other);
  EXPECT_EQ(test_support::value_of(twice_positive(2)), 4);
}

// Any nonzero remainder counts as odd, negative ones too: 3 leaves 1 and -3 leaves -1.
Result<int> half(int x) {
  if (x % 2) return failf("{} is odd", x);
  return x / 2;
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  EXPECT_EQ(test_support::value_of(half(4)), 2);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(test_support::error_of(half(3)).message(), "3 is odd");
}

}  // namespace
}  // namespace vesk
