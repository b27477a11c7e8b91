/*
 * Drives the session table and the skills listing against real files in a temporary directory,
 * which serves as both the home and the working directory. A helper writes a session's metadata,
 * events and conversation, and tests that need other opening messages overwrite the conversation
 * before listing. The results are checked as exact text, as rows without the header, or by slices
 * at fixed columns. Several tests also read session.json back, to tell a title that was only
 * displayed from one that was stored. Two tests run calls on second threads to check waiting on
 * locks and on a FIFO.
 */
#include "cli/listings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>

#include "core/base/fileops.h"
#include "core/session/listing.h"
#include "core/session/metadata.h"
#include "core/session/paths.h"
#include "core/session/session_lock.h"
#include "tests/support/files.h"
#include "tests/support/forwarding_file_ops.h"
#include "tests/support/gated_file_ops.h"
#include "tests/support/locks.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"

namespace vesk::cli {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so sessions made in one test never show up
// in another's table.
class SessionTableTest : public ::testing::Test {
 protected:
  // A project-layout session whose events.jsonl was last written at `mtime`.
  session::SessionPaths make(const std::string& id, std::optional<std::string> alias,
                             std::optional<std::string> title, time_t mtime,
                             std::optional<std::string> first_prompt = std::nullopt) {
    auto paths = session::build_session_paths(home(), home(), id, session::SessionLayout::Project);
    fs::create_directories(paths.dir);
    // The timestamp given here is in 2026 while the tests set file times in 2025, so the expected
    // UPDATED values can only come from the time of events.jsonl, not from this record.
    auto meta = session::prepare_session_metadata(*base::real_file_ops(), paths, id, home(), alias,
                                                  title, first_prompt, "2026-01-01T00:00:00Z", base::SecretMask());
    EXPECT_TRUE(meta) << meta.error().full();
    test_support::write_file(paths.events_path, "");
    test_support::write_file(paths.conversation_path,
                             "{\"content\":\"\",\"role\":\"user\"}\n");
    // Must follow the write of events.jsonl, which would set the time to now. Overwriting the
    // conversation later does not disturb it.
    struct utimbuf times {mtime, mtime};
    utime(paths.events_path.c_str(), &times);
    return paths;
  }
  fs::path home() const { return tmp_.path(); }
  test_support::TempDir tmp_{"vesk-table"};
};

// Widths are 20 and 32 with the dots included: 25 letters become 17 plus "...", 40 become 29 plus
// "...". The 59 seconds of the older session are dropped, not rounded up, giving 03:04.
TEST_F(SessionTableTest, NewestFirstWithCutColumnsAndDerivedTitles) {
  // Has to run before the first session is made: with no session there is no header either, just
  // this sentence.
  EXPECT_EQ(test_support::value_of(session_table(home(), home())), "No sessions found.\n");

  const std::string long_alias(25, 'a');
  const std::string long_title(40, 't');
  make("old", long_alias, long_title, 1735787099);  // 2025-01-02 03:04:59 UTC
  auto untitled = make("new", std::nullopt, std::nullopt, 1735787099 + 3600);
  // In the raw string the backslashes reach the JSON parser, which turns them into line feeds and
  // an escape character. The separate "\n" is a real line feed ending the record.
  test_support::write_file(untitled.conversation_path,
                           R"({"content":"  \n first \u001b[2Jask\nmore","role":"user"})" "\n");
  const std::string table = *session_table(home(), home());
  const std::string expected =
      "ALIAS                TITLE                            UPDATED          ID\n"
      "-                    first ask                        2025-01-02 04:04 new\n" +
      std::string(17, 'a') + "... " + std::string(29, 't') + "... 2025-01-02 03:04 old\n";
  EXPECT_EQ(table, expected);
  // The derived title was stored.
  const auto meta = nlohmann::json::parse(test_support::read_file(untitled.metadata_path));
  // The stored title keeps the escape sequence; it is removed only when the cell is built, which
  // is why the table shows "first ask".
  EXPECT_EQ(meta["title"], "first \x1b[2Jask");
}

// The table's rows without the header.
std::vector<std::string> rows(const std::string& table) {
  // Starts after the first line feed and takes one row per further line feed, so text without a
  // closing line feed would be left out.
  std::vector<std::string> out;
  size_t pos = table.find('\n') + 1;
  for (size_t nl; (nl = table.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    out.push_back(table.substr(pos, nl - pos));
  }
  return out;
}

TEST_F(SessionTableTest, CellsAreOneLineAndFirstPromptsStandInForTitles) {
  constexpr time_t kTime = 1735787099;
  // Printed raw, this title would start a second, forged row. The line break becomes one space,
  // and the window-title sequence and the text-direction character vanish.
  make("a", "tab\tbed", "fake\r\n-   row\x1b]0;t\x07\u202E", kTime + 60);
  // The conversation written next holds a different message, so a title wrongly derived from it
  // would be visible in the row.
  auto prompted = make("b", std::nullopt, std::nullopt, kTime, "fix\r\nthe\tparser\nnow");
  test_support::write_file(prompted.conversation_path,
                           R"({"content":"the first message","role":"user"})" "\n");
  const std::string before = test_support::read_file(prompted.metadata_path);
  const auto r = rows(*session_table(home(), home()));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], "tab bed              fake -   row                     2025-01-02 03:05 a");
  EXPECT_EQ(r[1], "-                    fix the parser now               2025-01-02 03:04 b");
  // A first prompt is shown as it is: nothing is derived or written.
  EXPECT_EQ(test_support::read_file(prompted.metadata_path), before);
}

TEST_F(SessionTableTest, EqualTimesKeepTheListingsOrder) {
  for (const char* id : {"s1", "s2", "s3"}) make(id, std::nullopt, std::string("t"), 1735787099);
  // The expected order is read from the listing itself instead of being assumed to be s1, s2, s3:
  // sorting by time must leave ties as they came.
  auto listed = session::list_sessions(home(), home(), session::SessionLayout::Project);
  ASSERT_TRUE(listed);
  const auto r = rows(*session_table(home(), home()));
  ASSERT_EQ(r.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(r[i].ends_with(" " + (*listed)[i].id)) << r[i];
}

// Counts the opens of conversation files.
class CountingOps final : public test_support::ForwardingFileOps {
 public:
  // Counts the attempt before forwarding it, so an open that fails is counted too.
  Result<int> open(const std::string& p, int f, mode_t m) override {
    if (p.ends_with("conversation.jsonl")) ++conversation_opens;
    return ForwardingFileOps::open(p, f, m);
  }
  int conversation_opens = 0;
};

TEST_F(SessionTableTest, DerivedTitlesAreStoredOnlyUnderTheSessionsLock) {
  auto paths = make("s", std::nullopt, std::nullopt, 1735787099);
  test_support::write_file(paths.conversation_path,
                           R"({"content":"derive me","role":"user"})" "\n");
  const std::string before = test_support::read_file(paths.metadata_path);
  {
    // A run holds the session: its record is left to it.
    auto held = session::lock_session_dir(paths.dir, "s");
    // The lock lasts until the end of this block, so the listing after it is free to store the
    // title.
    ASSERT_TRUE(held);
    CountingOps ops;
    // Column 21 is where the title starts: 20 for the alias and one space.
    EXPECT_EQ(rows(*session_table(home(), home(), ops))[0].substr(21, 9), "derive me");
    // The title shown comes from this single read; with the lock refused, the step that stores it
    // is skipped.
    EXPECT_EQ(ops.conversation_opens, 1);
    EXPECT_EQ(test_support::read_file(paths.metadata_path), before);
  }
  EXPECT_EQ(rows(*session_table(home(), home()))[0].substr(21, 9), "derive me");
  EXPECT_EQ(nlohmann::json::parse(test_support::read_file(paths.metadata_path))["title"],
            "derive me");
}

TEST_F(SessionTableTest, ARunOpeningTheSessionWhileATitleIsStoredWaitsForIt) {
  auto paths = make("s", std::nullopt, std::nullopt, 1735787099);
  test_support::write_file(paths.conversation_path,
                           R"({"content":"derive me","role":"user"})" "\n");
  test_support::GatedFileOps ops;
  // Closed before the listing's thread starts, or the title could be stored before the run tries
  // to open the session.
  ops.close_gate();
  auto table = std::async(std::launch::async, [&] { return session_table(home(), home(), ops); });
  ASSERT_TRUE(ops.wait_arrived(1));  // the listing is storing the title, under its lock
  auto run = std::async(std::launch::async, [&] { return session::lock_session_dir(paths.dir, "s"); });
  // Let go once the run holds its flock, so goes for the record lock next (or, were it
  // refused, once it has ended).
  while (run.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready &&
         !test_support::someone_holds_flock(paths.dir / "session.lock")) {
  }
  // From here the listing can finish its write and drop the record lock, which lets the waiting
  // run go on.
  ops.open_gate();
  auto opened = run.get();
  EXPECT_TRUE(opened) << opened.error().full();
  EXPECT_EQ(rows(*table.get())[0].substr(21, 9), "derive me");
  EXPECT_EQ(nlohmann::json::parse(test_support::read_file(paths.metadata_path))["title"],
            "derive me");
}

TEST_F(SessionTableTest, ConversationsWithoutATitleLeaveTheRecordAlone) {
  // The only message is the assistant's, so there is no user message to take a title from.
  auto none = make("none", std::nullopt, std::nullopt, 1735787099);
  test_support::write_file(none.conversation_path,
                           R"({"content":[{"type":"text","text":"hi"}],"role":"assistant"})" "\n");
  auto fifo = make("fifo", std::nullopt, std::nullopt, 1735787099 + 60);
  fs::remove(fifo.conversation_path);
  ASSERT_EQ(::mkfifo(fifo.conversation_path.c_str(), 0600), 0);
  const std::string none_before = test_support::read_file(none.metadata_path);
  const std::string fifo_before = test_support::read_file(fifo.metadata_path);

  // A FIFO in place of the conversation is not waited on.
  auto table = std::async(std::launch::async, [&] { return session_table(home(), home()); });
  // The limit turns a hang into a failure. The blocked reader must be released first, because
  // leaving the test destroys the future, which waits for its thread.
  if (table.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Lets a reader blocked on the FIFO go before failing.
    const int fd = ::open(fifo.conversation_path.c_str(), O_WRONLY | O_NONBLOCK);
    // A non-blocking open for writing fails when nobody has the FIFO open for reading, so there
    // may be nothing to close.
    if (fd >= 0) ::close(fd);
    FAIL() << "the listing waited on a FIFO";
  }
  // A FIFO is no file a listing reads, but the session is shown (its start-up refuses it
  // by name).
  const auto r = rows(*table.get());
  ASSERT_EQ(r.size(), 2u);
  // The space after the dash is checked as well, so a title that merely begins with a dash would
  // not pass.
  EXPECT_EQ(r[0].substr(21, 2), "- ");
  EXPECT_EQ(r[1].substr(21, 2), "- ");
  EXPECT_EQ(test_support::read_file(none.metadata_path), none_before);
  EXPECT_EQ(test_support::read_file(fifo.metadata_path), fifo_before);
}

TEST_F(SessionTableTest, SkillsListingShowsTheBuiltInSkills) {
  const std::string listing = skills_listing(home(), home());
  EXPECT_TRUE(listing.starts_with("SKILLS\n" + std::string(60, '-') + "\n")) << listing;
  // This is the check that skills were loaded: the heading and the closing line are printed even
  // when loading fails.
  EXPECT_NE(listing.find(" [built-in] - "), std::string::npos) << listing;
  EXPECT_TRUE(listing.ends_with("Use --skill NAME or Read skill://NAME to load.\n"));
}

}  // namespace
}  // namespace vesk::cli
