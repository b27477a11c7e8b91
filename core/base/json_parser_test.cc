/*
 * Checks the JSON parser through its public functions: exact error texts and columns, repeated
 * keys, the nesting limit, and number and string conversion. Successful results are mostly
 * compared as text from the writer's dump(), so these tests also pin down the output format and a
 * change there can fail them. Failures are compared by their whole message. Columns count bytes,
 * so editing an input string usually means counting its expected column again.
 */
#include "core/base/json_parser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/base/json_writer.h"
#include "tests/support/results.h"

namespace vesk::json {
namespace {

TEST(JsonParse, ErrorMessagesAndPositions) {
  struct Case {
    std::string_view text;
    const char* message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"1 x", "trailing characters at line 1 column 3"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1.5e99999999999999999999", "number out of range at line 1 column 25"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"NaN", "expected value at line 1 column 1"},
  };
  // Each text goes through the lenient sorted parser and the strict ordered one, because these
  // errors must not depend on strictness or value type.
  for (const auto& c : cases) {
    auto r = parse(c.text);
    // Some inputs hold control bytes or invalid UTF-8, which PrintToString shows in escaped form.
    ASSERT_FALSE(r) << testing::PrintToString(std::string(c.text));
    EXPECT_EQ(r.error().message(), c.message) << testing::PrintToString(std::string(c.text));
    auto s = parse_strict_ordered(c.text);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.message);
  }
}

TEST(JsonParse, DuplicateKeysStrictVersusLenient) {
  const std::string_view text = "{\"a\":1,\"a\" :2}";
  auto strict = parse_strict(text);
  ASSERT_FALSE(strict);
  // The second key ends at byte 10; the space before the colon is skipped before the check and
  // makes it 11.
  EXPECT_EQ(strict.error().message(), "duplicate field `a` at line 1 column 11");
  EXPECT_EQ(test_support::error_of(parse_strict_ordered(text)).message(), strict.error().message());
  auto lenient = parse(text);
  ASSERT_TRUE(lenient);
  EXPECT_EQ(dump(*lenient), R"({"a":2})");
  // The repeated key takes the new value but stays in its first position.
  auto lenient_ordered = parse_ordered("{\"b\":1,\"a\":2,\"b\":3}");
  ASSERT_TRUE(lenient_ordered);
  EXPECT_EQ(dump(*lenient_ordered), R"({"b":3,"a":2})");
  // Nested objects are checked too, and equal keys in different objects are fine.
  EXPECT_EQ(test_support::error_of(parse_strict(R"({"x":{"k":1,"k":2}})")).message(),
            "duplicate field `k` at line 1 column 15");
  EXPECT_TRUE(parse_strict(R"({"x":{"k":1},"y":{"k":1}})"));
  // Large objects (hash-set path) still catch a late duplicate.
  std::string big = "{";
  // Every entry leaves a comma behind, so the repeated key can be appended directly. Forty keys
  // take the object well past the 16 at which the parser changes to its hash set.
  for (int i = 0; i < 40; ++i) big += fmt::format("\"k{}\":{},", i, i);
  big += "\"k3\":0}";
  // Three bytes, ":0}", follow the repeated key, hence size minus 3.
  EXPECT_EQ(test_support::error_of(parse_strict_ordered(big)).message(),
            fmt::format("duplicate field `k3` at line 1 column {}", big.size() - 3));
  // The repetition replaces k3 instead of adding an entry, so the count stays at 40.
  EXPECT_EQ(test_support::value_of(parse_ordered(big)).size(), 40u);
  // So is the repetition of a key met after the sixteenth, in both object types.
  std::string late = "{";
  for (int i = 0; i < 40; ++i) late += fmt::format("\"k{}\":{},", i, i);
  // k3 above reached the hash set when it was filled from the object; k30 gets there by its own
  // insertion, so this covers the other way in.
  late += "\"k30\":0}";
  const std::string late_error =
      fmt::format("duplicate field `k30` at line 1 column {}", late.size() - 3);
  auto late_strict = parse_strict(late);
  ASSERT_FALSE(late_strict);
  EXPECT_EQ(late_strict.error().message(), late_error);
  auto late_ordered = parse_strict_ordered(late);
  ASSERT_FALSE(late_ordered);
  EXPECT_EQ(late_ordered.error().message(), late_error);
  std::optional<std::string> late_duplicate;
  ASSERT_TRUE(parse_noting_duplicates(late, late_duplicate));
  EXPECT_EQ(late_duplicate, "k30");

  // The noting form reads like the lenient one and names the first repetition met.
  struct Noted {
    std::string_view text;
    std::string value;
    std::optional<std::string> duplicate;
  };
  // In the last row "o" repeats inside the first value of "e", before "e" and "z" repeat, so "o"
  // is the one named. That array is then replaced by 0 and is absent from the output.
  const Noted noted[] = {
      {R"({"a":1,"b":2})", R"({"a":1,"b":2})", std::nullopt},
      {R"({"x":{"k":1},"y":{"k":1}})", R"({"x":{"k":1},"y":{"k":1}})", std::nullopt},
      {R"({"p":"a","p":"b"})", R"({"p":"b"})", "p"},
      {R"({"e":[{"o":1,"o":2}],"e":0,"z":1,"z":2})", R"({"e":0,"z":2})", "o"},
  };
  for (const Noted& c : noted) {
    SCOPED_TRACE(c.text);
    // Starts out filled to show that the call clears it; otherwise the rows with no repetition
    // would still hold "stale".
    std::optional<std::string> duplicate = "stale";
    auto r = parse_noting_duplicates(c.text, duplicate);
    ASSERT_TRUE(r);
    EXPECT_EQ(dump(*r), c.value);
    EXPECT_EQ(duplicate, c.duplicate);
  }
  std::optional<std::string> duplicate;
  // A repetition does not stop the parse or replace a later syntax error: "a" repeats first, yet
  // the missing value at byte 12 is what gets reported.
  EXPECT_EQ(test_support::error_of(parse_noting_duplicates(R"({"a":1,"a":})", duplicate)).message(),
            "expected value at line 1 column 12");
}

TEST(JsonParse, NestingLimit) {
  // Wraps the number 1 in `depth` arrays or objects. An object level adds five opening bytes,
  // {"a":, and an array level adds one.
  const auto nested = [](int depth, char open, const std::string& close) {
    std::string s;
    for (int i = 0; i < depth; ++i)
      s += open == '{' ? std::string("{\"a\":") : std::string(1, open);
    s += "1";
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  EXPECT_TRUE(parse_strict(nested(127, '[', "]")));
  EXPECT_TRUE(parse_strict(nested(127, '{', "}")));
  auto r = parse_strict(nested(128, '[', "]"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "recursion limit exceeded at line 1 column 128");
  // None of these brackets is closed, but the parser stops at the 128th, long before it could
  // reach the end of the text or recurse deeply.
  r = parse(std::string(100000, '['));
  EXPECT_EQ(r.error().message(), "recursion limit exceeded at line 1 column 128");
  // 127 accepted levels of five bytes come to 635, and the refused brace is byte 636.
  EXPECT_EQ(test_support::error_of(parse(nested(128, '{', "}"))).message(),
            "recursion limit exceeded at line 1 column 636");
}

TEST(JsonParse, NumbersStringsAndRoundTrip) {
  // Pairs of values sit on either side of the integer limits: elements 2 and 3 around the largest
  // uint64_t, 4 and 5 around the smallest int64_t. The later checks go by index, so new numbers
  // belong at the end.
  auto v = parse(R"([0,5,18446744073709551615,18446744073709551616,-9223372036854775808,
                    -9223372036854775809,-0,-0.0,1.0,1e2,1E-2,-12,1e-400])");
  ASSERT_TRUE(v) << v.error().message();
  const Json& a = *v;
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_EQ(a[2].get<uint64_t>(), 18446744073709551615ULL);
  EXPECT_TRUE(a[3].is_number_float());
  EXPECT_EQ(a[3].get<double>(), 18446744073709551616.0);
  EXPECT_TRUE(a[4].is_number_integer());
  EXPECT_EQ(a[4].get<int64_t>(), INT64_MIN);
  EXPECT_TRUE(a[5].is_number_float());
  EXPECT_TRUE(a[6].is_number_float());
  // Comparing with 0.0 would not do, since -0.0 equals 0.0; the sign bit tells them apart.
  EXPECT_TRUE(std::signbit(a[6].get<double>()));
  EXPECT_TRUE(a[8].is_number_float());
  EXPECT_TRUE(a[11].is_number_integer());
  // Shows the written forms too: whole doubles keep ".0", 1e2 comes back as 100.0, and the
  // underflowing 1e-400 as 0.0.
  EXPECT_EQ(dump(a),
            "[0,5,18446744073709551615,1.8446744073709552e19,-9223372036854775808,"
            "-9.223372036854776e18,-0.0,-0.0,1.0,100.0,0.01,-12,0.0]");

  v = parse(" { \"s\" : \"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\\u0000\" } ");
  ASSERT_TRUE(v) << v.error().message();
  // The length is given because the string ends in a NUL byte, at which the plain constructor
  // would stop: 8 single bytes, 2 for U+00E9, 4 for U+1F600 and the NUL make 15.
  EXPECT_EQ((*v)["s"].get<std::string>(),
            std::string("\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80\0", 15));
  // Output is not a copy of the input: the slash loses its backslash and the two non-ASCII
  // characters are written as raw UTF-8, while NUL stays an escape.
  EXPECT_EQ(dump(*v), "{\"s\":\"\\\"\\\\/\\b\\f\\n\\r\\t\xC3\xA9\xF0\x9F\x98\x80\\u0000\"}");

  // "b" comes before "a" so that the two value types give different output: the ordered one keeps
  // this order, the sorted one puts "a" first.
  const std::string doc = R"({"b":[true,false,null,{"x":"\u2028"}],"a":-1.5e-7})";
  auto ordered = parse_strict_ordered(doc);
  ASSERT_TRUE(ordered);
  EXPECT_EQ(dump(*ordered), "{\"b\":[true,false,null,{\"x\":\"\xE2\x80\xA8\"}],\"a\":-1.5e-7}");
  EXPECT_EQ(dump(*parse_strict(doc)),
            "{\"a\":-1.5e-7,\"b\":[true,false,null,{\"x\":\"\xE2\x80\xA8\"}]}");
}

}  // namespace
}  // namespace vesk::json
