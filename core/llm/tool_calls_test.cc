/*
 * Checks how argument text becomes a tool call: parsed directly, mended when cut off or sloppy, or
 * replaced by the empty object with a note. The build tests use the constructor alone, where
 * unusable text is an error. The flush tests go through accumulators and a sink, where such text
 * still yields a call, and also cover order, emptying and a failing sink. The last test runs the
 * repair by itself on a long input.
 */
#include "core/llm/tool_calls.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vesk::llm {
namespace {

using nlohmann::json;

TEST(BuildToolCall, FlattensArgsInKeyOrder) {
  auto call = build_tool_call(
      "Read", "c1", R"( {"path":"a b.txt","limit":5,"all":true,"opt":null,"list":[1, 2]} )");
  ASSERT_TRUE(call) << call.error().message();
  EXPECT_EQ(call->name, "Read");
  EXPECT_EQ(call->id, "c1");
  EXPECT_FALSE(call->note);
  EXPECT_FALSE(call->repaired);
  const std::vector<std::pair<std::string, std::string>> args(call->args.begin(), call->args.end());
  // Strings lose their quotes, while the list is written out again as compact JSON, so the space
  // in `[1, 2]` is gone.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"all", "true"}, {"limit", "5"}, {"list", "[1,2]"}, {"opt", "null"}, {"path", "a b.txt"}};
  EXPECT_EQ(args, want);
  EXPECT_EQ(call->input_object()["limit"], 5);
  EXPECT_FALSE(call->duplicate_field);

  // A repeated key is kept for the tool to refuse; the call is built all the same.
  auto repeated =
      build_tool_call("Bash", "c2", R"({"command":"echo first","command":"echo second"})");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->duplicate_field, "command");
  EXPECT_FALSE(repeated->note);
}

TEST(BuildToolCall, BlankIsEmptyObjectAndErrorsAreNamed) {
  // The text ends in a no-break space, so it counts as blank only if trimming goes beyond ASCII
  // white space.
  auto blank = build_tool_call("Glob", "", " \n\u00a0");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->input_object(), json::object());
  EXPECT_TRUE(blank->args.empty());

  // An array is valid JSON, so it passes the parser and fails at the separate object check.
  auto array = build_tool_call("Glob", "", "[1]");
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error().message(), "tool input must be object");
  EXPECT_EQ(array.error().kind(), ErrorKind::InvalidInput);

  // The constructor does not try a repair; that happens only in the flush.
  auto broken = build_tool_call("Glob", "", "{nope");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("parse tool input: "))
      << broken.error().message();
  EXPECT_EQ(broken.error().kind(), ErrorKind::InvalidInput);
}

struct FlushCase {
  const char* what;
  const char* arguments;
  const char* input;  // expected input, as JSON text
  const char* note;   // expected note prefix, or nullptr for none
  bool repaired;
};

TEST(FlushToolCalls, ArgumentsAreRepairedOrReplaced) {
  // In the nested cut the open marks are `{ { [ {` and a quote, so the repair appends the quote
  // and then `}]}}`. After a colon it adds ` null` before the brace. Mended commas alone leave
  // `repaired` false, since nothing was left open. The array and the number parse as JSON, so no
  // repair is tried and they fall back with a note. With a backslash at the cut, the added quote
  // is escaped, the string stays open, and the fallback keeps the first error.
  const FlushCase cases[] = {
      {"empty", "", "{}", nullptr, false},
      {"white space", "  \n\t", "{}", nullptr, false},
      {"complete", R"({"path":"a"})", R"({"path":"a"})", nullptr, false},
      {"cut in a string", R"({"path": "src/ma)", R"({"path":"src/ma"})", nullptr, true},
      {"cut after a colon", R"({"path": )", R"({"path":null})", nullptr, true},
      {"cut after an array element", R"({"paths": ["a", )", R"({"paths":["a"]})", nullptr, true},
      {"nested cut", R"({"a": {"b": [1, {"c": "d)", R"({"a":{"b":[1,{"c":"d"}]}})", nullptr, true},
      {"trailing comma", R"({"path": "a",})", R"({"path":"a"})", nullptr, false},
      {"trailing commas and space", "{\"a\": [1,2 , ,\n] ,}", R"({"a":[1,2]})", nullptr, false},
      {"comma inside a string kept", R"({"path":"x.py","content":"a = [1, 2,]\n"  ,  })",
       R"({"path":"x.py","content":"a = [1, 2,]\n"})", nullptr, false},
      {"cut string keeps its comma", R"({"content":"x = {1,)", R"({"content":"x = {1,"})", nullptr,
       true},
      {"cut string keeps its colon", R"({"content":"key:)", R"({"content":"key:"})", nullptr, true},
      {"escaped quote in a cut string", R"({"s":"say \"hi)", R"({"s":"say \"hi"})", nullptr, true},
      {"array", "[1,2]", "{}", "tool input must be object", false},
      {"number", "42", "{}", "tool input must be object", false},
      {"not json", "path=a.txt", "{}", "parse tool input: ", false},
      {"backslash at the cut", R"({"path":"C:\)", "{}", "parse tool input: ", false},
  };
  for (const auto& c : cases) {
    ToolCallAccumulators accs;
    accs[0] = {"id1", "Write", c.arguments};
    std::vector<ToolCall> calls;
    auto st = flush_tool_calls(accs, [&](StreamEvent e) -> Status {
      calls.push_back(*e.get_if<ToolCall>());
      return {};
    });
    ASSERT_TRUE(st) << c.what;
    // Unusable arguments must not drop the call, so each case yields exactly one.
    ASSERT_EQ(calls.size(), 1u) << c.what;
    const ToolCall& call = calls[0];
    EXPECT_EQ(call.name, "Write") << c.what;
    EXPECT_EQ(call.id, "id1") << c.what;
    EXPECT_EQ(call.input_object(), json::parse(c.input)) << c.what;
    if (c.note) {
      ASSERT_TRUE(call.note) << c.what;
      // Only the prefix is compared, because the parser's own message may follow it.
      EXPECT_TRUE(call.note->starts_with(c.note)) << c.what << ": " << *call.note;
    } else {
      EXPECT_FALSE(call.note) << c.what << ": " << call.note.value_or("");
    }
    EXPECT_EQ(call.repaired, c.repaired) << c.what;
  }
}

TEST(FlushToolCalls, OrderNamelessAccumulatorsAndEmptying) {
  ToolCallAccumulators accs;
  accs[7] = {"b", "Grep", R"({"pattern":"x"})"};
  accs[-1] = {"a", "Glob", "{}"};
  // Without a name the entry is skipped and keeps its arguments, so a later flush can still send
  // them once a name is set.
  accs[3] = {"", "", R"({"orphan":true})"};
  std::vector<std::string> ids;
  ASSERT_TRUE(flush_tool_calls(accs, [&](StreamEvent e) -> Status {
    ids.push_back(e.get_if<ToolCall>()->id);
    return {};
  }));
  // The map's keys are signed and ascending, so index -1 goes out before 7 whatever the order of
  // insertion.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
  // Flushed entries are emptied but stay in the map.
  ASSERT_EQ(accs.size(), 3u);
  EXPECT_EQ(accs[7].name, "");
  EXPECT_EQ(accs[7].arguments, "");
  EXPECT_EQ(accs[3].arguments, R"({"orphan":true})");
}

TEST(FlushToolCalls, SinkErrorStopsTheFlush) {
  ToolCallAccumulators accs;
  accs[0] = {"a", "Glob", "{}"};
  accs[1] = {"b", "Glob", "{}"};
  int seen = 0;
  // The flush returns at the first sink error, before it clears the entry being sent, so the
  // second call is neither built nor emptied.
  auto st = flush_tool_calls(accs, [&](StreamEvent) -> Status {
    ++seen;
    return fail("closed");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "closed");
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(accs[1].name, "Glob");
}

TEST(RepairToolArguments, LongRunsOfCommasStayLinear) {
  // A fixed point reached by rescanning would be quadratic here.
  std::string text = "{\"a\": [1" + std::string(200000, ',') + "]";
  // All the commas go because the next byte that is neither comma nor white space is `]`. The
  // outer brace is missing, so the repair adds it and reports a cut-off.
  auto r = repair_tool_arguments(text);
  EXPECT_EQ(r.text, "{\"a\": [1]}");
  EXPECT_TRUE(r.closed_cut_off);
}

}  // namespace
}  // namespace vesk::llm
