// The byte bounds of one response: tool calls (arguments, names, ids, their number)
// and answer text with reasoning. A response past one fails at once and hands on
// nothing of what crossed it.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/llm/tool_calls.h"
#include "core/sse/openai.h"

namespace vesk::sse {
namespace {

std::string call_delta(int index, std::string_view id, std::string_view arguments,
                       std::string_view name = "Write") {
  return "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":" + std::to_string(index) +
         ",\"id\":\"" + std::string(id) + "\",\"function\":{\"name\":\"" + std::string(name) +
         "\",\"arguments\":\"" + std::string(arguments) + "\"}}]}}]}\n";
}

std::string text_delta(std::string_view field, std::string_view text) {
  return "data: {\"choices\":[{\"delta\":{\"" + std::string(field) + "\":\"" + std::string(text) +
         "\"}}]}\n";
}

const std::string kToolFinish =
    "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n";
const std::string kStop = "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n";

// The items handed on for `lines` read under `bounds`.
std::vector<std::string> read_with(const std::vector<std::string>& lines, ResponseBounds bounds) {
  std::vector<std::string> out;
  SseStreamReader reader(
      [&](llm::StreamItem item) {
        out.push_back(llm::describe(item));
        return true;
      },
      bounds);
  for (const std::string& line : lines) {
    if (!reader.feed(line)) break;
  }
  reader.end_of_body();
  reader.finish();
  return out;
}

std::vector<std::string> read_with_limit(const std::vector<std::string>& lines, size_t limit) {
  return read_with(lines, ResponseBounds{.tool_calls = limit});
}

// What a call named "Write" with a one-letter id holds besides its arguments.
constexpr size_t kCallBytes = llm::kToolCallOverheadBytes + 5 + 1;

TEST(ToolCallBound, ACallPastTheBoundFailsTheResponseAndKeepsNothing) {
  // Two calls; the second's arguments grow in pieces past the bound.
  const std::vector<std::string> over = {call_delta(0, "a", "{}"),
                                         call_delta(1, "b", "{\\\"x"),
                                         call_delta(1, "b", "\\\":\\\"12345"),
                                         call_delta(1, "b", "\\\"}"),
                                         kToolFinish,
                                         "data: [DONE]\n"};
  const size_t limit = 2 * kCallBytes + 2 + 3 + 7;  // one byte short of the second piece
  EXPECT_EQ(read_with_limit(over, limit),
            (std::vector<std::string>{
                fmt::format("failure \"tool call arguments exceed the {} byte limit\"", limit)}));

  // Exactly at the bound the calls pass.
  const std::vector<std::string> at = {call_delta(0, "a", "{\\\"x\\\":\\\"1234\\\"}"), kToolFinish,
                                       "data: [DONE]\n"};
  const auto items = read_with_limit(at, kCallBytes + 12);
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items[0], "tool_call Write id=a input={\"x\":\"1234\"}");
}

// The bound holds for the calls of a response together, a flush between them included:
// many calls each within it cannot carry more.
TEST(ToolCallBound, TheCallsOfAResponseShareTheBound) {
  const std::string seven = "{\\\"x\\\":1}";  // {"x":1}: 7 bytes
  const std::vector<std::string> over = {call_delta(0, "a", seven), kToolFinish,
                                         call_delta(1, "b", seven), kToolFinish, "data: [DONE]\n"};
  const size_t both = 2 * (kCallBytes + 7);
  const auto items = read_with_limit(over, both - 1);
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items.back(),
            fmt::format("failure \"tool call arguments exceed the {} byte limit\"", both - 1));
  const auto at = read_with_limit(over, both);
  ASSERT_GE(at.size(), 2u);
  EXPECT_EQ(at[0], "tool_call Write id=a input={\"x\":1}");
  EXPECT_EQ(at[1], "tool_call Write id=b input={\"x\":1}");
}

// Names, ids and the calls themselves count too: a long name, a long id, or a stream of
// empty calls is refused like long arguments. A name or id sent again with every delta
// is counted once.
TEST(ToolCallBound, NamesIdsAndTheNumberOfCallsCount) {
  const std::string long_text(200, 'n');
  const size_t limit = 150;
  const std::string refused = fmt::format("failure \"tool calls exceed the {} byte limit\"", limit);
  EXPECT_EQ(read_with_limit({call_delta(0, "a", "{}", long_text), kToolFinish}, limit),
            (std::vector<std::string>{refused}));
  EXPECT_EQ(read_with_limit({call_delta(0, long_text, "{}"), kToolFinish}, limit),
            (std::vector<std::string>{refused}));
  std::vector<std::string> empty_calls;
  for (int i = 0; i < 3; ++i) empty_calls.push_back(call_delta(i, "", "", ""));
  EXPECT_EQ(read_with_limit(empty_calls, 2 * llm::kToolCallOverheadBytes),
            (std::vector<std::string>{fmt::format("failure \"tool calls exceed the {} byte limit\"",
                                                  2 * llm::kToolCallOverheadBytes)}));

  std::vector<std::string> repeated;
  for (int i = 0; i < 20; ++i) repeated.push_back(call_delta(0, "a", "", "Write"));
  repeated.push_back(kToolFinish);
  const auto items = read_with_limit(repeated, kCallBytes);
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items[0], "tool_call Write id=a input={}");
}

TEST(ToolCallBound, FourTimesTheOutputLimitAtLeastSixteenMebibytes) {
  EXPECT_EQ(llm::max_tool_arguments_bytes(1000), size_t{16} << 20);
  EXPECT_EQ(llm::max_tool_arguments_bytes(0), size_t{16} << 20);
  EXPECT_EQ(llm::max_tool_arguments_bytes(8 << 20), size_t{32} << 20);
  // The largest limit the settings allow, and one whose four-fold overflows.
  EXPECT_EQ(llm::max_tool_arguments_bytes(INT32_MAX), size_t{INT32_MAX} * 4);
  EXPECT_EQ(llm::max_tool_arguments_bytes(INT64_MAX), SIZE_MAX);
  EXPECT_EQ(llm::max_response_text_bytes(INT64_MAX / 2 + 1), SIZE_MAX);
}

// Answer text and reasoning share one bound: the piece that crosses it is not handed
// on, and the response fails at once, whatever comes after.
TEST(ResponseTextBound, TextAndReasoningTogetherFailAtTheBound) {
  const std::string think = "think about it first";  // 20 bytes, then 22 and 22
  const std::string hello = "hello there, my friend";
  const std::string world = "the world is wide open";
  ASSERT_EQ(hello.size(), 22u);
  const std::vector<std::string> lines = {text_delta("reasoning_content", think),
                                          text_delta("content", hello),
                                          text_delta("content", world), kStop, "data: [DONE]\n"};
  EXPECT_EQ(read_with(lines, ResponseBounds{.text = 20 + 22 + 21}),
            (std::vector<std::string>{"reasoning \"" + think + "\"", "text \"" + hello + "\"",
                                      "failure \"response text exceeds the 63 byte limit\""}));
  const auto at = read_with(lines, ResponseBounds{.text = 20 + 22 + 22});
  ASSERT_EQ(at.size(), 5u);
  EXPECT_EQ(at[2], "text \"" + world + "\"");
  EXPECT_EQ(at[4], "finish \"stop\"");

  EXPECT_EQ(llm::max_response_text_bytes(1000), size_t{4} << 20);
  EXPECT_EQ(llm::max_response_text_bytes(0), size_t{4} << 20);
  EXPECT_EQ(llm::max_response_text_bytes(2 << 20), size_t{8} << 20);
  EXPECT_EQ(response_bounds(2 << 20).tool_calls, size_t{16} << 20);
  EXPECT_EQ(response_bounds(2 << 20).text, size_t{8} << 20);
}

// Pieces of a byte count a byte each, answer text and reasoning alike: ten one-byte
// pieces fit a bound of ten bytes, an eleventh passes it.
TEST(ResponseTextBound, TinyPiecesCountTheirPlainBytes) {
  constexpr size_t kLimit = 10;
  for (const char* field : {"content", "reasoning_content"}) {
    std::vector<std::string> lines;
    for (size_t i = 0; i <= kLimit; ++i) lines.push_back(text_delta(field, "x"));
    lines.push_back(kStop);
    lines.push_back("data: [DONE]\n");
    const auto items = read_with(lines, ResponseBounds{.text = kLimit});
    ASSERT_EQ(items.size(), kLimit + 1) << field;
    EXPECT_EQ(items.back(),
              fmt::format("failure \"response text exceeds the {} byte limit\"", kLimit))
        << field;
    lines.erase(lines.begin());  // one piece fewer fits
    EXPECT_EQ(read_with(lines, ResponseBounds{.text = kLimit}).back(), "finish \"stop\"") << field;
  }
}

// A long error message inside the stream or a long finish reason is kept in part.
TEST(ResponseTextBound, ErrorMessagesAndFinishReasonsAreCut) {
  const std::string message(200'000, 'e');
  const auto items = read_with({"data: {\"error\":{\"message\":\"" + message + "\"}}\n",
                                "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"" +
                                    std::string(100'000, 'f') + "\"}]}\n",
                                "data: [DONE]\n"},
                               ResponseBounds{});
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], "error \"" + std::string(65'536, 'e') + "... (200000 bytes in all)\"");
  EXPECT_EQ(items[2], "finish \"" + std::string(kMaxFinishReasonBytes, 'f') + "\"");
}

}  // namespace
}  // namespace vesk::sse
