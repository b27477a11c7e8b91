// The bound on one streamed tool call's arguments: a response whose call grows past it
// fails at once and hands on nothing of any of its calls.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/llm/tool_calls.h"
#include "core/sse/openai.h"

namespace vesk::sse {
namespace {

std::string call_delta(int index, std::string_view id, std::string_view arguments) {
  return "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":" + std::to_string(index) +
         ",\"id\":\"" + std::string(id) + "\",\"function\":{\"name\":\"Write\",\"arguments\":\"" +
         std::string(arguments) + "\"}}]}}]}\n";
}

// The items handed on for `lines` read with an argument bound of `limit` bytes.
std::vector<std::string> read_with_limit(const std::vector<std::string>& lines, size_t limit) {
  std::vector<std::string> out;
  SseStreamReader reader(
      [&](llm::StreamItem item) {
        out.push_back(llm::describe(item));
        return true;
      },
      limit);
  for (const std::string& line : lines) {
    if (!reader.feed(line)) break;
  }
  reader.end_of_body();
  reader.finish();
  return out;
}

TEST(ToolCallBound, ACallPastTheBoundFailsTheResponseAndKeepsNothing) {
  const std::string finish =
      "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n";
  // Two calls; the second grows to 11 bytes in pieces under a bound of 10.
  const std::vector<std::string> over = {call_delta(0, "a", "{}"),
                                         call_delta(1, "b", "{\\\"x"),
                                         call_delta(1, "b", "\\\":\\\"12345"),
                                         call_delta(1, "b", "\\\"}"),
                                         finish,
                                         "data: [DONE]\n"};
  EXPECT_EQ(read_with_limit(over, 10),
            (std::vector<std::string>{"failure \"tool call arguments exceed the 10 byte limit\""}));

  // Exactly at the bound the calls pass.
  const std::vector<std::string> at = {call_delta(0, "a", "{\\\"x\\\":\\\"1234\\\"}"), finish,
                                       "data: [DONE]\n"};
  const auto items = read_with_limit(at, 12);
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items[0], "tool_call Write id=a input={\"x\":\"1234\"}");
}

// The bound holds for the calls of a response together, a flush between them included:
// many calls each within it cannot carry more.
TEST(ToolCallBound, TheCallsOfAResponseShareTheBound) {
  const std::string finish =
      "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n";
  const std::string seven = "{\\\"x\\\":1}";  // {"x":1}: 7 bytes
  const std::vector<std::string> over = {call_delta(0, "a", seven), finish, call_delta(1, "b", seven),
                                         finish, "data: [DONE]\n"};
  const auto items = read_with_limit(over, 13);
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items.back(), "failure \"tool call arguments exceed the 13 byte limit\"");
  const auto at = read_with_limit(over, 14);
  ASSERT_GE(at.size(), 2u);
  EXPECT_EQ(at[0], "tool_call Write id=a input={\"x\":1}");
  EXPECT_EQ(at[1], "tool_call Write id=b input={\"x\":1}");
}

TEST(ToolCallBound, FourTimesTheOutputLimitAtLeastSixteenMebibytes) {
  EXPECT_EQ(llm::max_tool_arguments_bytes(1000), size_t{16} << 20);
  EXPECT_EQ(llm::max_tool_arguments_bytes(0), size_t{16} << 20);
  EXPECT_EQ(llm::max_tool_arguments_bytes(8 << 20), size_t{32} << 20);
}

}  // namespace
}  // namespace vesk::sse
