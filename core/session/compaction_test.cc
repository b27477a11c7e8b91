/*
 * Tests the compaction record of a session, from the JSON text of its state to the two files it
 * keeps on disk. The first tests run the state's writer and reader on strings; the rest open a
 * record in a temporary directory, through file operations that can be told to fail at a chosen
 * call. An update replaces the state file first and summary.txt second, and the state file
 * decides: summary.txt can be rebuilt from it when the two disagree. The failure tests depend on
 * that order, because they pick the file to hit by counting renames.
 */
#include "core/session/compaction.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "core/async/blocking_pool.h"
#include "tests/support/failing_file_ops.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vesk::session {
namespace {

namespace fs = std::filesystem;
using test_support::FailingFileOps;
using test_support::FileOp;
using test_support::read_file;
using test_support::write_file;

std::string state_text(const CompactionState& s) {
  std::string out;
  write_compaction_state_json(s, out);
  return out;
}

// GoogleTest builds a new fixture for each test, so every test starts with its own directory and
// with fresh call counts.
class CompactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    summary_ = dir_ / "summary.txt";
    state_ = dir_ / "context-state.json";
  }

  // Opens with the failing ops; the record's files must be where the test expects.
  std::shared_ptr<CompactionRecord> open_ok(async::BlockingPool* pool = nullptr) {
    auto record = open_session_context(summary_, {}, ops_, pool);
    EXPECT_TRUE(record) << record.error().full();
    // EXPECT_TRUE records the failure but goes on, and ASSERT_TRUE cannot be used in a function
    // that returns a value. The null return lets the caller's own ASSERT_TRUE end the test.
    if (!record) return nullptr;
    EXPECT_EQ((*record)->state_path(), state_);
    return *record;
  }

  test_support::TempDir tmp_{"vesk-compaction"};
  fs::path dir_, summary_, state_;
  // Shared by every open in a test, so call counts run on from one open to the next. Faults are
  // therefore placed relative to the current count: calls + 1 is the next call of that kind.
  std::shared_ptr<FailingFileOps> ops_ = std::make_shared<FailingFileOps>();
};

TEST(CompactionStateTest, StateFileLayout) {
  EXPECT_EQ(state_text({.active_start = 3, .summary = "a\nb"}),
            "{\n  \"active_start\": 3,\n  \"summary\": \"a\\nb\"\n}");
  EXPECT_EQ(state_text({}), "{\n  \"active_start\": 0,\n  \"summary\": \"\"\n}");
  EXPECT_EQ(state_text({.active_start = 18446744073709551615u, .summary = "\"\\\t\x01/é"}),
            "{\n  \"active_start\": 18446744073709551615,\n"
            "  \"summary\": \"\\\"\\\\\\t\\u0001/é\"\n}");
  // The projection is the summary plus one newline, so an empty summary gives a one-byte text and
  // not an empty one.
  EXPECT_EQ(summary_projection_text({.active_start = 3, .summary = "a\nb"}), "a\nb\n");
  EXPECT_EQ(summary_projection_text({}), "\n");
}

TEST(CompactionStateTest, ReadingTable) {
  const CompactionState s7{.active_start = 7, .summary = "S"};
  struct Case {
    const char* text;
    std::optional<CompactionState> state;  // nullopt: error starting with `error`
    const char* error;
  };
  // Blank text reads as the default state, while a partial record is an error. Objects take their
  // fields in any order and ignore unknown ones; arrays are positional, with the start index
  // first. Of two bad fields the first in the text is reported, hence the complaint about summary
  // 5 and not about "x".
  const Case cases[] = {
      {"", CompactionState{}, ""},
      {" \n\t\r\f \n", CompactionState{}, ""},
      {R"({"summary":"S","active_start":7,"extra":1})", s7, ""},
      {"[7, \"S\"]", s7, ""},
      {"{\n  \"active_start\": 7,\n  \"summary\": \"S\"\n}", s7, ""},
      {R"({"active_start":7})", std::nullopt, "missing field `summary`"},
      {R"({"summary":"S"})", std::nullopt, "missing field `active_start`"},
      {"{\n  \"active_start\": 7,\n  \"active_start\": 8,\n  \"summary\": \"S\"\n}", std::nullopt,
       "duplicate field `active_start` at line 3 column"},
      {R"({"summary":"S","active_start":7,"summary":"T"})", std::nullopt,
       "duplicate field `summary` at line 1 column"},
      {R"({"active_start":-1,"summary":"S"})", std::nullopt,
       "invalid value: integer `-1`, expected u64"},
      {R"({"summary":5,"active_start":"x"})", std::nullopt,
       "invalid type: integer `5`, expected a string"},
      {R"({"active_start":7,"summary":"S"} x)", std::nullopt, "trailing characters at line 1"},
      {"{\"active_start\":7,", std::nullopt, "EOF while parsing"},
      {"7", std::nullopt, "invalid type: integer `7`, expected struct CompactionState"},
      {"[7]", std::nullopt, "invalid length 1, expected struct CompactionState with 2 elements"},
      {"[7, \"S\", 1]", std::nullopt, "invalid length 3"},
      {"[\"S\", 7]", std::nullopt, "invalid type: string \"S\", expected u64"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message; without it every row would report the same source line.
    SCOPED_TRACE(c.text);
    Result<CompactionState> r = read_compaction_state_json(c.text);
    if (c.state) {
      ASSERT_TRUE(r) << r.error().full();
      EXPECT_EQ(*r, *c.state);
    } else {
      ASSERT_FALSE(r);
      // Compares a prefix, so the rows need not fix the column numbers and other details that
      // follow.
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    }
  }
  // What we write reads back.
  const CompactionState odd{.active_start = 12, .summary = "line\n\"quoted\"\ttab"};
  EXPECT_EQ(read_compaction_state_json(state_text(odd)), odd);
}

// An empty file differs from the default projection, a single newline, so opening replaces it.
// Opening is not an update: it creates no state file and leaves both counters at 0.
TEST_F(CompactionTest, OpeningWithoutStateFileRewritesTheSummaryToOneNewline) {
  write_file(summary_, "");  // as start-up creates it
  std::shared_ptr<CompactionRecord> record = open_ok();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->snapshot(), CompactionState{});
  EXPECT_EQ(read_file(summary_), "\n");
  EXPECT_FALSE(fs::exists(state_));
  EXPECT_FALSE(record->summary_stale());
  EXPECT_EQ(record->projection_generation(), 0u);
  EXPECT_EQ(record->shared_generation()->load(), 0u);
}

TEST_F(CompactionTest, OpeningRepairsAStaleSummaryAndLeavesAnEqualOneAlone) {
  write_file(state_, R"({"summary":"S","active_start":7,"extra":1})");
  write_file(summary_, "old summary\n");
  std::shared_ptr<CompactionRecord> record = open_ok();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->snapshot(), (CompactionState{.active_start = 7, .summary = "S"}));
  EXPECT_EQ(read_file(summary_), "S\n");
  // The state file is read, never rewritten, at start-up.
  EXPECT_EQ(read_file(state_), R"({"summary":"S","active_start":7,"extra":1})");

  // Set back a day so that a rewrite would show as a changed modification time, without sleeping
  // to get past the clock's resolution.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(summary_, old_time);
  // Clears the rename made by the first open, so that the zero expected below covers the second
  // open alone.
  ops_->reset();
  record = open_ok();
  ASSERT_TRUE(record);
  EXPECT_EQ(ops_->calls(FileOp::kRename), 0);
  EXPECT_EQ(fs::last_write_time(summary_), old_time);

  // A missing summary.txt is created.
  fs::remove(summary_);
  ASSERT_TRUE(open_ok());
  EXPECT_EQ(read_file(summary_), "S\n");
}

TEST_F(CompactionTest, OpeningFailsRatherThanDroppingACompaction) {
  // Each fault must stop the start-up and leave summary.txt as it was: treating
  // the state as the default record would rewrite summary.txt and forget the
  // compaction.
  write_file(summary_, "precious\n");

  write_file(state_, R"({"active_start":7})");
  auto r = open_session_context(summary_, {}, ops_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "missing field `summary`");

  write_file(state_, R"({"active_start":7,"summary":"other"})");
  // The state file is valid here and would project to "other", so an open that got past the read
  // error would overwrite the precious text.
  ops_->fail_nth(FileOp::kReadFile, ops_->calls(FileOp::kReadFile) + 1, EIO);
  r = open_session_context(summary_, {}, ops_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Input/output error");
  EXPECT_EQ(r.error().os_error(), EIO);

  // An examination that fails for another reason than absence stops it too.
  ops_->fail_nth(FileOp::kStat, ops_->calls(FileOp::kStat) + 1, EACCES);
  r = open_session_context(summary_, {}, ops_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Permission denied");
  EXPECT_EQ(read_file(summary_), "precious\n");

  // A state file that cannot even be examined (here: its directory is a file).
  const fs::path not_a_dir = dir_ / "plain";
  write_file(not_a_dir, "");
  // ENOTDIR is not taken to mean an absent state file, which would have opened with the default
  // state.
  r = open_session_context(not_a_dir / "summary.txt", {}, ops_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Not a directory");
  EXPECT_EQ(r.error().os_error(), ENOTDIR);

  // A directory in the state file's place cannot be read.
  fs::remove(state_);
  fs::create_directory(state_);
  r = open_session_context(summary_, {}, ops_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_error(), EISDIR);

  EXPECT_EQ(read_file(summary_), "precious\n");
}

TEST_F(CompactionTest, OpeningFailsWhenTheSummaryCannotBeRepaired) {
  write_file(summary_, "other\n");
  // The default state projects to a newline, which differs from "other", so opening has to replace
  // the file and meets the failing rename. Opening reports this as an error, whereas a record
  // already open stays usable with a stale summary.
  ops_->fail_always(FileOp::kRename, EROFS);
  auto r = open_session_context(summary_, {}, ops_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_error(), EROFS);
}

TEST_F(CompactionTest, UpdateWritesStateThenSummaryAndRaisesTheCounters) {
  // Declared before the record that receives its address, so it is destroyed after the local
  // handle to that record.
  async::BlockingPool pool(1, "compaction-test");
  std::shared_ptr<CompactionRecord> record = open_ok(&pool);
  ASSERT_TRUE(record);
  // Taken before the update, so the later check shows that the same counter is raised in place and
  // a holder of the old pointer sees the change.
  std::shared_ptr<std::atomic<uint64_t>> shared = record->shared_generation();

  const CompactionState next{.active_start = 3, .summary = "a\nb"};
  ASSERT_TRUE(record->update(next));
  EXPECT_EQ(read_file(state_), "{\n  \"active_start\": 3,\n  \"summary\": \"a\\nb\"\n}");
  EXPECT_EQ(read_file(summary_), "a\nb\n");
  EXPECT_EQ(snapshot_compaction_state(*record), next);
  EXPECT_EQ(record->projection_generation(), 1u);
  EXPECT_EQ(shared->load(), 1u);
  EXPECT_FALSE(record->summary_stale());

  // Nothing stale: the flush writes nothing.
  const int renames = ops_->calls(FileOp::kRename);
  ASSERT_TRUE(record->flush_summary());
  EXPECT_EQ(ops_->calls(FileOp::kRename), renames);

  // A reopened session sees the update.
  auto reopened = open_ok();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->snapshot(), next);
}

TEST_F(CompactionTest, FailedStateWriteChangesNothing) {
  std::shared_ptr<CompactionRecord> record = open_ok();
  ASSERT_TRUE(record);
  const std::string summary_before = read_file(summary_);
  // The next rename is the state file's. Failing it must stop the update before summary.txt, the
  // snapshot or the counters are touched.
  ops_->fail_nth(FileOp::kRename, ops_->calls(FileOp::kRename) + 1, ENOSPC);
  Status st = record->update({.active_start = 5, .summary = "x"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().os_error(), ENOSPC);
  EXPECT_EQ(record->snapshot(), CompactionState{});
  EXPECT_EQ(read_file(summary_), summary_before);
  EXPECT_FALSE(fs::exists(state_));
  EXPECT_EQ(record->projection_generation(), 0u);
  EXPECT_EQ(record->shared_generation()->load(), 0u);
  EXPECT_FALSE(record->summary_stale());
  // A failure before the rename does not latch.
  EXPECT_TRUE(check_persistence_fault(*record->persistence_fault()));
}

TEST_F(CompactionTest, FailedSummaryWriteIsRepairedByTheFlush) {
  std::shared_ptr<CompactionRecord> record = open_ok();
  ASSERT_TRUE(record);
  // The state file's rename goes through, the summary's does not.
  ops_->fail_nth(FileOp::kRename, ops_->calls(FileOp::kRename) + 2, EIO);
  // With the second rename failing, the new state is on disk and in the snapshot while summary.txt
  // still holds the newline from opening. The update returns an error, yet the generation rises
  // from 0 to 1 because the state did change.
  const CompactionState next{.active_start = 9, .summary = "done"};
  Status st = record->update(next);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().os_error(), EIO);
  EXPECT_EQ(record->snapshot(), next);  // the state file is the authority
  EXPECT_EQ(read_compaction_state_json(read_file(state_)), next);
  EXPECT_EQ(read_file(summary_), "\n");
  EXPECT_TRUE(record->summary_stale());
  EXPECT_EQ(record->projection_generation(), 1u);
  EXPECT_EQ(record->shared_generation()->load(), 1u);

  // A failed flush must keep the stale mark, or the next flush would find nothing to do. The fault
  // hits one call, so the second flush goes through.
  ops_->fail_nth(FileOp::kRename, ops_->calls(FileOp::kRename) + 1, EIO);
  ASSERT_FALSE(record->flush_summary());
  EXPECT_TRUE(record->summary_stale());
  ASSERT_TRUE(record->flush_summary());
  EXPECT_EQ(read_file(summary_), "done\n");
  EXPECT_FALSE(record->summary_stale());
}

TEST_F(CompactionTest, ALatchedFaultStopsEveryLaterUpdate) {
  PersistenceFaultLatch latch = new_persistence_fault_latch();
  auto opened = open_session_context(summary_, {}, ops_, nullptr, latch);
  ASSERT_TRUE(opened);
  std::shared_ptr<CompactionRecord> record = *opened;
  // The record must use the very latch it was given, so that a fault it sets is visible to the
  // other holders.
  EXPECT_EQ(record->persistence_fault(), latch);

  // The state file is renamed into place but its directory cannot be synced and
  // the read-back used for verification fails: durability is unproven.
  ops_->fail_nth(FileOp::kSyncDir, ops_->calls(FileOp::kSyncDir) + 1, EIO);
  ops_->fail_nth(FileOp::kReadFile, ops_->calls(FileOp::kReadFile) + 1, EIO);
  Status st = record->update({.active_start = 1, .summary = "s"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("session state persistence fault at "));
  ASSERT_TRUE(read_persistence_fault(*latch));

  // Both injected faults are used up by now, so this error comes from the latch.
  st = record->update({.active_start = 2, .summary = "t"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("session state persistence fault at "));
  // Not even the first update is adopted in memory, although its state file was renamed into
  // place: the snapshot stays at the default and the generation at 0.
  EXPECT_EQ(record->snapshot(), CompactionState{});
  EXPECT_EQ(record->projection_generation(), 0u);
}

}  // namespace
}  // namespace vesk::session
