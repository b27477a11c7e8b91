/*
 * Checks the conversions in both directions against fixed instants, then once against the running
 * clock. Each table row goes from nanoseconds to text and back, so a matching error in formatting
 * and parsing cannot hide behind the round trip.
 */
#include "core/base/time.h"

#include <gtest/gtest.h>

namespace vesk::timeutil {
namespace {

TEST(Rfc3339, FormatDropsZeroFractionAndTrailingZeros) {
  const int64_t base = 1797236233;  // 2026-12-14T08:17:13Z
  struct Case {
    int64_t nanos;
    const char* text;
  };
  // The negative count must round down to the second before the epoch, with .5 added to it.
  // February 29 exists in 2000 because that year is divisible by 400.
  const Case cases[] = {
      {base * 1000000000, "2026-12-14T08:17:13Z"},
      {base * 1000000000 + 500000000, "2026-12-14T08:17:13.5Z"},
      {base * 1000000000 + 120000000, "2026-12-14T08:17:13.12Z"},
      {base * 1000000000 + 1, "2026-12-14T08:17:13.000000001Z"},
      {base * 1000000000 + 123456789, "2026-12-14T08:17:13.123456789Z"},
      {0, "1970-01-01T00:00:00Z"},
      {-500000000, "1969-12-31T23:59:59.5Z"},
      {951782400LL * 1000000000, "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    const SystemTime t = from_unix_nanos(c.nanos);
    EXPECT_EQ(format_rfc3339(t), c.text);
    EXPECT_EQ(unix_nanos(t), c.nanos);
    const auto back = parse_rfc3339(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(unix_nanos(*back), c.nanos) << c.text;
  }
}

TEST(Rfc3339, ParseOffsetsAndRejectMalformed) {
  // The one instant that each accepted text must give: 10:17:13 less two hours and 03:47:13 plus
  // four and a half are both 08:17:13. The tenth decimal is below a nanosecond and is dropped.
  const int64_t expect = 1797236233LL * 1000000000;
  for (const char* text :
       {"2026-12-14T08:17:13Z", "2026-12-14T10:17:13+02:00", "2026-12-14T03:47:13-04:30",
        "2026-12-14t08:17:13z", "2026-12-14T08:17:13.000Z", "2026-12-14T08:17:13.0000000001Z"}) {
    const auto t = parse_rfc3339(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(unix_nanos(*t), expect) << text;
  }
  for (const char* text :
       {"", "2026-12-14", "2026-12-14T08:17:13", "2026-12-14T08:17:13+0200", "2026-13-14T08:17:13Z",
        "2026-02-30T08:17:13Z", "2026-12-14T24:00:00Z", "2026-12-14T08:17:13.Z",
        "2026-12-14T08:17:13Zjunk", "2026-12-14 08:17:1Z", "x026-12-14T08:17:13Z"}) {
    EXPECT_FALSE(parse_rfc3339(text)) << text;
  }
}

TEST(Rfc3339, NowRoundTrips) {
  const std::string now = now_rfc3339();
  ASSERT_EQ(now.back(), 'Z');
  const auto t = parse_rfc3339(now);
  ASSERT_TRUE(t);
  // Compares texts because the exact time behind `now` is not at hand; the fraction in it may have
  // any length or be absent.
  EXPECT_EQ(format_rfc3339(*t), now);
  EXPECT_GT(now_unix_nanos(), 1700000000LL * 1000000000);
}

}  // namespace
}  // namespace vesk::timeutil
