#include "core/tools/todo.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/session/events.h"
#include "core/tools/surface.h"
#include "tests/support/failing_file_ops.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_context.h"

namespace vesk::tools {
namespace {

using nlohmann::json;
using session::TodoItem;
using session::TodoSnapshot;
using session::TodoStatus;

// GoogleTest builds a new fixture object for each test, so lists, revisions and injected faults do
// not carry over. Without a seed, a test starts at revision 0 and the first added item becomes T1.
class TodoToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = session::read_todo_state(path(), *ops_, {});
    ASSERT_TRUE(store);
    store_ = *store;
    ctx_ = test_support::make_tool_context(tmp_.path());
    // The context and the fixture hold the same store object, which is why state() sees what a
    // tool committed without reading the file again.
    ctx_.todos = store_;
    ctx_.file_ops = ops_;
    auto resolution = std::make_shared<CapabilityResolution>();
    resolution->bindings.push_back(CapabilityBinding{.capability = SemanticCapability::TodoInspect,
                                                     .primary = BoundOffer{.tool = "TodoRead"},
                                                     .alternatives = {}});
    ctx_.capabilities = resolution;
  }

  std::filesystem::path path() const { return tmp_.path() / "todos.json"; }
  TodoSnapshot state() const { return session::snapshot_todo_state(*store_); }

  // Installs `snapshot` as the committed state, on disk and in memory.
  void seed(TodoSnapshot snapshot) {
    // A commit goes through the lock object. It is a local, so it is gone when seed returns and
    // the tool call that follows can take its own.
    auto lock = session::lock_todo_state(*store_);
    ASSERT_TRUE(lock);
    // The snapshot is stored as given, including its revision and next_id, so a test can start
    // from values that would take far too many tool calls to reach.
    ASSERT_TRUE(lock->commit(*ops_, std::move(snapshot)));
  }

  // These wrappers call the tool functions directly, not through Tool::run, and the messages
  // expected below stand without the "Error: " prefix that run uses by convention.
  Result<ToolOutput> write(json args) { return todo_write_tool(args, ctx_); }
  Result<ToolOutput> advance(json args) { return todo_advance_tool(args, ctx_); }
  Result<ToolOutput> read(json args) { return todo_read_tool(args, ctx_); }

  // Members are destroyed in reverse order of declaration, so declaring the directory first keeps
  // it alive until the context, the store and the file operations are gone.
  test_support::TempDir tmp_{"vesk-todo-tools"};
  // Kept under its concrete type so that tests can arm and reset failures, while the context sees
  // it as plain base::FileOps.
  std::shared_ptr<test_support::FailingFileOps> ops_ =
      std::make_shared<test_support::FailingFileOps>();
  std::shared_ptr<session::TodoStore> store_;
  ToolContext ctx_;
};

TodoItem item(std::string id, std::string content, TodoStatus status = TodoStatus::Pending) {
  return TodoItem{std::move(id), std::move(content), status};
}

// The caller's id "T9" has no effect: numbering comes from next_id, giving T1 and T2 and leaving
// next_id at 3. The blanks around the first content are trimmed before it is stored.
TEST_F(TodoToolsTest, FirstWriteAddsPendingItemsAsRevisionOne) {
  auto out = write(
      {{"base_revision", 0},
       {"add", {{{"content", " write <tests> & docs "}, {"id", "T9"}}, {{"content", "ship"}}}}});
  ASSERT_TRUE(out) << out.error().message();
  // Markup characters are escaped in the model's text alone; the state and the payload checked
  // below keep the raw "<tests> &".
  EXPECT_EQ(out->text,
            "<todo-event revision=\"1\" kind=\"structure\">\n"
            "- added T1 [pending]: write &lt;tests&gt; &amp; docs\n"
            "- added T2 [pending]: ship\n"
            "</todo-event>\n\n"
            "<current-todos revision=\"1\" pending=\"2\" in_progress=\"0\" completed=\"0\">\n"
            "Pending todo items exist, but none are active. Call TodoRead before selecting the "
            "next batch.\n"
            "</current-todos>");
  EXPECT_TRUE(out->success);
  EXPECT_EQ(*out->metadata, (json{{"todo_revision", 1}, {"todo_state_kind", "structure"}}));
  const TodoSnapshot expected{.revision = 1,
                              .next_id = 3,
                              .items = {item("T1", "write <tests> & docs"), item("T2", "ship")}};
  EXPECT_EQ(state(), expected);
  // Loading a second store from the same path shows that the commit reached the file and not just
  // the shared object in memory.
  auto reread = session::read_todo_state(path(), *ops_, {});
  ASSERT_TRUE(reread);
  EXPECT_EQ(session::snapshot_todo_state(**reread), expected);
  // "items" holds the active batch after a write, so it is empty here although two items are
  // pending; the new ones appear under "changes".
  EXPECT_EQ(*out->payload, json::parse(R"({"kind":"todo","data":{"revision":1,
              "counts":{"pending":2,"in_progress":0,"completed":0},"items":[],
              "changes":[
                {"change":"added","item":{"id":"T1","content":"write <tests> & docs","status":"pending"}},
                {"change":"added","item":{"id":"T2","content":"ship","status":"pending"}}]}})"));
}

// One call may mix additions, edits and removals and still counts as one revision, 4 to 5. T3 may
// be edited while in progress, and T1 and T2 may be removed because neither is active.
TEST_F(TodoToolsTest, StructureChangesKeepOrderAndNeverReuseIds) {
  seed({.revision = 4,
        .next_id = 4,
        .items = {item("T1", "a", TodoStatus::Completed), item("T2", "b"),
                  item("T3", "c", TodoStatus::InProgress)}});
  // In these nested braces the JSON library reads a list of string-keyed pairs as an object and
  // other lists as arrays. The "add" value is therefore an array holding one object, and the
  // "remove" value an array of two strings.
  auto out = write({{"base_revision", 4},
                    {"add", {{{"content", "d"}}}},
                    {"update", {{{"id", "T3"}, {"content", "c2"}}}},
                    {"remove", {"T1", "T2"}}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->text,
            "<todo-event revision=\"5\" kind=\"structure\">\n"
            "- added T4 [pending]: d\n- updated T3: c2\n- removed T1\n- removed T2\n"
            "</todo-event>\n\n"
            "<current-todos revision=\"5\" pending=\"1\" in_progress=\"1\" completed=\"0\">\n"
            "Active batch:\n- T3: c2\n</current-todos>");
  // The surviving T3 keeps its place and T4 is appended after it. The new id is taken from
  // next_id, not from a gap left by the removed T1 and T2.
  EXPECT_EQ(state(),
            (TodoSnapshot{.revision = 5,
                          .next_id = 5,
                          .items = {item("T3", "c2", TodoStatus::InProgress), item("T4", "d")}}));
  // The payload is the tool_result event's todo presentation, as the event writes it.
  const session::TodoPresentationData presentation{
      .revision = 5,
      .counts = {.pending = 1, .in_progress = 1, .completed = 0},
      .items = {{"T3", "c2", "in_progress"}},
      .changes = {{.change = "added", .item = session::EventTodoItem{"T4", "d", "pending"}},
                  {.change = "updated", .id = "T3", .content = "c2"},
                  {.change = "removed", .id = "T1"},
                  {.change = "removed", .id = "T2"}}};
  auto event = session::session_event_to_value(
      session::ToolResultEvent{.name = "TodoWrite", .presentation = presentation});
  ASSERT_TRUE(event);
  EXPECT_EQ(*out->payload, (*event)["presentation"]);
  // A reference into the payload that `out` owns, so `out` has to outlive the checks below.
  const json& data = (*out->payload)["data"];
  EXPECT_EQ(data["items"], json::parse(R"([{"id":"T3","content":"c2","status":"in_progress"}])"));
  // A change entry carries just the fields that apply: an update has an id and the new content, a
  // removal the id alone, and neither has a status.
  EXPECT_EQ(data["changes"][1], json::parse(R"({"change":"updated","id":"T3","content":"c2"})"));
  EXPECT_EQ(data["changes"][3], json::parse(R"({"change":"removed","id":"T2"})"));

  // Emptying the list keeps next_id; the next add continues the numbering.
  ASSERT_TRUE(advance({{"base_revision", 5}, {"pause", {"T3"}}}));
  ASSERT_TRUE(write({{"base_revision", 6}, {"remove", {"T3", "T4"}}}));
  EXPECT_EQ(state(), (TodoSnapshot{.revision = 7, .next_id = 5, .items = {}}));
  ASSERT_TRUE(write({{"base_revision", 7}, {"add", {{{"content", "e"}}}}}));
  EXPECT_EQ(state().items, std::vector<TodoItem>{item("T5", "e")});
}

// T2 goes straight from pending to completed. This is reported as both steps, so T2 shows up under
// "Completed" and again under "Activated", after the T3 that was asked for.
TEST_F(TodoToolsTest, AdvanceSectionsAndChanges) {
  seed(
      {.revision = 2,
       .next_id = 6,
       .items = {item("T1", "a", TodoStatus::InProgress), item("T2", "b"), item("T3", "c"),
                 item("T4", "d", TodoStatus::Completed), item("T5", "e", TodoStatus::InProgress)}});
  auto out = advance({{"base_revision", 2},
                      {"complete", {"T1", "T2"}},
                      {"activate", {"T3"}},
                      {"pause", {"T5"}},
                      {"reopen", {"T4"}}});
  ASSERT_TRUE(out) << out.error().message();
  // The counts describe the list after all transitions: T4 and T5 are pending, T3 is in progress,
  // and T1 and T2 are completed.
  EXPECT_EQ(out->text,
            "<todo-event revision=\"3\" kind=\"progress\">\n"
            "Completed: T1, T2\nActivated: T3, T2\nPaused: T5\nReopened: T4\n"
            "</todo-event>\n\n"
            "<current-todos revision=\"3\" pending=\"2\" in_progress=\"1\" completed=\"2\">\n"
            "Active batch:\n- T3: c\n</current-todos>");
  EXPECT_EQ(*out->metadata, (json{{"todo_revision", 3}, {"todo_state_kind", "progress"}}));
  // The payload must list the changes in the same section order as the text, including the implied
  // activation of T2.
  std::vector<std::string> changes;
  for (const json& c : (*out->payload)["data"]["changes"]) {
    changes.push_back(c["change"].get<std::string>() + " " + c["id"].get<std::string>());
  }
  EXPECT_EQ(changes, (std::vector<std::string>{"completed T1", "completed T2", "activated T3",
                                               "activated T2", "paused T5", "reopened T4"}));
  // Transitions alter statuses in place; the items stay in the order T1 to T5.
  std::vector<TodoStatus> statuses;
  for (const TodoItem& i : state().items) statuses.push_back(i.status);
  EXPECT_EQ(statuses, (std::vector<TodoStatus>{TodoStatus::Completed, TodoStatus::Completed,
                                               TodoStatus::InProgress, TodoStatus::Pending,
                                               TodoStatus::Pending}));
}

// The seed holds one item of each status, so every kind of forbidden edit or transition has an
// item to be refused on. All cases run against this one state, which works because none of them
// may alter it.
TEST_F(TodoToolsTest, RefusalsChangeNothing) {
  const TodoSnapshot seeded{.revision = 3,
                            .next_id = 4,
                            .items = {item("T1", "a", TodoStatus::InProgress), item("T2", "b"),
                                      item("T3", "c", TodoStatus::Completed)}};
  seed(seeded);
  // The file's bytes are kept as well, since comparing the state in memory would miss a refused
  // call that had still written to disk.
  const std::string file = test_support::read_file(path());
  // One more than the 128 changes a call may hold.
  json many = json::array();
  for (int i = 0; i < 129; ++i) many.push_back({{"content", "x"}});
  // The ids are all the same and T2 is not even completed, yet the expected error is about the
  // count, so the size of the request is checked before its individual transitions.
  json many_ids = json::array();
  for (int i = 0; i < 129; ++i) many_ids.push_back("T2");
  struct Case {
    const char* tool;
    json args;
    std::string error;
  };
  // Revisions 2 and 4 are both stale against 3, so the base must match exactly. Content is judged
  // after trimming: " \t" counts as no content, and " b " equals the stored "b" and is a no-op.
  // 1025 bytes is one over the content limit.
  const Case cases[] = {
      {"write",
       {{"base_revision", 2}, {"add", {{{"content", "x"}}}}},
       "stale todo revision: expected 3, got 2; read the current todo state and retry"},
      {"advance",
       {{"base_revision", 4}, {"pause", {"T1"}}},
       "stale todo revision: expected 3, got 4; read the current todo state and retry"},
      {"write", {{"base_revision", 3}}, "todo update must contain at least one change"},
      {"write",
       {{"base_revision", 3}, {"add", many}},
       "todo update contains 129 changes; maximum is 128"},
      {"write",
       {{"base_revision", 3}, {"update", {{{"id", "T9"}, {"content", "x"}}}}},
       "unknown todo item 'T9'"},
      {"write",
       {{"base_revision", 3}, {"update", {{{"id", "T2"}, {"content", "x"}}}}, {"remove", {"T2"}}},
       "todo item 'T2' is changed more than once in one update"},
      {"write",
       {{"base_revision", 3}, {"update", {{{"id", "T2"}, {"content", " \t"}}}}},
       "todo update for 'T2' must provide replacement content"},
      {"write",
       {{"base_revision", 3}, {"update", {{{"id", "T2"}, {"content", "a\nb"}}}}},
       "todo item content must be a single printable line"},
      {"write",
       {{"base_revision", 3}, {"update", {{{"id", "T3"}, {"content", "x"}}}}},
       "completed todo item 'T3' must be reopened before editing"},
      {"write",
       {{"base_revision", 3}, {"update", {{{"id", "T2"}, {"content", " b "}}}}},
       "todo update for 'T2' is a no-op"},
      {"write",
       {{"base_revision", 3}, {"remove", {"T1"}}},
       "active todo item 'T1' must be paused or completed before removal"},
      {"write",
       {{"base_revision", 3}, {"add", {{{"content", ""}}}}},
       "todo item content is required"},
      {"write",
       {{"base_revision", 3}, {"add", {{{"content", std::string(1025, 'x')}}}}},
       "todo item content exceeds 1024 bytes"},
      {"advance",
       {{"base_revision", 3}},
       "todo progress update must contain at least one transition"},
      {"advance",
       {{"base_revision", 3}, {"reopen", many_ids}},
       "todo progress update contains 129 transitions; maximum is 128"},
      {"advance",
       {{"base_revision", 3}, {"complete", {"T2"}}, {"activate", {"T2"}}},
       "todo item 'T2' is transitioned more than once in one update"},
      {"advance", {{"base_revision", 3}, {"pause", {"T7"}}}, "unknown todo item 'T7'"},
      {"advance",
       {{"base_revision", 3}, {"complete", {"T3"}}},
       "todo item 'T3' is already completed"},
      {"advance",
       {{"base_revision", 3}, {"activate", {"T1"}}},
       "cannot activate todo item 'T1' from status InProgress"},
      {"advance",
       {{"base_revision", 3}, {"pause", {"T2"}}},
       "cannot pause todo item 'T2' from status Pending"},
      {"advance",
       {{"base_revision", 3}, {"reopen", {"T2"}}},
       "cannot reopen todo item 'T2' from status Pending"},
      // Argument shapes, refused before the store is touched.
      {"write", {{"add", json::array()}}, "missing field `base_revision`"},
      {"write",
       {{"base_revision", 3}, {"extra", 1}},
       "unknown field `extra`, expected one of `base_revision`, `add`, `update`, `remove`"},
      {"write", {{"base_revision", -1}}, "invalid value: integer `-1`, expected u64"},
      {"write",
       {{"base_revision", 3}, {"add", {"x"}}},
       "invalid type: string \"x\", expected struct TodoAddArgs"},
      {"write",
       {{"base_revision", 3}, {"add", {{{"content", "x"}, {"id", 5}}}}},
       "invalid type: integer `5`, expected a string"},
      {"write", {{"base_revision", 3}, {"update", {{{"id", "T2"}}}}}, "missing field `content`"},
      {"write",
       {{"base_revision", 3}, {"update", {1}}},
       "invalid type: integer `1`, expected struct TodoUpdate"},
      {"write",
       {{"base_revision", 3}, {"remove", "T2"}},
       "invalid type: string \"T2\", expected a sequence"},
      {"write", json::array({3}), "invalid type: sequence, expected struct TodoWriteArgs"},
      {"advance",
       {{"base_revision", 3}, {"finish", {"T1"}}},
       "unknown field `finish`, expected one of `base_revision`, `complete`, `activate`, `pause`, "
       "`reopen`"},
      {"advance", "x", "invalid type: string \"x\", expected struct TodoAdvanceArgs"},
      {"read", {{"include_completed", "yes"}}, "invalid type: string \"yes\", expected a boolean"},
      {"read", {{"all", true}}, "unknown field `all`, expected `include_completed`"},
      {"read", json::array(), "invalid type: sequence, expected struct TodoReadArgs"},
  };
  for (const Case& c : cases) {
    // The trace adds the tool and its arguments to a failure message, which would otherwise not
    // tell which case it came from.
    SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump());
    // Comparing through string_view compares characters; == on two const char* values would
    // compare addresses.
    const std::string_view tool = c.tool;
    auto r = tool == "write" ? write(c.args) : tool == "advance" ? advance(c.args) : read(c.args);
    // Stops the whole test when a call is accepted, because error() would have nothing to report
    // and the later cases would start from a changed state.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(state(), seeded);
    EXPECT_EQ(test_support::read_file(path()), file);
  }
}

// Two calls of 128 additions pass the per-call limit exactly and fill the list to its maximum of
// 256.
TEST_F(TodoToolsTest, ListLimitAnd128ChangesAccepted) {
  json adds = json::array();
  for (int i = 0; i < 128; ++i) adds.push_back({{"content", "x"}});
  ASSERT_TRUE(write({{"base_revision", 0}, {"add", adds}}));
  ASSERT_TRUE(write({{"base_revision", 1}, {"add", adds}}));
  EXPECT_EQ(state().items.size(), 256u);
  auto full = write({{"base_revision", 2}, {"add", {{{"content", "y"}}}}});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "todo list cannot exceed 256 items");
  // A removal in the same call makes room.
  ASSERT_TRUE(write({{"base_revision", 2}, {"add", {{{"content", "y"}}}}, {"remove", {"T1"}}}));
  // The refused addition used up no id either, so the item after T256 is T257.
  EXPECT_EQ(state().items.back(), item("T257", "y"));
}

TEST_F(TodoToolsTest, SequenceAndRevisionOverflow) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Handing out an id also advances next_id, which at the largest 64-bit value would wrap to 0 and
  // start reusing numbers.
  seed({.revision = 1, .next_id = kMax, .items = {}});
  auto ids = write({{"base_revision", 1}, {"add", {{{"content", "x"}}}}});
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().message(), "todo id sequence overflow");
  seed({.revision = kMax, .next_id = 2, .items = {item("T1", "a")}});
  // The base has to equal the seeded maximum, or the call would be refused as stale before the
  // overflow is reached.
  auto rev = advance({{"base_revision", kMax}, {"activate", {"T1"}}});
  ASSERT_FALSE(rev);
  EXPECT_EQ(rev.error().message(), "todo revision overflow");
  EXPECT_EQ(state().items[0].status, TodoStatus::Pending);
}

// Completed items are left out of the text unless asked for, but the payload still holds both.
// Reading takes no base_revision and reports the revision it found.
TEST_F(TodoToolsTest, ReadShowsTheListWithEveryItemInThePresentation) {
  seed({.revision = 2,
        .next_id = 3,
        .items = {item("T1", "a", TodoStatus::Completed), item("T2", "b", TodoStatus::Completed)}});
  auto out = read(json::object());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->text,
            "<todo-snapshot revision=\"2\" pending=\"0\" in_progress=\"0\" completed=\"2\">\n"
            "No non-completed todo items.\n</todo-snapshot>");
  EXPECT_EQ(*out->metadata, (json{{"todo_revision", 2}, {"todo_state_kind", "snapshot"}}));
  EXPECT_EQ((*out->payload)["data"]["items"].size(), 2u);
  EXPECT_EQ((*out->payload)["data"]["changes"], json::array());
  auto all = read({{"include_completed", true}});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->text,
            "<todo-snapshot revision=\"2\" pending=\"0\" in_progress=\"0\" completed=\"2\">\n"
            "- [completed] T1: a\n- [completed] T2: b\n</todo-snapshot>");
}

// The 200-byte content pushes the detailed text over a limit of 100. The limit chooses between the
// two forms and does not cut the short one, which is itself longer than 100 bytes.
TEST_F(TodoToolsTest, OversizedEventFallsBackToTheShortForm) {
  ctx_.settings.tool_result_max_bytes = 100;
  auto out = write({{"base_revision", 0}, {"add", {{{"content", std::string(200, 'x')}}}}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->text,
            "<todo-event revision=\"1\" kind=\"structure\">\nThe detailed event exceeded the "
            "conversation result limit. Call TodoRead for the current list.\n</todo-event>\n\n"
            "<current-todos revision=\"1\" pending=\"1\" in_progress=\"0\" completed=\"0\">\n"
            "Call TodoRead to inspect the active batch.\n</current-todos>");
  EXPECT_EQ(*out->metadata, (json{{"todo_revision", 1}, {"todo_state_kind", "structure"}}));
  // The fallback concerns the text alone: the write is committed as revision 1 and the payload
  // keeps its full change entry.
  EXPECT_EQ(state().revision, 1u);
  EXPECT_EQ((*out->payload)["data"]["changes"].size(), 1u);
}

// A text of 64 bytes is returned unchanged at a limit of 64 and replaced at 63. The snapshot
// supplies the revision shown in the replacement.
TEST_F(TodoToolsTest, ResultLimitIsInclusive) {
  TodoSnapshot snapshot;
  snapshot.revision = 3;
  const std::string detailed(64, 'd');
  EXPECT_EQ(todo_result_size_fallback(detailed, snapshot, "structure", "TodoRead", 64), detailed);
  EXPECT_TRUE(todo_result_size_fallback(detailed, snapshot, "structure", "TodoRead", 63)
                  .starts_with("<todo-event revision=\"3\" kind=\"structure\">\nThe detailed"));
}

TEST_F(TodoToolsTest, PublishFailuresAndTheFaultLatch) {
  seed({.revision = 1, .next_id = 2, .items = {item("T1", "a")}});
  const std::string file = test_support::read_file(path());

  // A failed rename is returned and changes nothing; the latch stays empty.
  ops_->fail_nth(test_support::FileOp::kRename, 2, EIO);
  // Revision 1 stays current after this failure, so the next attempt can use the same base.
  auto failed = advance({{"base_revision", 1}, {"activate", {"T1"}}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(state().revision, 1u);
  EXPECT_EQ(test_support::read_file(path()), file);

  // A directory sync that fails twice latches the fault: that call and every later one
  // are refused, while reads go on.
  ops_->reset();
  ops_->fail_always(test_support::FileOp::kSyncDir, EIO);
  auto unsynced = advance({{"base_revision", 1}, {"activate", {"T1"}}});
  ASSERT_FALSE(unsynced);
  const std::string fault_prefix =
      "session state persistence fault at " + path().string() + ": published content verified";
  EXPECT_TRUE(unsynced.error().message().starts_with(fault_prefix)) << unsynced.error().message();
  // The message speaks of published content, yet the revision in memory does not advance when the
  // sync cannot be confirmed.
  EXPECT_EQ(state().revision, 1u);
  // With file operations working again and base 1 still current, the refusal below can come from
  // nothing but the latched fault, hence the identical message.
  ops_->reset();
  auto later = write({{"base_revision", 1}, {"add", {{{"content", "b"}}}}});
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), unsynced.error().message());
  EXPECT_TRUE(read(json::object()));
}

TEST_F(TodoToolsTest, MutationsNeedAnInspectProvider) {
  // The resolution is present but has no bindings, so what is tested is the missing provider and
  // not a null pointer.
  ctx_.capabilities = std::make_shared<CapabilityResolution>();
  auto r = write({{"base_revision", 0}, {"add", {{{"content", "x"}}}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "todo mutation tools require a resolved TodoInspect provider");
  EXPECT_EQ(state().revision, 0u);
  // Reading works without the binding that the write tool demands.
  EXPECT_TRUE(read(json::object()));
}

// Needs no store or context, so it does not use the fixture. A tool object and the spec lookup
// must agree on the whole descriptor, since ToolSpec's defaulted == compares every field.
TEST(TodoToolObjects, RegisteredWithTheirSpecs) {
  for (const char* name : {"TodoRead", "TodoWrite", "TodoAdvance"}) {
    const Tool* tool = find_builtin_tool(name);
    // Has to be fatal, as the next line calls through the pointer.
    ASSERT_NE(tool, nullptr) << name;
    EXPECT_EQ(tool->spec(), *find_builtin_spec(name));
  }
}

}  // namespace
}  // namespace vesk::tools
