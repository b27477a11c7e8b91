// BlockingPool: a fixed set of worker threads for blocking file and process work.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/async/oneshot.h"

namespace vesk::async {

// Runs submitted jobs on `threads` workers in submission order (several at once). A job that
// throws is contained: the worker goes on with the next job. Jobs must not wait for other jobs
// of the same pool (all workers could be waiting). Destruction stops taking jobs, runs the
// ones already queued, and joins the workers.
class BlockingPool {
 public:
  using Job = std::move_only_function<void()>;

  // `threads` workers (at least one), named `name` (cut to the system's 15 characters).
  explicit BlockingPool(std::size_t threads, std::string name = "vesk-blocking");
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool();

  // Queues `job`. Returns false, dropping it unrun, once shutdown has begun.
  bool submit(Job job);

  // Queues `f` and returns the receiving end of its result (std::monostate for a void `f`).
  // The receiver sees `closed` (nullopt) if `f` throws or the pool refused the job. Dropping
  // the receiver does not stop `f`; pass it a CancelToken for that.
  template <class F>
  auto spawn(F&& f) {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    using V = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    auto [tx, rx] = make_oneshot<V>();
    submit([f = std::forward<F>(f), tx = std::move(tx)]() mutable {
      if constexpr (std::is_void_v<R>) {
        f();
        tx.send(std::monostate{});
      } else {
        tx.send(f());
      }
    });
    return std::move(rx);
  }

  // Stops taking jobs, runs the queued ones, joins the workers. Idempotent; must not be
  // called from a job of this pool.
  void shutdown();

  std::size_t thread_count() const { return workers_.size(); }

 private:
  void work();

  // mu_ guards queue_ and stopping_; cv_ wakes idle workers.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;  // touched only by the constructor and shutdown()
  std::mutex shutdown_mu_;            // serialises concurrent shutdown() calls
};

}  // namespace vesk::async
