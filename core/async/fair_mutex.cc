#include "core/async/fair_mutex.h"

namespace vesk::async {

void FairMutex::lock() {
  std::unique_lock lock(mu_);
  const std::uint64_t ticket = next_ticket_++;
  cv_.wait(lock, [&] { return serving_ == ticket; });
}

bool FairMutex::lock(const CancelToken& cancel) {
  if (cancel.is_cancelled()) return false;
  // Registered before the lock is taken and withdrawn after it is released (the callback
  // needs mu_, and withdrawal waits for a running callback).
  CancelRegistration reg = cancel.on_cancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  const std::uint64_t ticket = next_ticket_++;
  cv_.wait(lock, [&] { return serving_ == ticket || cancel.is_cancelled(); });
  if (!cancel.is_cancelled()) return true;
  if (serving_ == ticket) {
    // Our turn came with the cancel: pass it straight on.
    ++serving_;
    skip_abandoned();
    cv_.notify_all();
  } else {
    abandoned_.insert(ticket);
  }
  return false;
}

bool FairMutex::try_lock() {
  std::lock_guard lock(mu_);
  if (serving_ != next_ticket_) return false;
  ++next_ticket_;
  return true;
}

void FairMutex::unlock() {
  {
    std::lock_guard lock(mu_);
    ++serving_;
    skip_abandoned();
  }
  cv_.notify_all();
}

std::size_t FairMutex::queued_for_test() const {
  std::lock_guard lock(mu_);
  const std::uint64_t taken = next_ticket_ - serving_;  // holder (if any) + waiters + abandoned
  const std::size_t waiting = taken - abandoned_.size();
  return waiting == 0 ? 0 : waiting - 1;
}

void FairMutex::skip_abandoned() {
  while (!abandoned_.empty() && *abandoned_.begin() == serving_) {
    abandoned_.erase(abandoned_.begin());
    ++serving_;
  }
}

}  // namespace vesk::async
