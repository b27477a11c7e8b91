// Results shared by the receiving sides of the concurrency kit (Channel, Oneshot).
#pragma once

#include <expected>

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

}  // namespace vesk::async
