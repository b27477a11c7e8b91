/*
 * Pins the text that the message and block builders produce, by dumping their JSON and comparing
 * it with literal lines. The first test covers single messages and blocks, the second the image
 * format names, and the third the blocks made from whole tool results, alone and in a batch. Small
 * helpers supply the fixtures, and the tests share no state. A change to a key, a value's type or
 * the block order shows up here as a differing line.
 */
#include "core/session/messages.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/json_writer.h"

namespace vesk::session {
namespace {

// shared(nullptr) gives a non-null pointer to a JSON null, which is how the cases below tell null
// metadata from absent metadata.
std::shared_ptr<const Json> shared(Json value) {
  return std::make_shared<const Json>(std::move(value));
}

// `bytes` and `width` are the largest values their 64-bit and 32-bit fields can hold, so a detour
// through a signed or floating type would change the digits in the expected lines.
ImageAttachment png_attachment(std::string label) {
  return ImageAttachment{.object_id = "sha256:" + std::string(64, 'a'),
                         .label = std::move(label),
                         .bytes = 18446744073709551615ull,
                         .width = 4294967295u,
                         .height = 7,
                         .format = ImageFormat::Png};
}

// The other fields keep their defaults: no conversation text, null metadata and no image, which
// yields a single "tool_result" block.
ToolResult result(std::string id, std::string content) {
  ToolResult r;
  r.tool_use_id = std::move(id);
  r.content = std::move(content);
  return r;
}

// The line format is what every later reader of conversation.jsonl relies on, so
// each message and block is pinned byte for byte.
TEST(ConversationLineFormat, GoldenLines) {
  std::vector<Json> calls;
  // "path" is given before "limit" while the expected line has "limit" first, so the case also
  // shows that nested input keys are sorted.
  calls.push_back(tool_use_block("c1", {{"path", "a.txt"}, {"limit", 10}}, "Read"));
  // An explicit empty object: a default Json would be null and be written as "input":null instead
  // of "input":{}.
  calls.push_back(tool_use_block("c2", Json::object(), "Ls"));

  struct Case {
    const char* name;
    Json value;
    const char* line;
  };
  const Case cases[] = {
      {"user prompt", user_prompt_message("hi"), R"({"content":"hi","role":"user"})"},
      {"injected notice", injected_notice_message("note"),
       R"({"content":"note","internal":true,"role":"user"})"},
      {"plan transition", plan_transition_message("ptx-1", "plan moved"),
       R"({"_vesk":{"plan_transaction_id":"ptx-1"},"content":"plan moved","internal":true,"role":"user"})"},
      {"todo sync", todo_sync_message(3, "todos"),
       R"({"_vesk":{"todo_revision":3,"todo_state_kind":"sync"},"content":"todos","role":"user"})"},
      {"text block", text_block("t"), R"({"text":"t","type":"text"})"},
      {"thinking block", thinking_block("hmm"), R"({"thinking":"hmm","type":"thinking"})"},
      {"tool_use block", tool_use_block("c1", Json{{"path", "p"}, {"limit", 5}}, "Read"),
       R"({"id":"c1","input":{"limit":5,"path":"p"},"name":"Read","type":"tool_use"})"},
      {"tool_result block", tool_result_block("c1", "out", nullptr),
       R"({"content":"out","tool_use_id":"c1","type":"tool_result"})"},
      {"tool_result block with metadata",
       tool_result_block("c1", "out",
                         shared({{"todo_state_kind", "progress"}, {"todo_revision", 2}}).get()),
       R"({"_vesk":{"todo_revision":2,"todo_state_kind":"progress"},"content":"out","tool_use_id":"c1","type":"tool_result"})"},
      {"tool_result block with null metadata",
       tool_result_block("c1", "out", shared(nullptr).get()),
       R"({"_vesk":null,"content":"out","tool_use_id":"c1","type":"tool_result"})"},
      {"tool_attachment block", tool_attachment_block("c9", png_attachment("")),
       R"({"bytes":18446744073709551615,"format":"png","height":7,"tool_use_id":"c9","type":"tool_attachment","url":"image://sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","width":4294967295})"},
      {"empty assistant turn", assistant_message("", "", {}),
       R"({"content":[{"thinking":"","type":"thinking"},{"text":"","type":"text"}],"role":"assistant"})"},
      {"assistant turn with calls", assistant_message("why", "what", calls),
       R"({"content":[{"thinking":"why","type":"thinking"},{"text":"what","type":"text"},)"
       R"({"id":"c1","input":{"limit":10,"path":"a.txt"},"name":"Read","type":"tool_use"},)"
       R"({"id":"c2","input":{},"name":"Ls","type":"tool_use"}],"role":"assistant"})"},
      {"escapes", user_prompt_message("q\"b\\s\x01\n\t\xc3\xa9/"),
       R"({"content":"q\"b\\s\u0001\n\té/","role":"user"})"},
  };
  for (const Case& c : cases) {
    // Compared as text because equality of Json values would not notice a change in key order or
    // escaping.
    EXPECT_EQ(json::dump(c.value), c.line) << c.name;
  }
}

TEST(ConversationLineFormat, ImageFormatsAreWrittenByName) {
  // The list is kept by hand: a new enumerator is not tested until it is added here.
  const std::pair<ImageFormat, const char*> formats[] = {{ImageFormat::Png, "png"},
                                                         {ImageFormat::Jpeg, "jpeg"},
                                                         {ImageFormat::Gif, "gif"},
                                                         {ImageFormat::Webp, "webp"}};
  for (const auto& [format, name] : formats) {
    ImageAttachment image = png_attachment("");
    image.format = format;
    EXPECT_EQ(tool_attachment_block("c", image)["format"], name);
  }
}

TEST(ToolResultBlocks, OneTwoOrThreeBlocksPerResult) {
  ToolResult plain = result("a", "raw output");
  ToolResult edited = result("b", "raw");
  // Differs from `content`, so the expected "shown" proves which of the two texts is written.
  edited.conversation_text = "shown";
  edited.metadata = shared({{"plan_transaction_id", "ptx"}});
  ToolResult unlabeled = result("c", "img");
  unlabeled.image = png_attachment("");
  ToolResult labeled = result("d", "img");
  labeled.image = png_attachment("shot.png");
  // Not the default format, so the expected "webp" must have come from the attachment.
  labeled.image->format = ImageFormat::Webp;

  struct Case {
    // Points at the results declared above, which must outlive the table.
    const ToolResult* result;
    std::vector<std::string> lines;
  };
  // Spliced between raw literals below, so the 64 digits need not be spelled out in them.
  const std::string url = "image://sha256:" + std::string(64, 'a');
  const Case cases[] = {
      {&plain, {R"({"content":"raw output","tool_use_id":"a","type":"tool_result"})"}},
      {&edited,
       {R"({"_vesk":{"plan_transaction_id":"ptx"},"content":"shown","tool_use_id":"b","type":"tool_result"})"}},
      {&unlabeled,
       {R"({"content":"img","tool_use_id":"c","type":"tool_result"})",
        R"({"bytes":18446744073709551615,"format":"png","height":7,"tool_use_id":"c","type":"tool_attachment","url":")" +
            url + R"(","width":4294967295})"}},
      {&labeled,
       {R"({"content":"img","tool_use_id":"d","type":"tool_result"})",
        R"({"text":"Image for d: shot.png","type":"text"})",
        R"({"bytes":18446744073709551615,"format":"webp","height":7,"tool_use_id":"d","type":"tool_attachment","url":")" +
            url + R"(","width":4294967295})"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    for (const Json& block : build_tool_result_blocks(*c.result))
      lines.push_back(json::dump(block));
    // Comparing whole vectors checks the number and order of the blocks along with their text.
    EXPECT_EQ(lines, c.lines) << c.result->tool_use_id;
  }

  // The batch message holds every result's blocks in result order.
  const ToolResult batch[] = {labeled, plain};
  const Json message = build_tool_results_message(batch);
  EXPECT_EQ(message["role"], "user");
  // An ASSERT, since indexing a const Json array past its end is undefined and the checks below
  // must not run on a shorter one. The count is three blocks for `labeled` (result, label text,
  // attachment) at 0 to 2, then one for `plain` at 3.
  ASSERT_EQ(message["content"].size(), 4u);
  EXPECT_EQ(message["content"][0]["tool_use_id"], "d");
  EXPECT_EQ(message["content"][2]["type"], "tool_attachment");
  EXPECT_EQ(message["content"][3]["tool_use_id"], "a");
  // An empty batch still gives a complete user message, with an empty array as its content.
  EXPECT_EQ(json::dump(build_tool_results_message({})), R"({"content":[],"role":"user"})");
}

}  // namespace
}  // namespace vesk::session
