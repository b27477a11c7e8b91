/*
 * Pins the wire projection byte for byte: stored messages and tool descriptions are written as
 * JSON text, projected, and compared with literal strings. Before a literal is compared, the
 * helpers `projected` and `ChatBody::body` also run the same input through the shared-message
 * overloads and require identical bytes. For request bodies they add a third route, a
 * `WireMessages` plan made once and passed in. The message tests cover joining, filtering and
 * moving within the array, and the body tests cover which top-level members are sent, replaced or
 * refused. Key order matters throughout, since the comparisons are on text and not on parsed
 * values.
 */
#include "core/llm/projection.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/json_parser.h"
#include "core/session/messages.h"
#include "core/session/pairing.h"
#include "core/session/stored_message.h"

namespace vesk::llm {
namespace {

// A list of stored messages from one JSON array text.
std::vector<Json> messages_of(std::string_view array_text) {
  // A typo in a case's JSON throws here and fails the test, so it can't pass as an empty list.
  // Parsing also sorts the object keys, so stored text may list them in any order with any
  // spacing.
  const Json parsed = Json::parse(array_text);
  // Copies the elements out of the parsed array, so the list doesn't depend on `parsed`, which
  // ends with this function.
  return std::vector<Json>(parsed.begin(), parsed.end());
}

// The projection as the request body carries it: compact text. Shared messages, written
// from the projection each keeps, give the same bytes.
std::string projected(std::string_view stored) {
  const std::vector<Json> in = messages_of(stored);
  std::string written;
  append_wire_messages(written, in, "");
  std::string shared;
  append_wire_messages(shared, session::make_message_list(in), "");
  // Non-fatal, so the case goes on to its literal comparison as well. Since the plain bytes are
  // returned, a difference in the shared route shows up here and not in the caller's check.
  EXPECT_EQ(shared, written);
  return written;
}

// One row of a table test. The pointers refer to string literals, so rows can be copied and kept
// without ownership concerns.
struct ProjectionCase {
  const char* name;
  // JSON array text that is parsed before use, so line breaks and key order inside it don't
  // matter.
  const char* stored;
  // The exact expected bytes: compact, with keys in ascending order. Adjacent literals join
  // without a separator, so splitting them across lines adds nothing to the text.
  const char* wire;
};

// In the first case "Hel" and "lo" become "Hello" although a thinking part stands between them,
// while the image part and the bare string "loose" are left out. In the second, the call and the
// result both lack an id and both read as "", so they match and the call survives; the array
// content of that result becomes "". In the third, calls a and b are followed by both results, and
// the attachment that shared their message becomes a user message of its own after them.
TEST(ProjectMessages, Cases) {
  // In the fourth case only b has a result, so a is dropped and B moves over the assistant message
  // of c, which loses its "tool_calls" key. In the fifth, values that aren't objects, 7 and null,
  // pass through in place. In the last, which already has the wire form, k stays while z and the
  // entry without an id go. "y" loses its key because filtering emptied the list, whereas "w"
  // keeps the empty list it came with.
  const ProjectionCase cases[] = {
      {"assistant parts joined in order, calls with compact arguments",
       R"([{"role":"assistant","_vesk":{"x":1},"content":[{"type":"text","text":"Hel"},
           {"type":"thinking","thinking":"plan"},{"type":"text","text":"lo"},
           {"type":"tool_use","id":"c1","name":"Read","input":{"path":"a", "n": 2}},
           {"type":"image","data":"x"},"loose"]},
          {"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"ok"}]}])",
       R"([{"content":"Hello","reasoning_content":"plan","role":"assistant","tool_calls":[)"
       R"({"function":{"arguments":"{\"n\":2,\"path\":\"a\"}","name":"Read"},"id":"c1",)"
       R"("type":"function"}]},{"content":"ok","role":"tool","tool_call_id":"c1"}])"},
      {"assistant with only tool uses; missing id, name and input",
       R"([{"role":"assistant","content":[{"type":"tool_use"}]},
          {"role":"user","content":[{"type":"tool_result","content":["part"]}]}])",
       R"([{"content":"","reasoning_content":"","role":"assistant","tool_calls":[)"
       R"({"function":{"arguments":"{}","name":""},"id":"","type":"function"}]},)"
       R"({"content":"","role":"tool","tool_call_id":""}])"},
      {"two results and an attachment: tool messages, then the rest as one user message",
       R"([{"role":"assistant","content":[{"type":"tool_use","id":"a","name":"R","input":{}},
                                          {"type":"tool_use","id":"b","name":"R","input":{}}]},
          {"role":"user","content":[
            {"type":"tool_result","tool_use_id":"a","content":"A","_vesk":{"m":1}},
            {"type":"tool_result","tool_use_id":"b","content":"B"},
            {"type":"tool_attachment","url":"image://x","width":3,"height":2}]}])",
       R"([{"content":"","reasoning_content":"","role":"assistant","tool_calls":[)"
       R"({"function":{"arguments":"{}","name":"R"},"id":"a","type":"function"},)"
       R"({"function":{"arguments":"{}","name":"R"},"id":"b","type":"function"}]},)"
       R"({"content":"A","role":"tool","tool_call_id":"a"},)"
       R"({"content":"B","role":"tool","tool_call_id":"b"},)"
       R"({"content":[{"height":2,"type":"tool_attachment","url":"image://x","width":3}],)"
       R"("role":"user"}])"},
      {"unanswered calls dropped, the key goes when none remains; the answer moves up",
       R"([{"role":"assistant","content":[{"type":"tool_use","id":"a","name":"R"},
                                          {"type":"tool_use","id":"b","name":"R"}]},
          {"role":"assistant","content":[{"type":"tool_use","id":"c","name":"R"}]},
          {"role":"user","content":[{"type":"tool_result","tool_use_id":"b","content":"B"}]}])",
       R"([{"content":"","reasoning_content":"","role":"assistant","tool_calls":[)"
       R"({"function":{"arguments":"{}","name":"R"},"id":"b","type":"function"}]},)"
       R"({"content":"B","role":"tool","tool_call_id":"b"},)"
       R"({"content":"","reasoning_content":"","role":"assistant"}])"},
      {"other messages copied without internal keys; an empty user array copied",
       R"([{"role":"system","content":"s","_vesk":1,"internal":true,"extra":[1]},
          {"role":"user","content":"hi","internal":true},
          {"role":"user","content":[],"_vesk":{}},
          {"content":"no role"}, 7, null])",
       R"([{"content":"s","extra":[1],"role":"system"},{"content":"hi","role":"user"},)"
       R"({"content":[],"role":"user"},{"content":"no role"},7,null])"},
      {"wire-form assistant: unanswered entries filtered, an empty list stays",
       R"([{"role":"assistant","content":"x","tool_calls":[{"id":"k"},{"id":"z"},{"x":1}]},
          {"role":"assistant","content":"y","tool_calls":[{"id":"q"}]},
          {"role":"assistant","content":"w","tool_calls":[]},
          {"role":"tool","tool_call_id":"k","content":"K"}])",
       R"([{"content":"x","role":"assistant","tool_calls":[{"id":"k"}]},)"
       R"({"content":"K","role":"tool","tool_call_id":"k"},)"
       R"({"content":"y","role":"assistant"},)"
       R"({"content":"w","role":"assistant","tool_calls":[]}])"},
  };
  for (const ProjectionCase& c : cases) {
    // Names the case in failures from both the check below and the one inside `projected`. The
    // trace ends with the loop iteration, so it can't label the next case.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(projected(c.stored), c.wire);
  }
}

// Chat-completions servers refuse a tool message that does not follow its call's
// assistant message (or that message's other tool messages).
TEST(ProjectMessages, LateResultsMoveUpToTheirCall) {
  // The first case lifts S behind A and over "next", while the text "after" from the same stored
  // message stays where it was. The second shows that the id decides and not the position: A
  // stands right behind C but goes back to call a. In the third, L comes first and takes the
  // nearer c5 call; S then finds that one answered and goes to the older call, ahead of "more". In
  // the fourth, X comes before its call, so it stays put and the later call is dropped. In the
  // fifth, B stays before A although the calls are a, then b.
  const ProjectionCase cases[] = {
      {"synthetic result appended after later messages",
       R"([{"role":"assistant","content":[{"type":"tool_use","id":"a","name":"R","input":{}},
                                          {"type":"tool_use","id":"b","name":"R","input":{}}]},
          {"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"A"}]},
          {"role":"user","content":"next","internal":true},
          {"role":"user","content":[{"type":"tool_result","tool_use_id":"b","content":"S"},
                                    {"type":"text","text":"after"}]}])",
       R"([{"content":"","reasoning_content":"","role":"assistant","tool_calls":[)"
       R"({"function":{"arguments":"{}","name":"R"},"id":"a","type":"function"},)"
       R"({"function":{"arguments":"{}","name":"R"},"id":"b","type":"function"}]},)"
       R"({"content":"A","role":"tool","tool_call_id":"a"},)"
       R"({"content":"S","role":"tool","tool_call_id":"b"},)"
       R"({"content":"next","role":"user"},)"
       R"({"content":[{"text":"after","type":"text"}],"role":"user"}])"},
      {"result standing in a later call's group goes back to its own call",
       R"([{"role":"assistant","content":[{"type":"tool_use","id":"a","name":"R","input":{}}]},
          {"role":"user","content":"interrupting"},
          {"role":"assistant","content":[{"type":"tool_use","id":"c","name":"R","input":{}}]},
          {"role":"user","content":[{"type":"tool_result","tool_use_id":"c","content":"C"},
                                    {"type":"tool_result","tool_use_id":"a","content":"A"}]}])",
       R"([{"content":"","reasoning_content":"","role":"assistant","tool_calls":[)"
       R"({"function":{"arguments":"{}","name":"R"},"id":"a","type":"function"}]},)"
       R"({"content":"A","role":"tool","tool_call_id":"a"},)"
       R"({"content":"interrupting","role":"user"},)"
       R"({"content":"","reasoning_content":"","role":"assistant","tool_calls":[)"
       R"({"function":{"arguments":"{}","name":"R"},"id":"c","type":"function"}]},)"
       R"({"content":"C","role":"tool","tool_call_id":"c"}])"},
      // Ids repeat (servers that number each answer's calls from "call_0"): a result
      // answers the nearest earlier call of its id not answered yet.
      {"a call cut off whose id a later, answered call reuses, answered at start-up",
       R"([{"role":"assistant","content":[{"type":"tool_use","id":"c5","name":"R","input":{}}]},
          {"role":"user","content":"more"},
          {"role":"assistant","content":[{"type":"tool_use","id":"c5","name":"R","input":{}}]},
          {"role":"user","content":[{"type":"tool_result","tool_use_id":"c5","content":"L"}]},
          {"role":"user","content":[{"type":"tool_result","tool_use_id":"c5","content":"S"}]}])",
       R"([{"content":"","reasoning_content":"","role":"assistant","tool_calls":[)"
       R"({"function":{"arguments":"{}","name":"R"},"id":"c5","type":"function"}]},)"
       R"({"content":"S","role":"tool","tool_call_id":"c5"},)"
       R"({"content":"more","role":"user"},)"
       R"({"content":"","reasoning_content":"","role":"assistant","tool_calls":[)"
       R"({"function":{"arguments":"{}","name":"R"},"id":"c5","type":"function"}]},)"
       R"({"content":"L","role":"tool","tool_call_id":"c5"}])"},
      {"a result before any call of its id answers none",
       R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"c7","content":"X"}]},
          {"role":"assistant","content":[{"type":"tool_use","id":"c7","name":"R","input":{}}]},
          {"role":"user","content":"next"}])",
       R"([{"content":"X","role":"tool","tool_call_id":"c7"},)"
       R"({"content":"","reasoning_content":"","role":"assistant"},)"
       R"({"content":"next","role":"user"}])"},
      {"a result without an earlier call, and results already in place, stay",
       R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"x","content":"X"}]},
          {"role":"assistant","content":[{"type":"tool_use","id":"a","name":"R","input":{}},
                                          {"type":"tool_use","id":"b","name":"R","input":{}}]},
          {"role":"tool","tool_call_id":"b","content":"B"},
          {"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"A"}]}])",
       R"([{"content":"X","role":"tool","tool_call_id":"x"},)"
       R"({"content":"","reasoning_content":"","role":"assistant","tool_calls":[)"
       R"({"function":{"arguments":"{}","name":"R"},"id":"a","type":"function"},)"
       R"({"function":{"arguments":"{}","name":"R"},"id":"b","type":"function"}]},)"
       R"({"content":"B","role":"tool","tool_call_id":"b"},)"
       R"({"content":"A","role":"tool","tool_call_id":"a"}])"},
  };
  for (const ProjectionCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(projected(c.stored), c.wire);
  }
}

// The conversation as the session writes it: an interrupted batch answered at
// start-up by synthetic results, after the user has already written again.
TEST(ProjectMessages, StoredConversationWithSyntheticResults) {
  // Two calls from one assistant turn: c1 gets a real result with an image, while c2 is answered
  // by the synthetic message added at the end.
  std::vector<Json> uses;
  uses.push_back(session::tool_use_block("c1", Json{{"path", "a.png"}}, "Read"));
  uses.push_back(session::tool_use_block("c2", Json::object(), "Bash"));
  session::ToolResult read;
  read.tool_use_id = "c1";
  read.content = "Image: 3x2";
  read.metadata = std::make_shared<const Json>(Json{{"kind", "image"}});
  // The image makes the results message carry two blocks besides the tool result. They have to
  // leave as a user message behind the tool messages, which gives the late c2 result something to
  // be moved over.
  read.image = session::ImageAttachment{"sha256:00", "shot", 10, 3, 2, session::ImageFormat::Png};
  // A named string because `std::span(&c2, 1)` needs an address that stays valid during the call;
  // `read` is passed the same way.
  const std::string c2 = "c2";
  std::vector<Json> stored = {
      session::user_prompt_message("look"),
      session::assistant_message("think", "", std::move(uses)),
      session::build_tool_results_message(std::span(&read, 1)),
      session::injected_notice_message("resumed"),
  };
  // Appended after the notice, so this result starts out behind both the image's user message and
  // "resumed". It holds nothing but the result, so no user message is left behind once that has
  // moved.
  Json synthetic = Json::object();
  synthetic["content"] = session::synthetic_tool_results(std::span(&c2, 1));
  synthetic["role"] = "user";
  stored.push_back(std::move(synthetic));

  std::string written;
  append_wire_messages(written, stored, "");
  const auto values = json::parse(written);
  // Fatal, unlike the checks further down, because the loop dereferences `values`.
  ASSERT_TRUE(values) << written;
  // Reduces each wire message to its role, plus ":" and the call id for tool messages, so that
  // order and pairing can be compared in one step.
  std::vector<std::string> shape;
  for (const Json& m : *values) {
    shape.push_back(m["role"].get<std::string>() +
                    (m.contains("tool_call_id") ? ":" + m["tool_call_id"].get<std::string>() : ""));
  }
  // Five stored messages give six on the wire: the results message splits into "tool:c1" and a
  // user message, and the other four give one each. The synthetic result was projected last but
  // ends at index 3, directly behind "tool:c1", which pushes the image message to 4 and the notice
  // to 5.
  EXPECT_EQ(shape,
            (std::vector<std::string>{"user", "assistant", "tool:c1", "tool:c2", "user", "user"}));
  // Both calls remain because each has an answer in the list; without the synthetic message c2
  // would be filtered out and the size would be 1.
  EXPECT_EQ((*values)[1]["tool_calls"].size(), 2u);
  EXPECT_EQ((*values)[3]["content"], session::kSyntheticToolResultText);
  EXPECT_EQ((*values)[4]["content"].size(), 2u);  // the image's label text and the attachment
  EXPECT_EQ((*values)[5]["content"], "resumed");
}

// A shared message keeps its projection across requests, but whether its calls are
// answered, and where a late result goes, is decided by each request's own list.
TEST(ProjectMessages, SharedMessagesFollowEachRequestsList) {
  const std::vector<Json> values = messages_of(
      R"([{"role":"assistant","content":[{"type":"tool_use","id":"a","name":"R","input":{}}]},
          {"role":"user","content":"between"},
          {"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"A"}]}])");
  // The message pointers made here go into three requests below, so whatever a message keeps from
  // one request is present in the next.
  const session::MessageList shared = session::make_message_list(values);
  // Takes a `MessageList`, so a braced list of existing pointers forms a shorter request without
  // making new messages.
  const auto wire = [](const session::MessageList& list) {
    std::string out;
    append_wire_messages(out, list, "");
    return out;
  };
  const std::string answered = wire(shared);
  EXPECT_EQ(answered,
            R"([{"content":"","reasoning_content":"","role":"assistant","tool_calls":[)"
            R"({"function":{"arguments":"{}","name":"R"},"id":"a","type":"function"}]},)"
            R"({"content":"A","role":"tool","tool_call_id":"a"},)"
            R"({"content":"between","role":"user"}])");
  // The same assistant message without its result: the call is not sent.
  EXPECT_EQ(wire({shared[0], shared[1]}),
            R"([{"content":"","reasoning_content":"","role":"assistant"},)"
            R"({"content":"between","role":"user"}])");
  // The request in between dropped call a. If that decision were stored in the shared assistant
  // message, the full list would now lack the call, so the first output has to come back
  // unchanged.
  EXPECT_EQ(wire(shared), answered);
}

// The result has as many entries as the input, even for the bare string "odd", which becomes a
// function with empty members. "input_schema" wins over "parameters", so the value 1 is not sent
// for "Read". A name that is present is copied whatever its type, as with 5, while a missing name
// or description becomes "" and missing parameters become {}. The ready-made function tool keeps
// its extra "zeta" member.
TEST(ProjectToolDefinitions, FunctionToolsKeptOthersWrapped) {
  // `messages_of` merely splits a JSON array into values, so it serves for tool descriptions too.
  const std::vector<Json> tools = messages_of(
      R"([{"type":"function","function":{"name":"F"},"zeta":1},
          {"name":"Read","description":"Reads","input_schema":{"type":"object"},"parameters":1},
          {"name":"P","parameters":{"p":true}},
          {"name":5},
          "odd"])");
  const char* want =
      R"([{"function":{"name":"F"},"type":"function","zeta":1},)"
      R"({"function":{"description":"Reads","name":"Read","parameters":{"type":"object"}},)"
      R"("type":"function"},)"
      R"({"function":{"description":"","name":"P","parameters":{"p":true}},"type":"function"},)"
      R"({"function":{"description":"","name":5,"parameters":{}},"type":"function"},)"
      R"({"function":{"description":"","name":"","parameters":{}},"type":"function"}])";
  // Covers the overload for plain values; the one for `ToolDefinitions` is exercised through
  // `ChatBody::body`.
  std::string written;
  append_wire_tools(written, tools);
  EXPECT_EQ(written, want);
}

// GoogleTest creates a new fixture object for each test, so `options` and `extra` start from their
// defaults and what one test sets can't reach another. A test has to set them before it calls
// `body`, which reads them at that moment.
class ChatBody : public ::testing::Test {
 protected:
  // Builds the same request by three routes and returns the bytes of the plain one, with the model
  // "m" and a limit of 512 fixed. `tool_choice` is borrowed for the duration of the call, and null
  // means none.
  std::string body(std::string_view stored, std::string_view tool_defs,
                   std::string_view system_prompt, const Json* tool_choice = nullptr) {
    const std::vector<Json> in = messages_of(stored);
    const std::vector<Json> tools = messages_of(tool_defs);
    auto out =
        build_chat_request_body("m", in, tools, system_prompt, 512, options, tool_choice, extra);
    EXPECT_TRUE(out);
    // Made once and used for both the shared body and the plan. A plan matches shared values by
    // identity, so a second list built from `in` would not be accepted by `plans` below.
    const session::MessageList list = session::make_message_list(in);
    auto shared = build_chat_request_body("m", list, ToolDefinitions(tools), system_prompt, 512,
                                          options, tool_choice, extra);
    // The two fallback texts differ on purpose: if both builds failed, equal fallbacks would
    // compare as equal and hide it.
    EXPECT_EQ(shared.value_or("shared failed"), out.value_or("failed"));
    // Planned once, measured without writing, then written into the body: the same bytes.
    const WireMessages planned(list, std::string(system_prompt));
    EXPECT_TRUE(planned.plans(list, system_prompt));
    EXPECT_EQ(planned.size(), wire_messages_size(list, system_prompt));
    // Takes the same arguments as the shared call above plus the plan, so a difference in the
    // bytes can come only from writing the array out of the plan.
    auto from_plan = build_chat_request_body("m", list, ToolDefinitions(tools), system_prompt, 512,
                                             options, tool_choice, extra, &planned);
    EXPECT_EQ(from_plan.value_or("planned failed"), out.value_or("failed"));
    // A failed build returns an empty string, which no expected body equals, so the caller's
    // comparison fails as well.
    return out ? *out : std::string();
  }

  ProviderRequestOptions options;
  ExtraBody extra;
};

// With default options the body has just four members: the limit as "max_tokens", then "messages",
// "model" and "stream". The empty tool list adds no "tools" key, and an empty message list still
// sends "messages" as [].
TEST_F(ChatBody, TextOnly) {
  EXPECT_EQ(body(R"([{"role":"user","content":"hi \"there\""}])", "[]", "be brief"),
            R"({"max_tokens":512,"messages":[{"content":"be brief","role":"system"},)"
            R"({"content":"hi \"there\"","role":"user"}],"model":"m","stream":true})");
  // An empty system prompt adds no system message.
  EXPECT_EQ(body("[]", "[]", ""), R"({"max_tokens":512,"messages":[],"model":"m","stream":true})");
}

// Turns on the optional members together to fix their order. "stream" comes before
// "stream_options" because a prefix sorts first, and "tool_choice" comes before "tools" because
// "_" is a lower byte than "s".
TEST_F(ChatBody, FullConversationWithOptions) {
  options.include_usage = true;
  options.reasoning_effort = "high";
  // Renames the member that carries 512; "max_tokens" must then be absent, so the limit is sent
  // once.
  options.token_param = config::TokenParam::MaxCompletionTokens;
  // What counts is that the optional is set, not its value: false is written out, whereas an unset
  // one leaves the member away, as in `TextOnly`.
  options.parallel_tool_calls = false;
  // Held in a variable because `body` takes a pointer to it.
  const Json choice = "auto";
  // Call c2 has no result here, so the expected body lists c1 alone. The label text and the
  // attachment share the result's message and come out together in one user message after the tool
  // message.
  const std::string stored = R"([
    {"role":"user","content":"look at a.png"},
    {"role":"user","content":"note","internal":true},
    {"role":"assistant","content":[{"type":"thinking","thinking":"need to read"},
      {"type":"text","text":"Reading."},
      {"type":"tool_use","id":"c1","name":"Read","input":{"path":"a.png"}},
      {"type":"tool_use","id":"c2","name":"Bash","input":{"command":"ls"}}]},
    {"role":"user","content":[
      {"type":"tool_result","tool_use_id":"c1","content":"Image: 3x2","_vesk":{"k":1}},
      {"type":"text","text":"Image for c1: shot"},
      {"type":"tool_attachment","tool_use_id":"c1","url":"image://sha256:00","format":"png",
       "width":3,"height":2,"bytes":10}]}])";
  const std::string want =
      R"({"max_completion_tokens":512,"messages":[)"
      R"({"content":"sys","role":"system"},)"
      R"({"content":"look at a.png","role":"user"},)"
      R"({"content":"note","role":"user"},)"
      R"({"content":"Reading.","reasoning_content":"need to read","role":"assistant",)"
      R"("tool_calls":[{"function":{"arguments":"{\"path\":\"a.png\"}","name":"Read"},)"
      R"("id":"c1","type":"function"}]},)"
      R"({"content":"Image: 3x2","role":"tool","tool_call_id":"c1"},)"
      R"({"content":[{"text":"Image for c1: shot","type":"text"},)"
      R"({"bytes":10,"format":"png","height":2,"tool_use_id":"c1","type":"tool_attachment",)"
      R"("url":"image://sha256:00","width":3}],"role":"user"}],)"
      R"("model":"m","parallel_tool_calls":false,"reasoning_effort":"high","stream":true,)"
      R"("stream_options":{"include_usage":true},"tool_choice":"auto","tools":[)"
      R"({"function":{"description":"Reads","name":"Read","parameters":{"type":"object"}},)"
      R"("type":"function"}]})";
  EXPECT_EQ(
      body(stored, R"([{"name":"Read","description":"Reads","input_schema":{"type":"object"}}])",
           "sys", &choice),
      want);
}

// Of the twelve extra members, seven are refused: those from "model" through
// "max_completion_tokens". Two replace what the options set, so "high" becomes "low" and the usage
// flag turns false. The remaining three are added and sorted in with the rest: "aaa" goes first,
// "temperature" falls between "stream_options" and "tool_choice", and "zzz" goes last.
// "max_completion_tokens" is refused even though the limit is sent as "max_tokens", so no second
// limit appears.
TEST_F(ChatBody, ExtraBodyOverridesAndRefusals) {
  options.include_usage = true;
  options.reasoning_effort = "high";
  // Takes JSON text, so a string value needs its own quotes inside the raw literal. A JSON null is
  // given as a null pointer instead, as for "aaa".
  const auto value = [](std::string_view text) {
    return std::make_shared<const Json>(Json::parse(text));
  };
  extra = {{"model", value(R"("other")")},
           {"tools", value("[]")},
           {"stream", value("false")},
           {"messages", value("[]")},
           {"max_tokens", value("1")},
           {"tool_choice", value(R"("none")")},
           {"max_completion_tokens", value("2")},
           {"reasoning_effort", value(R"("low")")},
           {"stream_options", value(R"({"include_usage":false})")},
           {"temperature", value("0.5")},
           {"aaa", nullptr},
           {"zzz", value(R"({"b":1,"a":[true]})")}};
  // An object here, where the previous test used a string, shows that the choice is written as
  // given. The tool passed along has the type "function" but no "function" member, and is still
  // sent unchanged.
  const Json choice = Json::object({{"type", "function"}});
  EXPECT_EQ(body(R"([{"role":"user","content":"x"}])", R"([{"type":"function","name":"T"}])", "",
                 &choice),
            R"({"aaa":null,"max_tokens":512,"messages":[{"content":"x","role":"user"}],)"
            R"("model":"m","reasoning_effort":"low","stream":true,)"
            R"("stream_options":{"include_usage":false},"temperature":0.5,)"
            R"("tool_choice":{"type":"function"},"tools":[{"name":"T","type":"function"}],)"
            R"("zzz":{"a":[true],"b":1}})");
}

// Whether tools are sent depends on the `tools` argument alone. The "tools" entry in `extra` is
// refused and doesn't count as having tools, so the non-null choice is left out too.
TEST_F(ChatBody, ToolChoiceWithoutToolsIsNotSent) {
  const Json choice = "required";
  extra = {{"tools", std::make_shared<const Json>(Json::array({1}))}};
  EXPECT_EQ(body(R"([{"role":"user","content":"x"}])", "[]", "", &choice),
            R"({"max_tokens":512,"messages":[{"content":"x","role":"user"}],)"
            R"("model":"m","stream":true})");
}

// A plan is used only for the very messages and system prompt it was made from.
TEST_F(ChatBody, APlanOfOtherMessagesIsNotWritten) {
  const session::MessageList list =
      session::make_message_list(messages_of(R"([{"role":"user","content":"x"}])"));
  // Parsed separately from the same text, so the values are equal but the shared messages are
  // different objects.
  const session::MessageList other =
      session::make_message_list(messages_of(R"([{"role":"user","content":"x"}])"));
  const WireMessages planned(list, "p");
  // Passes the plan on each call, matching or not, so the builder itself has to decide whether to
  // use it.
  const auto with = [&](const session::MessageList& messages, std::string_view system_prompt) {
    return build_chat_request_body("m", messages, ToolDefinitions(), system_prompt, 512, options,
                                   nullptr, extra, &planned)
        .value_or("failed");
  };
  const std::string want = R"({"max_tokens":512,"messages":[{"content":"p","role":"system"},)"
                           R"({"content":"x","role":"user"}],"model":"m","stream":true})";
  EXPECT_EQ(with(list, "p"), want);
  EXPECT_FALSE(planned.plans(other, "p"));  // equal values, other messages
  EXPECT_FALSE(planned.plans(list, "q"));
  EXPECT_FALSE(planned.plans({}, "p"));
  // An unmatched plan is ignored and not treated as an error: the array is built from the
  // arguments. Had the plan been written, "x" would appear here although the list is empty.
  EXPECT_EQ(with({}, "p"), R"({"max_tokens":512,"messages":[{"content":"p","role":"system"}],)"
                           R"("model":"m","stream":true})");
  // Same messages, but the plan was led by "p"; using it would add a system message that this
  // request doesn't ask for.
  EXPECT_EQ(with(list, ""), R"({"max_tokens":512,"messages":[{"content":"x","role":"user"}],)"
                            R"("model":"m","stream":true})");
}

// Each `body` call parses the text again and makes new shared messages, so equal output can't come
// from a projection kept by the first call.
TEST_F(ChatBody, SameInputSameBytes) {
  const std::string stored =
      R"([{"role":"assistant","content":[{"type":"tool_use","id":"a","name":"R",
           "input":{"z":1,"a":[1.5,"\u00e9"]}}]},
          {"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"A"}]}])";
  const std::string first = body(stored, "[]", "p");
  EXPECT_EQ(body(stored, "[]", "p"), first);
  EXPECT_NE(first.find(R"(\"a\":[1.5,\"é\"],\"z\":1)"), std::string::npos) << first;
}

}  // namespace
}  // namespace vesk::llm
