// Results and receive forms shared by the receiving sides of the concurrency kit
// (Channel, Oneshot).
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <utility>

#include "core/base/deadline.h"
#include "core/cancel.h"

namespace vesk::async {

// Why a receive returned without a value.
enum class RecvError {
  timeout,    // nothing arrived before the deadline (for try_recv: nothing was ready)
  closed,     // the sending side is closed or gone and nothing is left to receive
  cancelled,  // the CancelToken passed to the receive was cancelled
};

template <class T>
using RecvResult = std::expected<T, RecvError>;

// Result of a send that never blocks.
enum class TrySend { ok, full, closed };

// The receive forms of a receiving side, all built on the one wait of `Derived`:
//   RecvResult<T> recv_impl(const CancelToken* cancel,
//                           std::optional<std::chrono::steady_clock::time_point> deadline);
// (no token: not cancellable; no deadline: waits for a value or the end; a deadline in
// the past: only looks). `Derived` befriends this class when recv_impl is private.
template <class Derived, class T>
class ReceiveForms {
 public:
  // Blocks for a value; nullopt when no value will come any more (`closed`).
  std::optional<T> recv() {
    auto r = self().recv_impl(nullptr, std::nullopt);
    if (!r) return std::nullopt;
    return std::optional<T>(std::move(*r));
  }
  // Like recv(), but also ends (with `cancelled`) when `cancel` is cancelled.
  RecvResult<T> recv(const CancelToken& cancel) { return self().recv_impl(&cancel, std::nullopt); }
  // Like recv(), but gives up (with `timeout`) after `timeout`.
  RecvResult<T> recv_for(std::chrono::nanoseconds timeout) {
    return self().recv_impl(nullptr, base::deadline_after(timeout));
  }
  RecvResult<T> recv_for(std::chrono::nanoseconds timeout, const CancelToken& cancel) {
    return self().recv_impl(&cancel, base::deadline_after(timeout));
  }
  // A value that is ready now; `timeout` when none is ready yet.
  RecvResult<T> try_recv() {
    return self().recv_impl(nullptr, std::chrono::steady_clock::time_point{});
  }

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
};

}  // namespace vesk::async
