/*
 * Runs accepted and rejected argument texts through run_sub_agent and compares the exact error
 * messages.
 */
#include "core/tools/sub_agent.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vesk::tools {
namespace {

TEST(SubAgentTool, ChecksItsArguments) {
  struct Case {
    const char* args;
    const char* error;  // empty: succeeds
  };
  // Covers both argument forms; the unknown key "extra" must not cause an error, while a string
  // for fork must.
  const Case cases[] = {
      {R"({"prompt":"scan the tree"})", ""},
      {R"({"prompt":"x","description":null,"fork":true,"extra":1})", ""},
      {R"(["x", null, true])", ""},
      {R"({"prompt":"   "})", "Error: sub-agent prompt is required"},
      {R"({"description":"d"})", "missing field `prompt`"},
      {R"({"prompt":"x","fork":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"(["x"])", "invalid length 1, expected struct Args with 3 elements"},
  };
  for (const Case& c : cases) {
    auto r = run_sub_agent(nlohmann::json::parse(c.args));
    if (*c.error == '\0') {
      // ASSERT rather than EXPECT, because the next line reads the result's value and needs a
      // successful call.
      ASSERT_TRUE(r) << c.args << ": " << r.error().full();
      EXPECT_TRUE(r->text.empty());
    } else {
      ASSERT_FALSE(r) << c.args;
      EXPECT_EQ(r.error().message(), c.error) << c.args;
    }
  }
  EXPECT_EQ(SubAgentTool().spec().name, "SubAgent");
}

}  // namespace
}  // namespace vesk::tools
