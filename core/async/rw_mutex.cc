/*
 * A writer counts itself as waiting before it sleeps, and readers stay out while that count is
 * above zero. The readers already inside drain, and the last one out wakes a writer. Separate
 * condition variables keep the two kinds of wake-up apart.
 */
#include "core/async/rw_mutex.h"

namespace vesk::async {

void WriterFirstSharedMutex::lock() {
  std::unique_lock lock(mu_);
  ++waiting_writers_;
  writers_cv_.wait(lock, [this] { return !writer_ && readers_ == 0; });
  // Lowered under the same lock that sets writer_, so no reader can slip in between waiting and
  // holding.
  --waiting_writers_;
  writer_ = true;
}

bool WriterFirstSharedMutex::try_lock() {
  std::lock_guard lock(mu_);
  if (writer_ || readers_ > 0) return false;
  writer_ = true;
  return true;
}

void WriterFirstSharedMutex::unlock() {
  {
    std::lock_guard lock(mu_);
    writer_ = false;
  }
  // A queued writer goes next; readers re-check and keep waiting while one is queued.
  writers_cv_.notify_one();
  readers_cv_.notify_all();
}

void WriterFirstSharedMutex::lock_shared() {
  std::unique_lock lock(mu_);
  readers_cv_.wait(lock, [this] { return !writer_ && waiting_writers_ == 0; });
  ++readers_;
}

bool WriterFirstSharedMutex::try_lock_shared() {
  std::lock_guard lock(mu_);
  if (writer_ || waiting_writers_ > 0) return false;
  ++readers_;
  return true;
}

void WriterFirstSharedMutex::unlock_shared() {
  bool last = false;
  {
    std::lock_guard lock(mu_);
    last = --readers_ == 0;
  }
  if (last) writers_cv_.notify_one();
}

std::size_t WriterFirstSharedMutex::waiting_writers_for_test() const {
  std::lock_guard lock(mu_);
  return waiting_writers_;
}

}  // namespace vesk::async
