#include "core/session/storage_failure.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

#include "core/base/error.h"

namespace vesk::session {
namespace {

// The report keeps the failure that ended the turn, which says what was not stored, in
// place of a first one that ended nothing (an event-log line, counted as lost); once one
// that ended a turn is kept, no later failure replaces it, and the failures after the
// first are only counted.
TEST(StorageFailureTest, TheReportKeepsTheFailureThatEndedTheTurn) {
  const std::string event_line = "failed to write event log /s/events.jsonl: No space left on device";
  const std::string turn_end = "failed to write /s/conversation.jsonl: No space left on device";
  const std::string later = "failed to write /s/todos.json: No space left on device";
  StorageFailure storage;
  EXPECT_FALSE(storage.failed());
  EXPECT_EQ(storage.report(), std::nullopt);
  EXPECT_TRUE(storage.note(event_line));
  storage.count_lost_event();
  EXPECT_TRUE(storage.failed());
  EXPECT_FALSE(storage.note("failed to write event log again: No space left on device"));
  EXPECT_TRUE(storage.note(turn_end, true));
  EXPECT_FALSE(storage.note(later, true));
  EXPECT_FALSE(storage.note(event_line));
  storage.count_unsaved_file();
  const std::optional<std::string> report = storage.report();
  ASSERT_TRUE(report);
  EXPECT_NE(report->find(turn_end), std::string::npos) << *report;
  EXPECT_EQ(report->find(event_line), std::string::npos) << *report;
  EXPECT_EQ(report->find(later), std::string::npos) << *report;
  EXPECT_NE(report->find("1 event(s) not logged, 1 file(s) not saved"), std::string::npos)
      << *report;

  // A failure that ended the turn, noted first, stays.
  StorageFailure first;
  EXPECT_TRUE(first.note(turn_end, true));
  EXPECT_FALSE(first.note(event_line));
  EXPECT_NE(first.report()->find(turn_end), std::string::npos) << *first.report();
}

// A disk refusing data is ENOSPC, EDQUOT or EFBIG, carried as its errno or named in the
// text of an error reworded on its way up; only such a failure after the one noted is
// covered by it.
TEST(StorageFailureTest, OnlyADiskRefusingDataIsCovered) {
  StorageFailure storage;
  const Error full = Error::from_errno("write", ENOSPC);
  EXPECT_FALSE(storage.covers(full)) << "covered before any failure";
  ASSERT_TRUE(storage.note(full.full()));
  const struct {
    Error error;
    bool covered;
  } cases[] = {
      {full, true},
      {Error::from_errno("write", EDQUOT), true},
      {Error::from_errno("write", EFBIG), true},
      {Error("event log lost 2 event(s): File too large"), true},
      {Error("flush failed: No space left on device").context("usage flush"), true},
      {Error::from_errno("write", EIO), false},
      {Error::from_errno("open", EACCES), false},
      {Error("the disk is almost full"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_disk_full(c.error), c.covered) << c.error.full();
    EXPECT_EQ(storage.covers(c.error), c.covered) << c.error.full();
  }
}

}  // namespace
}  // namespace vesk::session
