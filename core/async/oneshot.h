// Oneshot<T>: a single reply from one thread to another.
//
// make_oneshot<T>() returns the two ends. The sender sends at most once; if it is destroyed
// without sending, the receiver sees `closed` (nullopt from recv()). The sender can tell when
// the receiver is gone (is_closed()), for instance to skip work nobody waits for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/async/recv.h"
#include "core/cancel.h"

namespace vesk::async {

namespace detail {

// mu guards every field; cv wakes the receiver.
template <class T>
struct OneshotState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_done = false;  // sent, or the sender is gone
  bool receiver_gone = false;
};

}  // namespace detail

template <class T>
struct Oneshot;
template <class T>
Oneshot<T> make_oneshot();

// The sending end. Move-only; a moved-from or spent sender must not send again.
template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      finish();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { finish(); }

  // Delivers `value`. Returns false (dropping `value`) when the receiver is gone or this
  // sender was already used. The sender is spent afterwards either way.
  bool send(T value) {
    if (!state_) return false;
    std::optional<T> doomed;  // a refused value is destroyed outside the lock
    bool delivered = false;
    {
      std::lock_guard lock(state_->mu);
      if (state_->receiver_gone) {
        doomed.emplace(std::move(value));
      } else {
        state_->value.emplace(std::move(value));
        delivered = true;
      }
      state_->sender_done = true;
      state_->cv.notify_all();
    }
    state_.reset();
    return delivered;
  }

  // True when nobody will receive: the receiver is gone, or this sender is spent.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->receiver_gone;
  }

 private:
  friend Oneshot<T> make_oneshot<T>();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  void finish() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    state_->sender_done = true;
    state_->cv.notify_all();
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

// The receiving end. Move-only; the value can be taken once, later receives see `closed`.
template <class T>
class OneshotReceiver : public ReceiveForms<OneshotReceiver<T>, T> {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { close(); }

  // recv(), recv(cancel), recv_for(timeout[, cancel]) and try_recv() (see ReceiveForms)
  // wait for the value; when the sender was dropped without sending, or the value was
  // already taken, they end with `closed` (nullopt from recv()).

  // Tells the sender nobody will receive, and drops a value that already arrived.
  void close() {
    if (!state_) return;
    std::optional<T> doomed;
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_gone = true;
      doomed.swap(state_->value);
    }
    state_.reset();
  }

 private:
  friend Oneshot<T> make_oneshot<T>();
  friend class ReceiveForms<OneshotReceiver<T>, T>;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

  RecvResult<T> recv_impl(const CancelToken* cancel,
                          std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!state_) return std::unexpected(RecvError::closed);
    detail::OneshotState<T>& s = *state_;
    CancelRegistration reg;  // withdrawn after the lock is released (see Channel)
    if (cancel != nullptr) {
      reg = cancel->on_cancel([&s] {
        std::lock_guard lock(s.mu);
        s.cv.notify_all();
      });
    }
    std::unique_lock lock(s.mu);
    for (;;) {
      if (cancel != nullptr && cancel->is_cancelled()) return std::unexpected(RecvError::cancelled);
      if (s.value) {
        RecvResult<T> r(std::move(*s.value));
        s.value.reset();
        s.receiver_gone = true;  // taken: the receiver is done
        return r;
      }
      if (s.sender_done) return std::unexpected(RecvError::closed);
      if (deadline) {
        if (std::chrono::steady_clock::now() >= *deadline) {
          return std::unexpected(RecvError::timeout);
        }
        s.cv.wait_until(lock, *deadline);
      } else {
        s.cv.wait(lock);
      }
    }
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

// The two ends of a new one-shot reply; `auto [tx, rx] = make_oneshot<T>();`.
template <class T>
struct Oneshot {
  OneshotSender<T> sender;
  OneshotReceiver<T> receiver;
};

template <class T>
Oneshot<T> make_oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return Oneshot<T>{OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace vesk::async
