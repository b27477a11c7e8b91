#include "core/async/notify.h"

#include "core/base/deadline.h"

namespace vesk::async {

std::uint64_t Notify::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

void Notify::notify_all() {
  {
    std::lock_guard lock(mu_);
    ++generation_;
  }
  cv_.notify_all();
}

void Notify::wait_changed(std::uint64_t seen) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return generation_ != seen; });
}

bool Notify::wait_changed(std::uint64_t seen, std::chrono::nanoseconds timeout) {
  const auto deadline = base::deadline_after(timeout);
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return generation_ != seen; });
}

bool Notify::wait_changed(std::uint64_t seen, const CancelToken& cancel) {
  // Registered before the lock is taken and withdrawn after it is released: the callback takes
  // the lock, and withdrawal waits for a running callback.
  CancelRegistration reg = cancel.on_cancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return generation_ != seen || cancel.is_cancelled(); });
  return generation_ != seen;
}

}  // namespace vesk::async
