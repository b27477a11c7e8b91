/*
 * Recognises errors of a disk that takes no more data and gathers them, under one mutex, into a
 * single line for the end of a run. A failure's text goes through `note`, while the counters only
 * add to the tail of the line, so without a noted failure `report` yields nothing whatever was
 * counted.
 */
#include "core/session/storage_failure.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace vesk::session {

bool is_disk_full(const Error& error) {
  static constexpr int kFull[] = {ENOSPC, EDQUOT, EFBIG};
  const std::string text = error.full();
  for (const int e : kFull) {
    // The text search relies on the system's wording from `strerror`, so a reworded error matches
    // only while it still contains that phrase unchanged.
    if (error.os_error() == e || text.find(std::strerror(e)) != std::string::npos) return true;
  }
  return false;
}

bool StorageFailure::note(std::string failure, bool ended_turn) {
  std::lock_guard lock(mu_);
  // With an event-log failure kept, `note(x, true)` replaces it; from then on `first_ended_turn_`
  // is true and every further call returns false.
  if (first_ && (first_ended_turn_ || !ended_turn)) return false;
  first_ = std::move(failure);
  first_ended_turn_ = ended_turn;
  return true;
}

bool StorageFailure::failed() const {
  std::lock_guard lock(mu_);
  return first_.has_value();
}

void StorageFailure::count_lost_event() {
  std::lock_guard lock(mu_);
  ++lost_events_;
}

void StorageFailure::count_unsaved_file() {
  std::lock_guard lock(mu_);
  ++unsaved_files_;
}

void StorageFailure::note_unflushed_log() {
  std::lock_guard lock(mu_);
  unflushed_log_ = true;
}

bool StorageFailure::failed_at_end() const {
  std::lock_guard lock(mu_);
  // Lost events are left out here: they show in the report but do not by themselves make the end
  // of the run fail.
  return unsaved_files_ > 0 || unflushed_log_;
}

std::optional<std::string> StorageFailure::report() const {
  std::lock_guard lock(mu_);
  if (!first_) return std::nullopt;
  std::vector<std::string> since;
  if (lost_events_ > 0) since.push_back(fmt::format("{} event(s) not logged", lost_events_));
  if (unsaved_files_ > 0) since.push_back(fmt::format("{} file(s) not saved", unsaved_files_));
  return fmt::format("the disk refused the session's data: {}; free space, then resume with "
                     "--continue{}",
                     *first_,
                     since.empty() ? std::string()
                                   : fmt::format(" (since then: {})", fmt::join(since, ", ")));
}

}  // namespace vesk::session
