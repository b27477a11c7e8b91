#include "core/session/new_session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/session/session_lock.h"
#include "tests/support/files.h"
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
  EXPECT_TRUE(lock) << lock.error().full();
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

// What a cut-off start-up left is cleared; a session, anything of the user's, a link,
// and a directory whose lock another run holds are kept.
TEST_F(NewSessionTest, OnlyLeftoversNobodyHoldsAreCleared) {
  const fs::path outside = tmp_.path() / "outside";
  fs::create_directories(outside);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    bool unfinished;
    bool cleared;
  };
  const Case cases[] = {
      {"empty", [](const fs::path& d) { fs::create_directories(d); }, false, true},
      {"temporary",
       [](const fs::path& d) {
         write_file(d / ".session.json.tmp-4242-7", "{");
         write_file(d / "session.lock", "");
       },
       false, true},
      {"unfinished",
       [](const fs::path& d) {
         write_file(d / "session.json", "{}");
         write_file(d / "session.lock", "");
       },
       true, true},
      {"a session", [](const fs::path& d) { write_file(d / "session.json", "{}"); }, false, false},
      {"the user's", [](const fs::path& d) { write_file(d / "notes.txt", "mine"); }, true, false},
      {"a nested directory",
       [](const fs::path& d) { fs::create_directories(d / ".session.json.tmp-1-1"); }, false,
       false},
      {"a link",
       [&](const fs::path& d) {
         fs::create_directories(d.parent_path());
         fs::create_directory_symlink(outside, d);
       },
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root_ / c.name;
    c.plant(dir);
    EXPECT_EQ(clear_session_leftover(dir, c.unfinished), c.cleared);
    EXPECT_EQ(fs::exists(fs::symlink_status(dir)), !c.cleared);
  }
  EXPECT_TRUE(fs::exists(outside));

  // Held by a run: kept, however empty.
  const fs::path held = root_ / "held";
  write_file(held / "session.lock", "");
  auto lock = lock_session_dir(held, "held");
  ASSERT_TRUE(lock);
  EXPECT_FALSE(clear_session_leftover(held, true));
  EXPECT_TRUE(fs::exists(held / "session.lock"));
  lock->release();
  EXPECT_TRUE(clear_session_leftover(held, true));
  EXPECT_FALSE(fs::exists(held));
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
