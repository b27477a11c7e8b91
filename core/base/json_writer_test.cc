/*
 * Pins the JSON writers to exact expected text: the form of floats, the escaping and repair of
 * strings, and the layout of whole values in both key orders. Each float goes through format_float
 * and dump alike, so the two must agree, and finite ones are also parsed back.
 */
#include "core/base/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/base/json_parser.h"

namespace vesk::json {
namespace {

TEST(JsonFloat, ShortestRoundTripForm) {
  struct Case {
    double v;
    const char* text;
  };
  // The cases straddle both switches to exponent form: 1e15 is still written out and 1e16 is not;
  // 0.00001 is, and 1e-6 is not.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {0.25, "0.25"},
      {-0.5, "-0.5"},
      {12.5, "12.5"},
      {123456.789, "123456.789"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e21, "1e21"},
      {1.2345678901234568e17, "1.2345678901234568e17"},
      {0.00001, "0.00001"},
      {0.000012, "0.000012"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-2.5e-10, "-2.5e-10"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_float(c.v), c.text) << c.v;
    EXPECT_EQ(dump(Json(c.v)), c.text) << c.v;
    if (std::isfinite(c.v)) {
      // The text reads back as the same double.
      auto back = parse(c.text);
      ASSERT_TRUE(back) << c.text;
      // Since -0.0 == 0.0, only the text comparison above checks the sign of zero.
      EXPECT_EQ(back->get<double>(), c.v) << c.text;
    }
  }
}

TEST(JsonDump, EscapesAndLossyText) {
  EXPECT_EQ(quote("a\"b\\c\n\r\t\b\f/"), R"("a\"b\\c\n\r\t\b\f/")");
  // The explicit length keeps the leading NUL, which would otherwise end the string at once.
  EXPECT_EQ(quote(std::string_view("\x00\x01\x1f\x7f", 4)), "\"\\u0000\\u0001\\u001f\x7f\"");
  EXPECT_EQ(quote("h\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\xA8"),
            "\"h\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\xA8\"");
  // The literals are split so that "b" isn't read as another hex digit of \xFF. The cut-off
  // four-byte character gives one U+FFFD, not three.
  EXPECT_EQ(quote("a\xFF"
                  "b\xF0\x9F\x98"),
            "\"a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\"");
  // C0 can't begin a UTF-8 character, so C0 and AF are replaced separately; keys are repaired like
  // values.
  Json v = {{"k\xFF", "v\xC0\xAF"}};
  EXPECT_EQ(dump(v), "{\"k\xEF\xBF\xBD\":\"v\xEF\xBF\xBD\xEF\xBF\xBD\"}");
}

TEST(JsonDump, CompactAndPrettyInBothKeyOrders) {
  Json sorted = {{"b", 1}, {"a", {1, -2, 2.5, nullptr, true, "x"}}, {"c", Json::object()}};
  EXPECT_EQ(dump(sorted), R"({"a":[1,-2,2.5,null,true,"x"],"b":1,"c":{}})");
  OrderedJson ordered;
  ordered["z"] = 1;
  ordered["a"] = OrderedJson::array();
  // The largest uint64_t would lose digits as a double and turn negative as an int64_t.
  ordered["m"] = {{"y", false}, {"x", 18446744073709551615ULL}};
  EXPECT_EQ(dump(ordered), R"({"z":1,"a":[],"m":{"y":false,"x":18446744073709551615}})");
  EXPECT_EQ(dump_pretty(ordered),
            "{\n"
            "  \"z\": 1,\n"
            "  \"a\": [],\n"
            "  \"m\": {\n"
            "    \"y\": false,\n"
            "    \"x\": 18446744073709551615\n"
            "  }\n"
            "}");
  EXPECT_EQ(dump_pretty(Json::parse("[[1,{}],[]]")), "[\n  [\n    1,\n    {}\n  ],\n  []\n]");
  EXPECT_EQ(dump_pretty(Json::object()), "{}");
  EXPECT_EQ(dump_pretty(Json("s")), "\"s\"");
  std::string out = "x";
  dump_to(out, Json{1, 2});
  EXPECT_EQ(out, "x[1,2]");
  // The minimum is built by subtraction because 9223372036854775808 doesn't fit in a long long.
  EXPECT_EQ(dump(Json(int64_t{-9223372036854775807LL - 1})), "-9223372036854775808");
}

}  // namespace
}  // namespace vesk::json
