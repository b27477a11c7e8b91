// The run's one report of a disk that refused its data (no space, a quota, a file-size
// limit). The first such failure is kept with the file it names; the later failures of
// the same cause (event-log lines not written, statistics or usage not saved) are only
// counted. Whoever would have said one of them says nothing, and the run says the whole
// once, at its end, in one line naming the file and what to do.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/base/error.h"

namespace vesk::session {

// Whether `error` is a disk refusing data: ENOSPC, EDQUOT or EFBIG, carried as its errno
// or named in its text (an error reworded on its way up keeps only the text).
bool is_disk_full(const Error& error);

// Thread-safe; shared by the writers of one run.
class StorageFailure {
 public:
  // Keeps `failure` (the text naming the file and the system's reason) when it is the
  // run's first; a later one is a consequence and only counted. A failure that ended the
  // turn (`ended_turn`) is kept in place of a first one that ended nothing (an event-log
  // line, counted as lost all the same): it says what was not stored. True when kept.
  bool note(std::string failure, bool ended_turn = false);
  // Whether a failure was noted.
  bool failed() const;
  // Whether `error` is a consequence of the failure noted: the disk refusing data after it.
  bool covers(const Error& error) const { return failed() && is_disk_full(error); }
  // One event-log line that could not be written.
  void count_lost_event();
  // One of the session's files saved at the end of a run that could not be.
  void count_unsaved_file();
  // The event log's flush at the end of a run failed (its lines already counted).
  void note_unflushed_log();
  // Whether a flush at the end of the run failed for the cause noted: the run ends with
  // an error, as for any failed shutdown.
  bool failed_at_end() const;

  // "the disk refused the session's data: {failure}; free space, then resume with
  // --continue ({n} event(s) not logged, {m} file(s) not saved since)", the counts only
  // when there are some; none before a failure.
  std::optional<std::string> report() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> first_;
  bool first_ended_turn_ = false;
  uint64_t lost_events_ = 0;
  uint64_t unsaved_files_ = 0;
  bool unflushed_log_ = false;
};

}  // namespace vesk::session
