/*
 * Feeds marked-up text through the recovery pass and checks the resulting calls, ids, notes and
 * counter. Each test starts its own counter at zero. Since ids contain the pass number, the order
 * of the calls within a test matters: an added pass shifts the ids expected after it.
 */
#include "core/repair/scavenge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/llm/tool_calls.h"

namespace vesk::repair {
namespace {

using nlohmann::json;

// The spaces before the path and the newline after it are there on purpose: the tests expect the
// bare path, so they also cover trimming. The outer function_calls tags play no part in the
// search.
std::string dsml_read(std::string_view path) {
  return std::string(
             "<|DSML|function_calls>\n<|DSML|invoke name=\"Read\">\n"
             "<|DSML|parameter name=\"path\" string=\"true\">  ") +
         std::string(path) + "\n<|DSML|parameter>\n</|DSML|invoke>\n</|DSML|function_calls>";
}

TEST(Scavenge, DsmlInvokeBecomesACall) {
  std::atomic<uint32_t> passes{0};
  auto r =
      scavenge_tool_calls(passes, std::nullopt, "I will read it.\n" + dsml_read("src/a.cc"), {});
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_TRUE(r.appended);
  EXPECT_EQ(r.calls[0].name, "Read");
  // First pass, and position 0 because the given list was empty.
  EXPECT_EQ(r.calls[0].id, "scavenged_1_0");
  EXPECT_EQ(r.calls[0].input_object(), json({{"path", "src/a.cc"}}));
  EXPECT_EQ(r.event_notes, (std::vector<std::string>{"recovered tool call Read"}));
  EXPECT_EQ(passes.load(), 1u);
}

TEST(Scavenge, DsmlParameterForms) {
  // One parameter per form. `n` is first 5, then replaced by [1]; `bad` is no JSON and stays text;
  // `bare` has no '>' after its name. `lost` has no end marker before the invoke closes, so it is
  // dropped while the earlier ones remain. The second invoke never closes and gives no call.
  const std::string text =
      "<|DSML|invoke name=\"Edit\">"
      "<|DSML|parameter name=\"n\" string=\"false\">5<|DSML|parameter>"
      "<|DSML|parameter name=\"bad\" string=\"false\">{oops<|DSML|parameter>"
      "<|DSML|parameter name=\"plain\">hello<|DSML|parameter>"
      "<|DSML|parameter name=\"bare\"raw text<|DSML|parameter>"
      "<|DSML|parameter name=\"n\" string=\"false\">[1]</|DSML|parameter>"
      "<|DSML|parameter name=\"lost\">no end marker"
      "</|DSML|invoke>"
      "<|DSML|invoke name=\"Never\">unterminated";
  std::atomic<uint32_t> passes{0};
  auto r = scavenge_tool_calls(passes, text, std::nullopt, {});
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(r.calls[0].input_object(),
            json::parse(R"({"n":[1],"bad":"{oops","plain":"hello","bare":"raw text"})"));
}

// A value ends at the first end marker after it, of either kind: a value closed one way
// followed by one closed the other way keeps to its own.
TEST(Scavenge, AValueEndsAtTheNearerEndMarker) {
  const auto param = [](std::string_view name, std::string_view value, std::string_view end) {
    return "<|DSML|parameter name=\"" + std::string(name) + "\">" + std::string(value) +
           std::string(end);
  };
  const std::string close = "</|DSML|parameter>", plain = "<|DSML|parameter>";
  // Both orders are needed: if only one marker kind were looked for, the value closed by the other
  // would swallow the next parameter's tag in one of the two rounds.
  for (const bool close_first : {true, false}) {
    SCOPED_TRACE(close_first ? "the closing tag first" : "the plain marker first");
    const std::string text = "<|DSML|invoke name=\"Grep\">" +
                             param("pattern", "x", close_first ? close : plain) +
                             param("path", "src", close_first ? plain : close) +
                             "</|DSML|invoke>";
    std::atomic<uint32_t> passes{0};
    auto r = scavenge_tool_calls(passes, std::nullopt, text, {});
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].input_object(), json({{"pattern", "x"}, {"path", "src"}}));
  }
}

TEST(Scavenge, BracketThenTagForms) {
  std::atomic<uint32_t> passes{0};
  // DSML present: the bracket block beside it is ignored.
  auto dsml = scavenge_tool_calls(
      passes, std::nullopt,
      dsml_read("a") + "[TOOL_CALL]{\"name\":\"Glob\",\"arguments\":{}}[/TOOL_CALL]", {});
  ASSERT_EQ(dsml.calls.size(), 1u);
  EXPECT_EQ(dsml.calls[0].name, "Read");

  // Broken bracket blocks fall back to the tag blocks; all three normal forms.
  const std::string text =
      "[TOOL_CALL]{\"name\": oops}[/TOOL_CALL]\n"
      "<tool_call>{\"name\":\"Glob\",\"arguments\":{\"pattern\":\"*.h\"}}</tool_call>\n"
      "<tool_call> {\"type\":\"function\",\"function\":{\"name\":\"Grep\","
      "\"arguments\":\"{\\\"pattern\\\":\\\"x\\\"}\"}} </tool_call>\n"
      "<tool_call>{\"tool_name\":\"TodoRead\"}</tool_call>\n"
      "<tool_call>{\"nothing\":1}</tool_call>";
  auto tags = scavenge_tool_calls(passes, std::nullopt, text, {});
  // Four tag blocks but three calls: the last has none of the known name keys and is passed over
  // without a note.
  ASSERT_EQ(tags.calls.size(), 3u);
  EXPECT_EQ(tags.calls[0].name, "Glob");
  // The counter is shared with the DSML check above, so this is pass 2.
  EXPECT_EQ(tags.calls[0].id, "scavenged_2_0");
  EXPECT_EQ(tags.calls[1].name, "Grep");
  // The arguments were written as JSON inside a string and arrive as an object.
  EXPECT_EQ(tags.calls[1].input_object(), json({{"pattern", "x"}}));
  EXPECT_EQ(tags.calls[2].name, "TodoRead");
  EXPECT_EQ(tags.calls[2].id, "scavenged_2_2");
}

TEST(Scavenge, DuplicatesLimitsAndInvalidCalls) {
  std::atomic<uint32_t> passes{0};
  const std::string same =
      "<tool_call>{\"name\":\"Read\",\"arguments\":{\"path\":\"a\"}}</tool_call>";
  // The same block in both texts counts once, as repeats are tracked across the two.
  auto once = scavenge_tool_calls(passes, same, same, {});
  EXPECT_EQ(once.calls.size(), 1u);

  // Repeats a structured call of the response: dropped without an event.
  auto structured = llm::build_tool_call("Read", "call_1", R"({"path":"a"})");
  ASSERT_TRUE(structured);
  std::vector<llm::ToolCall> given{*structured};
  // The given call has the id call_1, and the written one would get another; name and input alone
  // decide that they are equal.
  auto repeat = scavenge_tool_calls(passes, std::nullopt, same, given);
  EXPECT_EQ(repeat.calls.size(), 1u);
  EXPECT_FALSE(repeat.appended);
  EXPECT_TRUE(repeat.event_notes.empty());

  // Six calls with different paths, "0" to "5", so none is dropped as a repeat and only the limit
  // can stop them.
  std::string six;
  for (int i = 0; i < 6; ++i) {
    six += "[TOOL_CALL]{\"name\":\"Read\",\"arguments\":{\"path\":\"" + std::to_string(i) +
           "\"}}[/TOOL_CALL]";
  }
  auto limited = scavenge_tool_calls(passes, std::nullopt, six, {});
  EXPECT_EQ(limited.calls.size(), 4u);
  // Four recovery notes and one limit note: the fifth call triggers the note and ends the search,
  // so the sixth adds no second one.
  ASSERT_EQ(limited.event_notes.size(), 5u);
  EXPECT_EQ(limited.event_notes.back(), "content reached max recovered calls (4)");

  // The arguments are a string, not an object. The block is still accepted as a candidate and
  // rejected only when the call is built, which leaves a note.
  auto invalid =
      scavenge_tool_calls(passes, std::nullopt,
                          "[TOOL_CALL]{\"name\":\"Read\",\"arguments\":\"a.txt\"}[/TOOL_CALL]", {});
  EXPECT_TRUE(invalid.calls.empty());
  EXPECT_EQ(invalid.event_notes,
            (std::vector<std::string>{
                "discarded invalid scavenged call Read: tool input must be object"}));
}

TEST(Scavenge, PassCounter) {
  std::atomic<uint32_t> passes{0};
  auto none = scavenge_tool_calls(passes, std::nullopt, std::nullopt, {});
  EXPECT_FALSE(none.appended);
  EXPECT_EQ(passes.load(), 0u);
  // Present but empty, or too long to search: the counter still advances.
  scavenge_tool_calls(passes, "", std::nullopt, {});
  // One byte over the limit before the markup even starts: the well-formed call at the end is not
  // found, as the text is skipped whole.
  auto big =
      scavenge_tool_calls(passes, std::nullopt, std::string(102401, 'x') + dsml_read("a"), {});
  EXPECT_TRUE(big.calls.empty());
  // One pass for the empty text and one for the long text; the call with neither text did not
  // count.
  EXPECT_EQ(passes.load(), 2u);
}

}  // namespace
}  // namespace vesk::repair
