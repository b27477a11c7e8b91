/*
 * Pins down the values and the exact error texts of the field readers. One parsed object supplies
 * ordinary fields and integers at the edges of each range; getters are first checked for their
 * values, then for their messages. Smaller objects then cover unknown keys in both key orders and
 * a value that is not an object. The texts are compared in full, so rewording a message in the
 * reader means changing it here as well.
 */
#include "core/base/json_fields.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>

#include "core/base/json_parser.h"
#include "tests/support/results.h"

namespace vesk::json {
namespace {

TEST(FieldReader, SerdeMessages) {
  // The integers come in pairs around a limit, such as u32max (4294967295) and u32over
  // (4294967296), so an off-by-one in a range test shows up.
  const Json obj = *parse(R"({"s":"a","n":5,"neg":-1,"f":1.5,"big":5000000000,"null":null,
      "t":true,"arr":[1],"obj":{},"q":"x\"y\n","huge":18446744073709551615,
      "u32max":4294967295,"u32over":4294967296,"i64max":9223372036854775807,
      "i64over":9223372036854775808,"i64min":-9223372036854775808})");
  // The reader keeps a reference, so `obj` has to be a named variable that lives as long as `r`.
  FieldReader r(obj, "Rec");
  EXPECT_EQ(test_support::value_of(r.string("s")), "a");
  EXPECT_EQ(test_support::value_of(r.u64("n")), 5u);
  EXPECT_EQ(test_support::value_of(r.i64("neg")), -1);
  EXPECT_EQ(test_support::value_of(r.f64("n")), 5.0);
  EXPECT_EQ(test_support::value_of(r.f64("f")), 1.5);
  EXPECT_EQ(test_support::value_of(r.u32("n")), 5u);
  EXPECT_EQ(test_support::value_of(r.u32("u32max")), UINT32_MAX);
  EXPECT_EQ(test_support::value_of(r.i64("i64max")), INT64_MAX);
  EXPECT_EQ(test_support::value_of(r.i64("i64min")), INT64_MIN);
  EXPECT_TRUE(test_support::value_of(r.boolean("t")));
  EXPECT_EQ(test_support::value_of(r.opt_string("absent")), std::nullopt);
  // An optional getter treats null as absent, while the plain string getter below refuses the same
  // field as a wrong type.
  EXPECT_EQ(test_support::value_of(r.opt_string("null")), std::nullopt);
  EXPECT_EQ(test_support::value_of(r.opt_u64("n")), 5u);
  EXPECT_EQ(test_support::value_of(r.opt_boolean("t")), true);
  // The first star unwraps the Result and the arrow follows the pointer inside it.
  EXPECT_EQ((*r.value("arr"))->size(), 1u);
  EXPECT_EQ(r.find("absent"), nullptr);

  // Takes a Result of any type. An unexpected success becomes "ok", so it shows up as a text
  // mismatch instead of reading an error that isn't there.
  const auto msg = [](auto result) {
    return result ? std::string("ok") : result.error().message();
  };
  EXPECT_EQ(msg(r.string("missing")), "missing field `missing`");
  EXPECT_EQ(msg(r.u64("s")), "invalid type: string \"a\", expected u64");
  EXPECT_EQ(msg(r.u64("f")), "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(msg(r.u64("neg")), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(msg(r.u32("big")), "invalid value: integer `5000000000`, expected u32");
  EXPECT_EQ(msg(r.u32("neg")), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(msg(r.u32("u32over")), "invalid value: integer `4294967296`, expected u32");
  // Printed as unsigned: had the number been converted to i64 first, the message would say `-1`.
  EXPECT_EQ(msg(r.i64("huge")), "invalid value: integer `18446744073709551615`, expected i64");
  EXPECT_EQ(msg(r.i64("i64over")), "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(msg(r.string("null")), "invalid type: null, expected a string");
  EXPECT_EQ(msg(r.string("t")), "invalid type: boolean `true`, expected a string");
  EXPECT_EQ(msg(r.string("n")), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(msg(r.string("arr")), "invalid type: sequence, expected a string");
  EXPECT_EQ(msg(r.string("obj")), "invalid type: map, expected a string");
  // The field holds x, a quote, y and a newline; the message shows the last three as \"y\n.
  EXPECT_EQ(msg(r.boolean("q")), "invalid type: string \"x\\\"y\\n\", expected a boolean");
  EXPECT_EQ(msg(r.f64("s")), "invalid type: string \"a\", expected f64");
  EXPECT_EQ(msg(r.opt_u64("s")), "invalid type: string \"a\", expected u64");
  EXPECT_EQ(describe(Json(1e21)), "floating point `1e21`");

  const Json small = {{"a", 1}, {"zz", 2}};
  EXPECT_EQ(test_support::error_of(FieldReader(small, "R").deny_unknown({"a"})).message(),
            "unknown field `zz`, expected `a`");
  EXPECT_EQ(test_support::error_of(FieldReader(small, "R").deny_unknown({"a", "b"})).message(),
            "unknown field `zz`, expected `a` or `b`");
  EXPECT_EQ(test_support::error_of(FieldReader(small, "R").deny_unknown({"a", "b", "c"})).message(),
            "unknown field `zz`, expected one of `a`, `b`, `c`");
  // With nothing allowed the first key is at fault, which is `a` here because Json sorts its keys.
  EXPECT_EQ(test_support::error_of(FieldReader(small, "R").deny_unknown({})).message(),
            "unknown field `a`, there are no fields");
  // The order of the allowed names doesn't matter.
  EXPECT_TRUE(FieldReader(small, "R").deny_unknown({"zz", "a"}));

  // The ordered reader reports the first unknown key in document order.
  const OrderedJson doc = *parse_strict_ordered(R"({"zz":1,"b":2,"a":3})");
  // A sorted reader would name `b` here, since it comes before `zz`.
  OrderedFieldReader o(doc, "R");
  EXPECT_EQ(test_support::error_of(o.deny_unknown({"a"})).message(),
            "unknown field `zz`, expected `a`");
  EXPECT_EQ(test_support::value_of(o.u64("a")), 3u);

  // An empty array has no keys to refuse, so deny_unknown() fails below only because it checks for
  // an object first.
  const Json arr = Json::array();
  FieldReader bad(arr, "TodoItem");
  EXPECT_EQ(msg(bad.string("x")), "invalid type: sequence, expected struct TodoItem");
  EXPECT_EQ(test_support::error_of(bad.deny_unknown({})).message(),
            "invalid type: sequence, expected struct TodoItem");
  // The readers never produce these last two messages themselves, so the functions are called
  // directly.
  EXPECT_EQ(invalid_length(1, "struct Args with 2 elements").message(),
            "invalid length 1, expected struct Args with 2 elements");
  EXPECT_EQ(duplicate_field("k").message(), "duplicate field `k`");
}

}  // namespace
}  // namespace vesk::json
