#include "core/resources/session_view.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/base/fileops.h"
#include "core/resources/resource_fixture.h"
#include "core/session/todo.h"
#include "tests/support/files.h"
#include "tests/support/results.h"

namespace vesk::resources {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::write_file;

// `file` builds on `ctx_.session_dir` at each call, so it must be called before a test clears that
// path; afterwards the result would be relative to the working directory.
class SessionViewTest : public ResourceFixture {
 protected:
  fs::path file(const char* name) const { return ctx_.session_dir / name; }
};

TEST_F(SessionViewTest, TargetsAndOverview) {
  // A title that is not a string counts as missing: the number 7 gives an empty `title:` line
  // below, while the alias beside it is still used.
  write_file(file("session.json"), R"({"alias":"fix-bug","title":7})");
  // Two messages are counted here: the blank line is skipped, but `{}` is a message although it
  // has neither role nor content.
  write_file(file("conversation.jsonl"), "{\"role\":\"user\",\"content\":\"hi\"}\n\n{}\n");
  write_file(file("artifacts/index.jsonl"), "{\"id\":\"a\"}\n");
  const std::string expected = fmt::format(
      "# session://current\nsession_id: session\nalias: fix-bug\ntitle: \ncwd: {}\nhome: {}\n"
      "session_dir: {}\nconversation_messages: 2\nartifacts: 1\nstats: unavailable\n\n"
      "Resources:\n- session://current/stats\n- session://current/messages\n"
      "- session://current/messages/all\n- session://current/history\n"
      "- session://current/artifacts\n- session://current/todo\n- session://current/plan\n",
      root().string(), (root() / "home").string(), ctx_.session_dir.string());
  EXPECT_EQ(text("session://current"), expected);
  EXPECT_EQ(text("session://current///"), expected);

  // With stats.json present, three lines take the place of `stats: unavailable`. The numbers all
  // differ, so two counters swapped in the rendering would show.
  write_file(file("stats.json"), json{{"current_turn_count", 3},
                                      {"agent_request_count", 5},
                                      {"compact_request_count", 1},
                                      {"sub_agent_request_count", 2},
                                      {"total_input_tokens", 100},
                                      {"total_output_tokens", 20},
                                      {"total_cache_read_tokens", 7},
                                      {"total_cache_creation_tokens", 8},
                                      {"current_context_tokens", 90},
                                      {"last_updated", "2026-01-01T00:00:00Z"}}
                                     .dump());
  EXPECT_NE(text("session://current")
                .find("\nturns: 3\nrequests: agent=5 compact=1 sub_agent=2\ntokens: input=100 "
                      "output=20 cache_read=7 cache_create=8 context=90\n\nResources:\n"),
            std::string::npos);

  // Matching is case-sensitive for the host word and for the view name alike.
  EXPECT_EQ(error("session://Current"), "Error: unsupported session resource: session://Current");
  EXPECT_EQ(error("session://current/Todo"),
            "Error: unsupported session resource: session://current/Todo");
  // The reader is called directly, so the answer comes from its own prefix check. One letter too
  // many in the scheme makes the URI invalid, whereas a wrong name after a good scheme is
  // unsupported.
  EXPECT_EQ(
      test_support::error_of(read_session_resource({.uri = "sessions://current"}, ctx_)).message(),
      "Error: invalid session resource: sessions://current");
  // This comes last because the fixture's paths hang on the session directory; nothing after it
  // can write or read a session file.
  ctx_.session_dir.clear();
  EXPECT_EQ(error("session://current/plan"), "Error: session path has no parent");
}

TEST_F(SessionViewTest, Stats) {
  // A missing file and one holding only white space both render as an empty object, not as an
  // error.
  EXPECT_EQ(text("session://current/stats"), "{}");
  write_file(file("stats.json"), "  \n");
  EXPECT_EQ(text("session://current/stats"), "{}");
  // The file is parsed and printed again, not copied: keys come out sorted ("a" before "b") and
  // indented by two spaces.
  write_file(file("stats.json"), R"({"b":1,"a":[true]})");
  EXPECT_EQ(text("session://current/stats"), "{\n  \"a\": [\n    true\n  ],\n  \"b\": 1\n}");
  write_file(file("stats.json"), "{");
  EXPECT_TRUE(error("session://current/stats").starts_with("EOF while parsing"));
}

TEST_F(SessionViewTest, MessageList) {
  std::string lines;
  // One message more than the view's 40: the oldest is left out and announced, and the rest keep
  // their own numbers, so the list starts at 2 and ends at 41.
  for (int i = 1; i <= 41; ++i)
    lines += json{{"role", "user"}, {"content", fmt::format("m{}", i)}}.dump() + "\n";
  write_file(file("conversation.jsonl"), lines);
  const std::string recent = text("session://current/messages");
  EXPECT_TRUE(recent.starts_with(
      "# session://current/messages\n... omitted 1 older messages\n2 user: m2\n3 user: m3\n"));
  EXPECT_TRUE(recent.ends_with("41 user: m41\n"));
  // The full list keeps the heading of the short one, without the `/all`, and has no line about
  // omitted messages.
  const std::string all = text("session://current/messages/all/");
  EXPECT_TRUE(all.starts_with("# session://current/messages\n1 user: m1\n"));
  EXPECT_EQ(all.find("omitted"), std::string::npos);

  // One block for each rendering rule: white space in a text collapses to "a b", a blank text
  // vanishes, a tool name that is no string becomes "tool", and a negative height becomes 0. An
  // unknown type shows its name, while a block without a type and the bare number 5 are dropped.
  const json blocks = json::array(
      {json{{"type", "text"}, {"text", "  a\n  b "}}, json{{"type", "text"}, {"text", " "}},
       json{{"type", "thinking"}, {"thinking", "hmm"}}, json{{"type", "tool_use"}, {"name", 3}},
       json{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", "abcd"}},
       json{{"type", "tool_attachment"}, {"url", "image://1"}, {"width", 4}, {"height", -1}},
       json{{"type", "custom"}}, json{{"text", "untyped"}}, json(5)});
  // Longer than the 160 characters shown of one message, so 40 are cut and "..." is added.
  const std::string long_text(200, 'x');
  // Message numbers are line numbers of the file: the blank second line is skipped but uses up
  // number 2, so the long text is number 3. `[1]` is valid JSON but no object, and is listed with
  // placeholders. The last line breaks off without a line feed, as when an append was cut short,
  // and is left out without an error.
  write_file(file("conversation.jsonl"),
             json{{"role", "assistant"}, {"content", blocks}}.dump() + "\n\n" +
                 json{{"role", "user"}, {"content", long_text}}.dump() + "\n" +
                 json{{"content", nullptr}}.dump() + "\n" +
                 json{{"role", "user"}, {"content", json::array()}}.dump() + "\n" +
                 json{{"role", 1}, {"content", {{"k", "v"}}}}.dump() + "\n" + "[1]\n" +
                 "{\"role\":\"user\",\"content\":\"tor");
  EXPECT_EQ(text("session://current/messages"),
            "# session://current/messages\n"
            "1 assistant: text a b; thinking 3 bytes; tool_use tool; tool_result t1 4 bytes; "
            "image image://1 (4x0); custom\n"
            "3 user: " +
                std::string(160, 'x') +
                "...\n"
                "4 <unknown>: <null>\n5 user: <empty>\n6 <unknown>: {\"k\":\"v\"}\n7 <unknown>: "
                "<null>\n");

  // The same broken line followed by a line feed is no torn tail.
  write_file(file("conversation.jsonl"), "{}\n{\"role\":\n");
  EXPECT_TRUE(error("session://current/messages")
                  .starts_with("Error: invalid conversation JSONL at line 2: "));
}

TEST_F(SessionViewTest, History) {
  const json use_read = {
      {"type", "tool_use"}, {"id", "t1"}, {"name", "Read"}, {"input", {{"path", "a.txt"}}}};
  // Cut for display: of the 130 characters, 119 remain before the "...".
  const json use_bash = {{"type", "tool_use"},
                         {"id", "t2"},
                         {"name", "Bash"},
                         {"input", {{"command", std::string(130, 'c')}}}};
  // Without a name the call is shown as "tool", with its whole input as JSON. No result carries
  // the id t3, so it stays pending.
  const json use_other = {{"type", "tool_use"}, {"id", "t3"}, {"input", {{"n", 1}}}};
  std::string twelve;
  for (int i = 0; i < 12; ++i) twelve += "l\n";
  // Results are joined to their calls by id, even from a later message: t2 is answered only after
  // the system message. The id t9 belongs to no call and gets a section of its own. Text beside
  // tool results and the system message are not shown, and a result whose content is the number 5
  // counts as 0 lines.
  const std::string conversation =
      json{{"role", "user"}, {"content", "do it"}}.dump() + "\n" +
      json{{"role", "assistant"},
           {"content", json::array({json{{"type", "text"}, {"text", "On it."}}, use_read, use_bash,
                                    use_other})}}
          .dump() +
      "\n" +
      json{{"role", "user"},
           {"content",
            json::array({json{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", twelve}},
                         json{{"type", "tool_result"}, {"tool_use_id", "t9"}, {"content", "a\nb"}},
                         json{{"type", "tool_attachment"}},
                         json{{"type", "text"}, {"text", "not shown"}}})}}
          .dump() +
      "\n" + json{{"role", "system"}, {"content", "left out"}}.dump() + "\n" +
      json{{"role", "user"},
           {"content",
            json::array({json{{"type", "tool_result"}, {"tool_use_id", "t2"}, {"content", 5}}})}}
          .dump() +
      "\n";
  write_file(file("conversation.jsonl"), conversation);
  EXPECT_EQ(text("session://current/history"),
            "# session://current/history\n\n## user\n\ndo it\n\n## assistant\n\nOn it.\n"
            "-> Read(a.txt) => 12 lines\n-> Bash(" +
                std::string(119, 'c') +
                "...) => 0 lines\n-> tool({\"n\":1}) => pending\n\n"
                "## tool result\n\n-> t9 => 2 lines\n\n## image\n\nimage://?\n\n");
}

TEST_F(SessionViewTest, ArtifactsTodoAndPlan) {
  EXPECT_EQ(text("session://current/artifacts"), "# session://current/artifacts\n");
  // The array `[1]` parses but has no fields, so its entry is made of placeholders, 0 bytes and an
  // empty description, which leaves a space at the line's end.
  write_file(file("artifacts/index.jsonl"),
             "{\"id\":\"bash-0001\",\"tool\":\"Bash\",\"bytes\":12,\"description\":\"out\"}\n\n"
             "[1]\n");
  EXPECT_EQ(text("session://current/artifacts"),
            "# session://current/artifacts\n- artifact://bash-0001 Bash 12 bytes out\n"
            "- artifact://<unknown> <tool> 0 bytes \n");
  // One malformed line fails the whole view, although the line before it is good.
  write_file(file("artifacts/index.jsonl"), "{}\n{bad\n");
  EXPECT_TRUE(error("session://current/artifacts")
                  .starts_with("Error: invalid artifact index at line 2: "));

  EXPECT_EQ(text("session://current/todo"),
            "# session://current/todo\n" + session::render_todo_snapshot({}, true));
  // The todo view shows the store's current list, completed items included.
  const session::TodoSnapshot todos{.revision = 2,
                                    .next_id = 3,
                                    .items = {{"T1", "write tests", session::TodoStatus::Completed},
                                              {"T2", "ship", session::TodoStatus::InProgress}}};
  write_file(file("todos.json"), session::serialize_todo_snapshot(todos));
  // The store is read back from the serialized file, so its list has been through the stored form.
  // The assertion must precede `*store`, which is valid only on success.
  auto store = session::read_todo_state(file("todos.json"), *base::real_file_ops(), {});
  ASSERT_TRUE(store) << store.error().message();
  ctx_.todos = *store;
  const std::string todo = text("session://current/todo");
  EXPECT_EQ(todo, "# session://current/todo\n" + session::render_todo_snapshot(todos, true));
  // The expected text above comes from the same renderer, so that comparison alone would not
  // notice completed items being dropped on both sides.
  EXPECT_NE(todo.find("write tests"), std::string::npos);

  EXPECT_EQ(text("session://current/plan"), "# session://current/plan\nStatus: none");
  write_file(file("plan.draft"), "draft plan\n");
  // A plan.md with nothing but white space does not count as a plan, so the draft is shown.
  write_file(file("plan.md"), "\n  \n");
  EXPECT_EQ(text("session://current/plan"),
            "# session://current/plan\nStatus: draft\n\ndraft plan\n");
  // Once plan.md has text it wins, though the draft is still there.
  write_file(file("plan.md"), "final plan\n");
  EXPECT_EQ(text("session://current/plan"),
            "# session://current/plan\nStatus: confirmed\n\nfinal plan\n");
  // The suffix picks a line of the rendered view, not of the file: heading, status and a blank
  // line come first, so the plan's first line is number 4.
  EXPECT_EQ(text("session://current/plan:4"), "final plan");
  // An unreadable plan.md is an error; the view does not fall back to the draft.
  write_file(file("plan.md"), "\xff\n");
  EXPECT_EQ(error("session://current/plan"), "stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace vesk::resources
