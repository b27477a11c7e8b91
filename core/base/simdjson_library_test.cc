#include "core/base/simdjson_library.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <string>

namespace vesk::base {
namespace {

// The forwarding definitions reach the loaded library: a parse, UTF-8 validation and
// the library's own error texts.
TEST(SimdjsonLibrary, CallsReachTheLoadedLibrary) {
  ASSERT_TRUE(load_simdjson());
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  // (Codes are compared as numbers: printing one would need the library's table.)
  ASSERT_EQ(int(parser.parse(simdjson::padded_string(std::string(R"({"a":[1,2.5]})"))).get(doc)),
            int(simdjson::SUCCESS));
  double second = 0;
  ASSERT_EQ(int(doc["a"].at(1).get(second)), int(simdjson::SUCCESS));
  EXPECT_EQ(second, 2.5);
  EXPECT_EQ(int(parser.parse(simdjson::padded_string(std::string(R"({"a":)"))).error()),
            int(simdjson::TAPE_ERROR));

  EXPECT_TRUE(simdjson::validate_utf8("caf\xc3\xa9", 5));
  EXPECT_FALSE(simdjson::validate_utf8("caf\xc3", 4));

  EXPECT_STREQ(simdjson_error_message(simdjson::SUCCESS), "No error");
  EXPECT_STREQ(simdjson_error_message(simdjson::TAPE_ERROR),
               "The JSON document has an improper structure: missing or superfluous commas, "
               "braces, missing keys, etc.");
  EXPECT_STREQ(simdjson_error_message(simdjson::NUM_ERROR_CODES), "unknown error");
  EXPECT_STREQ(simdjson_error_message(-1), "unknown error");
}

}  // namespace
}  // namespace vesk::base
