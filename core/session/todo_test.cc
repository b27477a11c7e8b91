#include "core/session/todo.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "core/session/conversation_store.h"
#include "core/session/state_file.h"
#include "tests/support/failing_file_ops.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vesk::session {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::read_file;
using test_support::write_file;

// The status defaults to Pending, so a test spells it out only where another status matters.
TodoItem item(std::string id, std::string content, TodoStatus status = TodoStatus::Pending) {
  return TodoItem{std::move(id), std::move(content), status};
}

// One path goes through every start-up state in turn: missing, valid, malformed, oversized and
// finally a directory. Each step builds on what the previous one left at the path, so the blocks
// cannot be reordered freely.
TEST(TodoStateTest, ReadingAtStartUp) {
  test_support::TempDir tmp("vesk-todo");
  const fs::path& dir = tmp.path();
  const fs::path path = dir / "todos.json";
  auto ops = base::real_file_ops();

  // Missing: the empty list, and the file is not created.
  auto empty = read_todo_state(path, *ops, {});
  ASSERT_TRUE(empty) << empty.error().full();
  // A default snapshot is version 1, revision 0, next_id 1 and no items, which itself passes
  // validation.
  EXPECT_EQ(snapshot_todo_state(**empty), TodoSnapshot{});
  // Checks only that a latch object exists; whether a fault is latched is a separate question,
  // asked with check_persistence_fault.
  EXPECT_TRUE((*empty)->fault);
  EXPECT_FALSE(fs::exists(path));

  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is read. The next_id of 3 is the smallest valid value here, because T2 is the
  // highest id.
  std::ofstream(path) << R"({
  "version": 1,
  "revision": 4,
  "next_id": 3,
  "items": [
    {"id": "T1", "content": "write tests", "status": "completed"},
    {"id": "T2", "content": "ship", "status": "in_progress"}
  ]
}
)";
  auto full = read_todo_state(path, *ops, {});
  ASSERT_TRUE(full) << full.error().full();
  const TodoSnapshot expected{.version = 1,
                              .revision = 4,
                              .next_id = 3,
                              .items = {{"T1", "write tests", TodoStatus::Completed},
                                        {"T2", "ship", TodoStatus::InProgress}}};
  EXPECT_EQ(snapshot_todo_state(**full), expected);

  // Each pair holds a file text and how the reader's message must begin after the path prefix. In
  // turn they cover a missing member, an unknown member, an unknown status word and truncated
  // JSON.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"version":1,"revision":0,"next_id":1})", "missing field `items`"},
      {R"({"version":1,"revision":0,"next_id":1,"items":[],"extra":1})", "unknown field `extra`"},
      {R"({"version":1,"revision":0,"next_id":1,"items":[{"id":"T1","content":"a","status":"done"}]})",
       "unknown variant `done`"},
      {"{", "EOF while parsing"},
  };
  for (const auto& [text, error] : bad) {
    SCOPED_TRACE(text);
    std::ofstream(path, std::ios::trunc) << text;
    auto r = read_todo_state(path, *ops, {});
    ASSERT_FALSE(r);
    // Only the beginning is compared, which leaves the JSON reader free to add details such as a
    // position after it.
    EXPECT_TRUE(r.error().message().starts_with("cannot parse " + path.string() + ": " + error))
        << r.error().message();
    EXPECT_EQ(r.error().kind(), ErrorKind::Corruption);
  }

  // A file that cannot be read is named once, with the reason.
  fs::resize_file(path, kMaxStateFileBytes + 1);  // sparse: no space taken
  // The file is now 67108865 bytes, one over the limit. It still starts with the malformed text
  // from the loop, yet the size is what gets reported, as a read error and not a parse error.
  auto too_large = read_todo_state(path, *ops, {});
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message(),
            "cannot read todo state " + path.string() + ": file is larger than 67108864 bytes");
  // The regular file has to go first, because a directory cannot be created under a name that is
  // still taken.
  fs::remove(path);
  fs::create_directory(path);  // a directory cannot be read as the file
  auto unreadable = read_todo_state(path, *ops, {});
  ASSERT_FALSE(unreadable);
  // The reason is the system's text for EISDIR, so this expectation depends on the platform's
  // wording.
  EXPECT_EQ(unreadable.error().message(),
            "cannot read todo state " + path.string() + ": Is a directory");
}

// Each invalid case gives the exact message of the first rule that fails. Cases that break more
// than one rule therefore also fix the order of the checks, and reordering them in
// validate_todo_state can change the reported error.
TEST(TodoStateTest, InvariantsInRuleOrder) {
  const std::string long_content(1025, 'x');
  struct Case {
    const char* name;
    TodoSnapshot snapshot;
    const char* error;  // empty: valid
  };
  // The revision stays at 3 throughout, as no expected error depends on it. The version comes last
  // so that only the version case has to pass it.
  const auto snap = [](uint64_t next_id, std::vector<TodoItem> items, uint32_t version = 1) {
    return TodoSnapshot{.version = version, .revision = 3, .next_id = next_id, .items = items};
  };
  // All 257 copies share the id T1, so the list is too long and also full of duplicates. The
  // expected count message shows that the size check runs before the duplicate check.
  std::vector<TodoItem> many(257, item("T1", "a"));
  // The id and content cases use next_id 9, well above ids such as T1 and T3, so the sequence rule
  // cannot be the cause of their errors. T0 passes with next_id 1 because 0 < 1, while T5 fails
  // with next_id 5 because the comparison is strict. T18446744073709551616 is 2^64, one more than
  // a uint64_t can hold, and counts as invalid instead of wrapping to 0. Blank content is reported
  // as missing, not as having surrounding whitespace.
  const Case cases[] = {
      {"empty", snap(1, {}), ""},
      {"T0 below next_id 1", snap(1, {item("T0", "a")}), ""},
      {"1024 bytes", snap(2, {item("T1", std::string(1024, 'x'))}), ""},
      {"version", snap(1, {}, 2), "unsupported todo file version 2; expected 1"},
      {"next_id 0 with no items", snap(0, {}), "todo next_id must be positive"},
      {"257 items", snap(300, many), "todo list contains 257 items; maximum is 256"},
      {"repeated T3", snap(9, {item("T3", "a"), item("T3", "b")}), "duplicate todo id 'T3'"},
      {"T01", snap(9, {item("T01", "a")}), "todo item 'T01' has a non-canonical id"},
      {"bare T", snap(9, {item("T", "a")}), "invalid todo id 'T'"},
      {"X1", snap(9, {item("X1", "a")}), "invalid todo id 'X1'"},
      {"T1a", snap(9, {item("T1a", "a")}), "invalid todo id 'T1a'"},
      {"lowercase", snap(9, {item("t1", "a")}), "invalid todo id 't1'"},
      {"T+1", snap(9, {item("T+1", "a")}), "invalid todo id 'T+1'"},
      {"over u64", snap(9, {item("T18446744073709551616", "a")}),
       "invalid todo id 'T18446744073709551616'"},
      {"leading space", snap(9, {item("T1", " a")}),
       "todo item 'T1' content has surrounding whitespace"},
      {"embedded tab", snap(9, {item("T1", "a\tb")}),
       "todo item content must be a single printable line"},
      {"1025 bytes", snap(9, {item("T1", long_content)}), "todo item content exceeds 1024 bytes"},
      {"blank", snap(9, {item("T1", "  ")}), "todo item content is required"},
      {"T5 with next_id 5", snap(5, {item("T2", "a"), item("T5", "b")}),
       "todo next_id 5 must be greater than existing id sequence 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status r = validate_todo_state(c.snapshot);
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(TodoStateTest, ContentRule) {
  // Trimming comes before the single-line check, so a trailing line feed is accepted. It also
  // removes non-ASCII space such as U+3000 and U+00A0. Quotes and tags pass through unchanged,
  // since escaping happens only when the list is rendered.
  const std::pair<std::string, std::string> ok[] = {
      {"  fix the parser \n", "fix the parser"},
      {"\u3000wide space\u00a0", "wide space"},
      {"quotes \" & <tags>", "quotes \" & <tags>"},
  };
  for (const auto& [in, out] : ok) {
    auto r = validate_todo_content(in);
    ASSERT_TRUE(r) << in;
    EXPECT_EQ(*r, out);
  }
  // U+2028 counts as white space, so the first input trims to nothing. U+0085 sits between letters
  // where trimming cannot reach it, and is refused as a control character. The \x7f literal is
  // split because b is a hex digit and would otherwise be read as part of the escape. \xC3 lacks
  // its continuation byte, and \xED\xA0\x80 encodes the surrogate U+D800, which UTF-8 forbids.
  const std::pair<std::string, std::string> bad[] = {
      {" \t\u2028 ", "todo item content is required"},
      {"a\nb", "todo item content must be a single printable line"},
      {"a\x7f"
       "b",
       "todo item content must be a single printable line"},
      {"a\u0085b", "todo item content must be a single printable line"},
      {std::string(1025, 'y'), "todo item content exceeds 1024 bytes"},
      // Committed, it would make todos.json unreadable at the next start.
      {"bad \xC3 byte", "todo item content must be valid UTF-8"},
      {"\xED\xA0\x80 surrogate", "todo item content must be valid UTF-8"},
  };
  for (const auto& [in, error] : bad) {
    auto r = validate_todo_content(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().message(), error);
  }
}

// Separates the two kinds of content failure: a file that parses but breaks a list rule gives the
// bare rule message, while one that does not parse gives a message with the path in front.
TEST(TodoStateTest, InvalidFileStopsStartUpWithTheRuleMessage) {
  test_support::TempDir tmp("vesk-todo");
  const fs::path path = tmp.path() / "todos.json";
  write_file(path, R"({"version":1,"revision":2,"next_id":0,"items":[]})");
  // The temporary file ops live until the end of this statement, which is long enough because the
  // returned store has no member that refers to them.
  auto r = read_todo_state(path, *base::real_file_ops(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "todo next_id must be positive");
  // next_id 2 is valid for T1, so the absent status is the only thing wrong with this file.
  write_file(path, R"({"version":1,"revision":2,"next_id":2,"items":[{"id":"T1","content":"a"}]})");
  r = read_todo_state(path, *base::real_file_ops(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            fmt::format("cannot parse {}: missing field `status`", path.string()));
}

TEST(TodoStateTest, WrittenFileIsThePrettyFormAndRoundTrips) {
  test_support::TempDir tmp("vesk-todo");
  const fs::path path = tmp.path() / "todos.json";
  auto ops = base::real_file_ops();
  auto store = read_todo_state(path, *ops, {});
  ASSERT_TRUE(store);
  // The content mixes a non-ASCII letter with double quotes: the letter must reach the file as
  // plain UTF-8, and the quotes must be escaped as JSON requires.
  const TodoSnapshot next{.version = 1,
                          .revision = 1,
                          .next_id = 3,
                          .items = {item("T1", "caf\u00e9 \"q\"", TodoStatus::InProgress),
                                    item("T2", "b", TodoStatus::Completed)}};
  {
    // The lock lives in its own block because snapshot_todo_state below takes the same std::mutex,
    // which a thread must not lock twice.
    auto lock = lock_todo_state(**store);
    ASSERT_TRUE(lock);
    ASSERT_TRUE(lock->commit(*ops, next));
  }
  // The comparison is byte for byte, so member order, indentation and the single final line feed
  // are all part of the file format.
  EXPECT_EQ(read_file(path),
            "{\n"
            "  \"version\": 1,\n"
            "  \"revision\": 1,\n"
            "  \"next_id\": 3,\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"id\": \"T1\",\n"
            "      \"content\": \"caf\u00e9 \\\"q\\\"\",\n"
            "      \"status\": \"in_progress\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"T2\",\n"
            "      \"content\": \"b\",\n"
            "      \"status\": \"completed\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
  // First the memory copy after the commit is compared, then a second store built from the file
  // alone, so both sides of the commit are covered.
  EXPECT_EQ(snapshot_todo_state(**store), next);
  auto again = read_todo_state(path, *ops, {});
  ASSERT_TRUE(again);
  EXPECT_EQ(snapshot_todo_state(**again), next);

  EXPECT_EQ(serialize_todo_snapshot(TodoSnapshot{}),
            "{\n  \"version\": 1,\n  \"revision\": 0,\n  \"next_id\": 1,\n  \"items\": []\n}\n");
}

// Covers both ways a commit can fail, by validation and by publishing, under one lock that is held
// to the end of the test.
TEST(TodoStateTest, FailedCommitKeepsTheCommittedState) {
  test_support::TempDir tmp("vesk-todo");
  const fs::path path = tmp.path() / "todos.json";
  test_support::FailingFileOps ops;
  auto store = read_todo_state(path, ops, {});
  ASSERT_TRUE(store);
  auto lock = lock_todo_state(**store);
  ASSERT_TRUE(lock);

  // An invalid snapshot is refused before anything is written.
  TodoSnapshot invalid{.revision = 1, .next_id = 1, .items = {item("T1", "a")}};
  // T1 needs a next_id of at least 2; with 1 the snapshot breaks the sequence rule. The version is
  // left at its default of 1, so that rule is not involved.
  auto refused = lock->commit(ops, invalid);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "todo next_id 1 must be greater than existing id sequence 1");
  EXPECT_EQ(ops.calls(test_support::FileOp::kOpen), 0);

  // The next snapshot is valid, so the commit gets past validation and fails only when the
  // finished file is to be renamed into place.
  ops.fail_always(test_support::FileOp::kRename, EIO);
  ASSERT_FALSE(
      lock->commit(ops, TodoSnapshot{.revision = 1, .next_id = 2, .items = {item("T1", "a")}}));
  // Read through the held lock, because snapshot_todo_state would try to lock the same mutex
  // again.
  EXPECT_EQ(lock->snapshot(), TodoSnapshot{});
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(check_persistence_fault(*(*store)->fault));  // a failed rename latches nothing
}

TEST(TodoStateTest, PoisonedLockRefusesMutationsButNotSnapshots) {
  test_support::TempDir tmp("vesk-todo");
  auto store = read_todo_state(tmp.path() / "todos.json", *base::real_file_ops(), {});
  ASSERT_TRUE(store);
  TodoStore& s = **store;
  s.snapshot = TodoSnapshot{.revision = 2, .next_id = 2, .items = {item("T1", "a")}};
  // Unwinding destroys `lock` before the handler runs. Its destructor sees the exception in
  // flight, marks the store poisoned and releases the mutex.
  try {
    auto lock = lock_todo_state(s);
    ASSERT_TRUE(lock);
    throw std::runtime_error("fault inside a mutation");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(snapshot_todo_state(s).revision, 2u);
  const std::string expected = fmt::format(
      "session state persistence fault at {}: todo state lock poisoned by a previous panic; "
      "restart the session; restart the session before continuing",
      s.path.string());
  // The first attempt latches the fault and the second meets it already latched; both must give
  // the same message.
  for (int i = 0; i < 2; ++i) {
    auto lock = lock_todo_state(s);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().message(), expected);
  }
  // The refusal also left the latch set, so write_todo_state with this latch is refused as well.
  EXPECT_FALSE(check_persistence_fault(*s.fault));
  // The lock itself is free again: snapshots keep working.
  EXPECT_EQ(snapshot_todo_state(s).items.size(), 1u);

  // A fault latched earlier stays the one reported.
  auto other = read_todo_state(tmp.path() / "todos.json", *base::real_file_ops(), {});
  ASSERT_TRUE(other);
  (void)latch_persistence_fault(*(*other)->fault, "plan.md", "sync failed");
  (*other)->poisoned = true;
  // The store is poisoned and its latch already names plan.md. The error must keep that earlier
  // path and reason and not replace them with the poisoning message.
  auto refused = lock_todo_state(**other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "session state persistence fault at plan.md: sync failed; restart the session before "
            "continuing");
}

// T2 is Pending and passes, then T1 fails, which shows that the check goes beyond the first id.
// The message uses the display name InProgress, not the JSON word in_progress.
TEST(TodoStateTest, TransitionChecks) {
  const std::vector<TodoItem> items = {item("T1", "a", TodoStatus::InProgress), item("T2", "b")};
  const std::vector<std::string> ids = {"T2", "T1"};
  auto r = check_todo_transition_status(items, ids, TodoStatus::Pending, "activate");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot activate todo item 'T1' from status InProgress");
  EXPECT_TRUE(check_todo_transition_status(items, std::vector<std::string>{"T2"},
                                           TodoStatus::Pending, "activate"));
}

// ---- The conversation's projection ----

TEST(TodoSyncTest, RevisionMetadataOnMessagesAndBlocks) {
  // Takes a json value instead of a number so that the cases can also tag a message with text,
  // null, a fraction or a negative number.
  const auto tagged = [](json revision) { return json{{"_vesk", {{"todo_revision", revision}}}}; };
  struct Case {
    const char* name;
    std::vector<json> messages;
    std::optional<uint64_t> max;  // none: the metadata error
  };
  // The highest tag wins wherever it sits: 2 on a message and 4 on a block give 4. An absent tag
  // counts as 0, but a tag that is present and not an unsigned integer is an error, null included.
  const Case cases[] = {
      {"none", {json{{"role", "user"}, {"content", "hi"}}}, 0},
      {"message and block",
       {json{{"_vesk", {{"todo_revision", 2}}}, {"content", "x"}},
        json{{"content", json::array({json{{"type", "text"}}, tagged(4)})}}},
       4},
      {"block only counts the same", {json{{"content", json::array({tagged(7)})}}}, 7},
      {"_vesk not an object is ignored", {json{{"_vesk", "x"}}, json{{"_vesk", {{"plan", 1}}}}}, 0},
      {"u64 max",
       {tagged(std::numeric_limits<uint64_t>::max())},
       std::numeric_limits<uint64_t>::max()},
      {"text", {json{{"content", json::array({tagged("4")})}}}, std::nullopt},
      {"negative", {tagged(-1)}, std::nullopt},
      {"fraction", {tagged(1.5)}, std::nullopt},
      {"null", {tagged(nullptr)}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = max_conversation_todo_revision(c.messages);
    // Tests whether a maximum is expected at all, not its value, as 0 is a valid expectation.
    if (c.max) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, *c.max);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "invalid internal todo revision metadata");
    }
  }
}

class TodoSyncStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = read_todo_state(tmp_.path() / "todos.json", *base::real_file_ops(), {});
    ASSERT_TRUE(s);
    store_ = *s;
  }
  // Changes only the memory copy, without lock or file. That is enough here because the projection
  // compares against the store's snapshot.
  void persist(TodoSnapshot snap) { store_->snapshot = std::move(snap); }
  // Returns the log's lines, one JSON message each. A log that does not exist yet reads as no
  // lines, so tests can check that nothing was appended.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::istringstream in(fs::exists(path()) ? read_file(path()) : "");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  fs::path path() const { return tmp_.path() / "conversation.jsonl"; }

  test_support::TempDir tmp_{"vesk-todo-sync"};
  std::shared_ptr<TodoStore> store_;
  // Kept as a member so that a test can make writes fail after the conversation store has been
  // built with it.
  std::shared_ptr<test_support::FailingFileOps> ops_ =
      std::make_shared<test_support::FailingFileOps>();
  ConversationStore conversation_{path().string(), base::SecretMask(), ops_};
};

TEST_F(TodoSyncStoreTest, NewerFileAppendsOneSyncMessagePerRevision) {
  persist({.revision = 6,
           .next_id = 3,
           .items = {item("T1", "a <b>", TodoStatus::InProgress), item("T2", "c")}});
  // The conversation's only tag is 4, on a content block, against 6 in the store, so a sync
  // message is due.
  std::vector<json> messages = {
      json{{"content", json::array({json{{"_vesk", {{"todo_revision", 4}}}}})}}};
  auto appended = sync_todo_projection(conversation_, *store_, "TodoRead", messages);
  ASSERT_TRUE(appended) << appended.error().message();
  EXPECT_TRUE(*appended);
  ASSERT_EQ(messages.size(), 2u);
  // T1 is active and therefore listed, with its angle brackets escaped. T2 is pending and shows up
  // only in the counts.
  const json expected{
      {"_vesk", {{"todo_revision", 6}, {"todo_state_kind", "sync"}}},
      {"role", "user"},
      {"content",
       "<todo-sync revision=\"6\">\nThe persisted todo state is newer than the active "
       "conversation. This appended projection is authoritative.\n</todo-sync>\n\n"
       "<current-todos revision=\"6\" pending=\"1\" in_progress=\"1\" completed=\"0\">\n"
       "Active batch:\n- T1: a &lt;b&gt;\n</current-todos>"}};
  EXPECT_EQ(messages[1], expected);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(json::parse(lines()[0]), expected);

  // The next turn finds 6 on both sides.
  auto again = sync_todo_projection(conversation_, *store_, "TodoRead", messages);
  // The sync message carries revision 6 itself, and that is what stops a second one from being
  // appended on the next turn.
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(messages.size(), 2u);
  EXPECT_EQ(lines().size(), 1u);

  // After a compaction dropped every todo result: one more sync message.
  std::vector<json> compacted;
  // An empty conversation counts as revision 0, which is behind 6, so the projection is appended
  // again although the log already holds one.
  ASSERT_TRUE(sync_todo_projection(conversation_, *store_, "TodoRead", compacted));
  EXPECT_EQ(compacted.size(), 1u);
  EXPECT_EQ(lines().size(), 2u);
}

TEST_F(TodoSyncStoreTest, EqualRevisionsAndNewSessionsAppendNothing) {
  std::vector<json> messages;
  // A new session has revision 0 in the store and no tag in the conversation, which also counts as
  // 0, so the two agree.
  auto fresh = sync_todo_projection(conversation_, *store_, "TodoRead", messages);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(*fresh);
  persist({.revision = 4, .next_id = 1});
  messages.push_back(json{{"_vesk", {{"todo_revision", 4}}}});
  auto equal = sync_todo_projection(conversation_, *store_, "TodoRead", messages);
  ASSERT_TRUE(equal);
  EXPECT_FALSE(*equal);
  EXPECT_TRUE(lines().empty());
}

// A conversation at 5 against a store at 3 means that the file lacks changes the conversation has
// seen, so the call fails and leaves both the messages and the log as they were.
TEST_F(TodoSyncStoreTest, ConversationAheadOfTheFileIsRefused) {
  persist({.revision = 3, .next_id = 1});
  std::vector<json> messages = {json{{"_vesk", {{"todo_revision", 5}}}}};
  auto r = sync_todo_projection(conversation_, *store_, "TodoRead", messages);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message(),
      "todo conversation revision 5 is newer than persisted revision 3; refusing to continue");
  EXPECT_EQ(messages.size(), 1u);
  EXPECT_TRUE(lines().empty());

  // The tag of 5 is still ahead of 3, yet the malformed tag decides the error: all metadata is
  // read before the revisions are compared.
  messages.push_back(json{{"_vesk", {{"todo_revision", "7"}}}});
  auto bad = sync_todo_projection(conversation_, *store_, "TodoRead", messages);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid internal todo revision metadata");
}

// The append to the log must come before the push onto `messages`. In the other order a failed
// write would leave a tag of 1 in memory, and the next call would find the revisions equal and
// never write the sync message.
TEST_F(TodoSyncStoreTest, FailedAppendLeavesTheActiveConversationUnchanged) {
  persist({.revision = 1, .next_id = 2, .items = {item("T1", "a")}});
  ops_->fail_always(test_support::FileOp::kWriteAll, ENOSPC);
  std::vector<json> messages;
  auto r = sync_todo_projection(conversation_, *store_, "TodoRead", messages);
  ASSERT_FALSE(r);
  EXPECT_TRUE(messages.empty());
}

TEST(TodoRenderTest, CurrentTodosAndSnapshotTexts) {
  const TodoSnapshot pending{
      .revision = 2,
      .next_id = 3,
      .items = {item("T1", "x & y"), item("T2", "z", TodoStatus::Completed)}};
  // With pending items but no active ones, the block shows a hint naming the tool instead of a
  // batch. The empty list below gets neither.
  EXPECT_EQ(render_current_todos(pending, "TodoRead"),
            "<current-todos revision=\"2\" pending=\"1\" in_progress=\"0\" completed=\"1\">\n"
            "Pending todo items exist, but none are active. Call TodoRead before selecting the "
            "next batch.\n</current-todos>");
  EXPECT_EQ(render_current_todos(TodoSnapshot{}, "TodoRead"),
            "<current-todos revision=\"0\" pending=\"0\" in_progress=\"0\" completed=\"0\">\n"
            "</current-todos>");
  // The completed T2 is left out of the listing but still counted in the header, so the reader can
  // tell that something was omitted.
  EXPECT_EQ(render_todo_snapshot(pending, false),
            "<todo-snapshot revision=\"2\" pending=\"1\" in_progress=\"0\" completed=\"1\">\n"
            "- [pending] T1: x &amp; y\n</todo-snapshot>");
  const TodoSnapshot done{
      .revision = 5, .next_id = 3, .items = {item("T2", "z", TodoStatus::Completed)}};
  EXPECT_EQ(render_todo_snapshot(done, false),
            "<todo-snapshot revision=\"5\" pending=\"0\" in_progress=\"0\" completed=\"1\">\n"
            "No non-completed todo items.\n</todo-snapshot>");
  EXPECT_EQ(render_todo_snapshot(done, true),
            "<todo-snapshot revision=\"5\" pending=\"0\" in_progress=\"0\" completed=\"1\">\n"
            "- [completed] T2: z\n</todo-snapshot>");
  EXPECT_EQ(render_todo_snapshot(TodoSnapshot{}, true),
            "<todo-snapshot revision=\"0\" pending=\"0\" in_progress=\"0\" completed=\"0\">\n"
            "No todo items.\n</todo-snapshot>");
}

}  // namespace
}  // namespace vesk::session
