// Channel<T>: a FIFO queue between threads, bounded or unbounded.
//
// A Channel can be used directly (shared by reference or through a shared_ptr, closed
// explicitly), or through make_channel(), whose Sender/Receiver handles track liveness: when
// the last Sender is gone the channel closes (the receiver drains what is left, then sees
// `closed`); when the Receiver is gone the channel closes and sends fail.
//
// Every blocking operation has an overload taking a CancelToken; cancelling it wakes the wait
// at once. A cancelled token wins over a ready item or free room.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/async/recv.h"
#include "core/cancel.h"

namespace vesk::async {

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
struct ChannelPair;
template <class T>
class Channel;

// A new channel (see Channel's constructor for `capacity`) with its two handles.
template <class T>
ChannelPair<T> make_channel(std::size_t capacity = std::numeric_limits<std::size_t>::max());

template <class T>
class Channel : public ReceiveForms<Channel<T>, T> {
 public:
  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  // A channel holding at most `capacity` items (a capacity of 0 is taken as 1), or an
  // unbounded one when `capacity` is kUnbounded.
  explicit Channel(std::size_t capacity = kUnbounded) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Appends `value`, blocking while the channel is full. Returns false (dropping `value`) when
  // the channel is or becomes closed, or when `cancel` is cancelled first.
  bool send(T value) { return send_impl(std::move(value), nullptr); }
  bool send(T value, const CancelToken& cancel) { return send_impl(std::move(value), &cancel); }

  // Appends without blocking. `value` is moved from only when the result is `ok`.
  TrySend try_send(T&& value) { return try_send_impl(std::move(value)); }
  TrySend try_send(const T& value) { return try_send_impl(value); }

  // recv(), recv(cancel), recv_for(timeout[, cancel]) and try_recv() (see ReceiveForms)
  // take the oldest item, waiting while the channel is empty and open; once it is closed
  // and drained they end with `closed` (nullopt from recv()).

  // Closes the channel: later sends fail and blocked senders return false; receivers drain
  // what is queued and then see `closed`. Idempotent.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool is_closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Number of queued items.
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  friend class Sender<T>;
  friend class Receiver<T>;
  friend class ReceiveForms<Channel<T>, T>;
  using TimePoint = std::chrono::steady_clock::time_point;

  // Wakes every wait so that it re-checks its token; runs on the cancelling thread.
  CancelRegistration wake_on(const CancelToken* cancel) {
    if (cancel == nullptr) return CancelRegistration();
    return cancel->on_cancel([this] {
      std::lock_guard lock(mu_);
      not_empty_.notify_all();
      not_full_.notify_all();
    });
  }

  bool send_impl(T&& value, const CancelToken* cancel) {
    // Declared before the lock so that it is withdrawn after the lock is released: withdrawal
    // may wait for a callback that needs the lock.
    CancelRegistration reg;
    std::unique_lock lock(mu_);
    bool registered = false;
    for (;;) {
      if (closed_) return false;
      if (cancel != nullptr && cancel->is_cancelled()) return false;
      if (queue_.size() < capacity_) break;
      if (cancel != nullptr && !registered) {
        lock.unlock();
        reg = wake_on(cancel);
        lock.lock();
        registered = true;
        continue;
      }
      not_full_.wait(lock);
    }
    queue_.push_back(std::move(value));
    not_empty_.notify_all();
    return true;
  }

  template <class U>
  TrySend try_send_impl(U&& value) {
    std::lock_guard lock(mu_);
    if (closed_) return TrySend::closed;
    if (queue_.size() >= capacity_) return TrySend::full;
    queue_.push_back(std::forward<U>(value));
    not_empty_.notify_all();
    return TrySend::ok;
  }

  RecvResult<T> recv_impl(const CancelToken* cancel, std::optional<TimePoint> deadline) {
    CancelRegistration reg;  // see send_impl for why it comes first
    std::unique_lock lock(mu_);
    bool registered = false;
    for (;;) {
      if (cancel != nullptr && cancel->is_cancelled()) return std::unexpected(RecvError::cancelled);
      if (!queue_.empty()) {
        T value = std::move(queue_.front());
        queue_.pop_front();
        not_full_.notify_all();
        return value;
      }
      if (closed_) return std::unexpected(RecvError::closed);
      if (deadline && std::chrono::steady_clock::now() >= *deadline) {
        return std::unexpected(RecvError::timeout);
      }
      if (cancel != nullptr && !registered) {
        lock.unlock();
        reg = wake_on(cancel);
        lock.lock();
        registered = true;
        continue;
      }
      if (deadline) {
        not_empty_.wait_until(lock, *deadline);
      } else {
        not_empty_.wait(lock);
      }
    }
  }

  // Sender/Receiver bookkeeping.
  void add_sender() {
    std::lock_guard lock(mu_);
    ++senders_;
  }
  void drop_sender() {
    std::lock_guard lock(mu_);
    if (--senders_ == 0) {
      closed_ = true;
      not_empty_.notify_all();
      not_full_.notify_all();
    }
  }
  void drop_receiver() {
    std::deque<T> doomed;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      doomed.swap(queue_);
      not_empty_.notify_all();
      not_full_.notify_all();
    }
    // The items are destroyed outside the lock: their destructors may do anything.
  }

  const std::size_t capacity_;
  // mu_ guards everything below; not_empty_ wakes receivers, not_full_ wakes senders.
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> queue_;
  bool closed_ = false;
  std::size_t senders_ = 0;  // live Sender handles (only when made by make_channel)
};

// The sending handle of a channel made by make_channel(). Copyable; the channel closes when
// the last copy is destroyed. A moved-from Sender must not be used.
template <class T>
class Sender {
 public:
  Sender(const Sender& other) : ch_(other.ch_) {
    if (ch_) ch_->add_sender();
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(ch_, other.ch_);
    return *this;
  }
  ~Sender() {
    if (ch_) ch_->drop_sender();
  }

  bool send(T value) const { return ch_->send(std::move(value)); }
  bool send(T value, const CancelToken& cancel) const {
    return ch_->send(std::move(value), cancel);
  }
  TrySend try_send(T&& value) const { return ch_->try_send(std::move(value)); }
  TrySend try_send(const T& value) const { return ch_->try_send(value); }
  // Closes the channel for everyone.
  void close() const { ch_->close(); }
  // True once the channel is closed, for instance because the Receiver is gone.
  bool is_closed() const { return ch_->is_closed(); }

 private:
  template <class U>
  friend ChannelPair<U> make_channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<Channel<T>> ch) : ch_(std::move(ch)) { ch_->add_sender(); }
  std::shared_ptr<Channel<T>> ch_;
};

// The receiving handle of a channel made by make_channel(). Move-only; destroying it closes
// the channel and drops the queued items.
template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      if (ch_) ch_->drop_receiver();
      ch_ = std::move(other.ch_);
    }
    return *this;
  }
  ~Receiver() {
    if (ch_) ch_->drop_receiver();
  }

  std::optional<T> recv() const { return ch_->recv(); }
  RecvResult<T> recv(const CancelToken& cancel) const { return ch_->recv(cancel); }
  RecvResult<T> recv_for(std::chrono::nanoseconds timeout) const { return ch_->recv_for(timeout); }
  RecvResult<T> recv_for(std::chrono::nanoseconds timeout, const CancelToken& cancel) const {
    return ch_->recv_for(timeout, cancel);
  }
  RecvResult<T> try_recv() const { return ch_->try_recv(); }
  // Stops further sends; what is queued can still be received.
  void close() const { ch_->close(); }
  bool is_closed() const { return ch_->is_closed(); }
  std::size_t size() const { return ch_->size(); }

 private:
  template <class U>
  friend ChannelPair<U> make_channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<Channel<T>> ch) : ch_(std::move(ch)) {}
  std::shared_ptr<Channel<T>> ch_;
};

template <class T>
struct ChannelPair {
  Sender<T> sender;
  Receiver<T> receiver;
};

template <class T>
ChannelPair<T> make_channel(std::size_t capacity) {
  auto ch = std::make_shared<Channel<T>>(capacity);
  return ChannelPair<T>{Sender<T>(ch), Receiver<T>(ch)};
}

}  // namespace vesk::async
