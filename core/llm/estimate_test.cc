#include "core/llm/estimate.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/llm/projection.h"
#include "core/session/stored_message.h"

namespace vesk::llm {
namespace {

using nlohmann::json;

std::vector<json> list_of(std::string_view text) {
  const json parsed = json::parse(text);
  return std::vector<json>(parsed.begin(), parsed.end());
}

uint64_t estimate(std::string_view messages, std::string_view system_prompt,
                  std::string_view tools = "[]") {
  const std::vector<json> m = list_of(messages);
  const std::vector<json> t = list_of(tools);
  auto out = estimate_request_tokens(m, system_prompt, t);
  EXPECT_TRUE(out);
  // Shared messages are estimated from what they keep: the same number.
  EXPECT_EQ(estimate_request_tokens(session::make_message_list(m), system_prompt,
                                    ToolDefinitions(t))
                .value_or(1),
            out.value_or(0));
  // And so are messages planned for the wire.
  const WireMessages planned(session::make_message_list(m), std::string(system_prompt));
  EXPECT_EQ(estimate_request_tokens(planned, ToolDefinitions(t)).value_or(1), out.value_or(0));
  return out.value_or(0);
}

TEST(ImageTileTokens, Table) {
  struct Case {
    uint32_t width, height;
    uint64_t tokens;
  };
  const Case cases[] = {
      {1024, 1024, 765},  // short side 768: 2 x 2 tiles
      {4000, 1000, 765},  // long side 2000, short 500: 4 x 1
      {512, 512, 255},
      {513, 512, 425},
      {0, 0, 85},
      {3000, 1, 765},  // the short side keeps at least one pixel
      {1, 3000, 765},
      {768, 768, 765},
      {2000, 769, 1445},
      {std::numeric_limits<uint32_t>::max(), std::numeric_limits<uint32_t>::max(), 765},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(image_tile_tokens(c.width, c.height), c.tokens) << c.width << "x" << c.height;
  }
}

TEST(EstimateRequestTokens, TextAndImageCharges) {
  // Two empty arrays: four bytes.
  EXPECT_EQ(estimate("[]", ""), 2u);
  // 56 bytes of messages and 2 of tools, plus an attachment without dimensions.
  EXPECT_EQ(estimate(R"([{"role":"user","content":[{"type":"tool_attachment"}]}])", ""), 20u + 85u);
  // An assistant's attachment is not sent, so it costs nothing: 58 + 2 bytes.
  EXPECT_EQ(
      estimate(R"([{"role":"assistant","content":[{"type":"tool_attachment","width":512}]}])", ""),
      20u);
  // The system prompt and the tools count as text; a negative side counts as 0.
  EXPECT_EQ(estimate(R"([{"role":"user","content":[
                         {"type":"tool_attachment","width":512,"height":512},
                         {"type":"tool_attachment","width":1024,"height":-4}]}])",
                     "sys", R"([{"name":"T"}])"),
            82u + 255u + 85u);
  // Sides beyond 32 bits are read by their low 32 bits: 90 bytes of text, 512 x 512.
  EXPECT_EQ(estimate(R"([{"role":"user","content":[
                         {"type":"tool_attachment","width":4294967808,"height":512}]}])",
                     ""),
            30u + 255u);
}

}  // namespace
}  // namespace vesk::llm
