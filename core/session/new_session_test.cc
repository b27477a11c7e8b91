#include "core/session/new_session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/session/session_lock.h"
#include "tests/support/files.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"

namespace vesk::session {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

class NewSessionTest : public ::testing::Test {
 protected:
  // The entries of the root, hidden ones included.
  std::vector<std::string> root_entries() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_, ec)) out.push_back(e.path().filename());
    return out;
  }

  test_support::TempDir tmp_{"vesk-new-session"};
  fs::path root_ = tmp_.path() / "projects" / "key";
};

// The directory appears with its record and its lock file, and nothing is left beside
// it; a second making at the same place makes nothing and changes nothing.
TEST_F(NewSessionTest, ASessionAppearsWholeAndNeverOverAnother) {
  const SessionPaths paths = session_paths_from_dir("s1", root_ / "s1");
  SessionMetadata record = new_session_metadata("s1", "/work", "2026-01-01T00:00:00Z");
  record.alias = "named";
  auto made = make_session_dir(*base::real_file_ops(), paths, record);
  ASSERT_TRUE(made) << made.error().full();
  EXPECT_TRUE(*made);
  EXPECT_EQ(read_file(paths.metadata_path), write_session_metadata_json(record) + "\n");
  EXPECT_TRUE(fs::exists(paths.dir / "session.lock"));
  EXPECT_EQ(root_entries(), std::vector<std::string>{"s1"});
  EXPECT_EQ(fs::status(paths.dir).permissions() & fs::perms::all, fs::perms::owner_all);
  // The making let go of the lock.
  auto lock = lock_session_dir(paths.dir, "s1");
  ASSERT_TRUE(lock) << lock.error().full();
  lock->release();

  record.alias = "other";
  auto again = make_session_dir(*base::real_file_ops(), paths, record);
  ASSERT_TRUE(again) << again.error().full();
  EXPECT_FALSE(*again);
  EXPECT_NE(read_file(paths.metadata_path).find("named"), std::string::npos);
  EXPECT_EQ(root_entries(), std::vector<std::string>{"s1"});

  // An empty directory in its place is not taken over either.
  const SessionPaths empty = session_paths_from_dir("s2", root_ / "s2");
  fs::create_directories(empty.dir);
  auto over_empty = make_session_dir(*base::real_file_ops(), empty, record);
  ASSERT_TRUE(over_empty);
  EXPECT_FALSE(*over_empty);
  EXPECT_FALSE(fs::exists(empty.metadata_path));
}

// What a cut-off start-up left is cleared; a session with a message, anything of the
// user's, a link, and a directory whose lock another run holds are kept.
TEST_F(NewSessionTest, OnlyLeftoversNobodyHoldsAreCleared) {
  const fs::path outside = tmp_.path() / "outside";
  fs::create_directories(outside);
  constexpr Leftover kNoRecord = Leftover::NoRecord;
  constexpr Leftover kNoMessage = Leftover::NoMessage;
  // What a start-up writes before its first message is stored.
  const auto unstarted = [](const fs::path& d) {
    write_file(d / "session.json", "{}");
    write_file(d / "session.lock", "");
    write_file(d / "events.jsonl", "{\"kind\":\"session_start\"}\n");
    write_file(d / "conversation.jsonl", "");
    write_file(d / "stats.json", "{}");
    write_file(d / "artifacts" / "index.jsonl", "");
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    Leftover kind;
    bool cleared;
  };
  const Case cases[] = {
      {"empty", [](const fs::path& d) { fs::create_directories(d); }, kNoRecord, true},
      {"temporary",
       [](const fs::path& d) {
         write_file(d / ".session.json.tmp-4242-7", "{");
         write_file(d / "session.lock", "");
       },
       kNoRecord, true},
      {".new-session-unfinished",
       [](const fs::path& d) {
         write_file(d / "session.json", "{}");
         write_file(d / "session.lock", "");
       },
       kNoMessage, true},
      {"unstarted", unstarted, kNoMessage, true},
      {"unstarted without a conversation",
       [&](const fs::path& d) {
         unstarted(d);
         fs::remove(d / "conversation.jsonl");
       },
       kNoMessage, true},
      {"a message stored",
       [&](const fs::path& d) {
         unstarted(d);
         write_file(d / "conversation.jsonl", "{\"role\":\"user\",\"content\":\"hi\"}\n");
       },
       kNoMessage, false},
      {"a conversation that is a link",
       [&](const fs::path& d) {
         unstarted(d);
         fs::remove(d / "conversation.jsonl");
         fs::create_symlink(outside / "conversation.jsonl", d / "conversation.jsonl");
       },
       kNoMessage, false},
      {"a directory of its own",
       [&](const fs::path& d) {
         unstarted(d);
         fs::create_directories(d / "agents" / "1");
       },
       kNoMessage, false},
      {"an artifact that is a link",
       [&](const fs::path& d) {
         unstarted(d);
         fs::create_symlink(outside, d / "artifacts" / "bash-0001");
       },
       kNoMessage, false},
      {"a session", [](const fs::path& d) { write_file(d / "session.json", "{}"); }, kNoRecord,
       false},
      {"the user's", [](const fs::path& d) { write_file(d / "notes.txt", "mine"); }, kNoMessage,
       false},
      {"the user's, no record",
       [](const fs::path& d) { write_file(d / "notes.txt", "mine"); }, kNoRecord, false},
      {"a nested directory",
       [](const fs::path& d) { fs::create_directories(d / ".session.json.tmp-1-1"); }, kNoRecord,
       false},
      {"a link",
       [&](const fs::path& d) {
         fs::create_directories(d.parent_path());
         fs::create_directory_symlink(outside, d);
       },
       kNoMessage, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root_ / c.name;
    c.plant(dir);
    EXPECT_EQ(clear_session_leftover(dir, c.kind), c.cleared);
    EXPECT_EQ(fs::exists(fs::symlink_status(dir)), !c.cleared);
  }
  EXPECT_TRUE(fs::exists(outside));
  // Nothing is left beside them: no hidden name a clearing moved a session to.
  for (const std::string& name : root_entries()) {
    EXPECT_FALSE(name.starts_with(".new-session-")) << name;
  }

  // Held by a run: kept, however empty.
  const fs::path held = root_ / "held";
  unstarted(held);
  auto lock = lock_session_dir(held, "held");
  ASSERT_TRUE(lock);
  EXPECT_FALSE(clear_session_leftover(held, kNoMessage));
  EXPECT_TRUE(fs::exists(held / "session.json"));
  lock->release();
  EXPECT_TRUE(clear_session_leftover(held, kNoMessage));
  EXPECT_FALSE(fs::exists(held));
}

// A making that finishes between the clearing's look at its hidden directory and the
// lock has moved the directory to its session's name: the directory the clearing holds
// is no longer the one at the path it looked at, and nothing of it is removed.
TEST_F(NewSessionTest, ADirectoryMovedBeforeItsLockIsTakenIsKept) {
  for (const Leftover kind : {Leftover::NoMessage, Leftover::NoRecord}) {
    SCOPED_TRACE(kind == Leftover::NoMessage ? "no message" : "no record");
    const fs::path hidden = root_ / ".new-session-s1-4242-0";
    const fs::path placed = root_ / "s1";
    write_file(hidden / "session.lock", "");
    if (kind == Leftover::NoMessage) write_file(hidden / "session.json", "{}");
    const auto finish_the_making = [&] { fs::rename(hidden, placed); };
    EXPECT_FALSE(clear_session_leftover(hidden, kind, finish_the_making));
    EXPECT_TRUE(fs::exists(placed / "session.lock"));
    if (kind == Leftover::NoMessage) {
      EXPECT_TRUE(fs::exists(placed / "session.json"));
    }
    fs::remove_all(placed);
  }
}

TEST_F(NewSessionTest, MessagesAreThoseOfANonEmptyConversation) {
  const fs::path dir = root_ / "s";
  fs::create_directories(dir);
  EXPECT_FALSE(session_has_messages(dir));
  write_file(dir / "conversation.jsonl", "");
  EXPECT_FALSE(session_has_messages(dir));
  write_file(dir / "conversation.jsonl", "{\"role\":\"user\",\"content\":\"hi\"}\n");
  EXPECT_TRUE(session_has_messages(dir));
}

}  // namespace
}  // namespace vesk::session
