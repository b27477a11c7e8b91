// Tasks of the runtime: a body run on a thread of its own whose end can be awaited
// with a deadline. A thread is never killed: `abort` cancels the task's token and,
// when the body has not ended within a short grace, stops waiting for it (the thread
// is detached and ends on its own, or with the process). An exception that escapes the
// body is caught at the thread's edge and becomes the task's failure text.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "core/cancel.h"

namespace vesk::runtime {

// How long an aborted task may take to notice its cancelled token.
inline constexpr std::chrono::milliseconds kTaskAbortGrace{100};

template <class T>
struct TaskEnd {
  enum class Kind { Finished, Failed, Cancelled };
  Kind kind = Kind::Finished;
  std::optional<T> value;  // Finished only
  std::string failure;     // Failed and Cancelled: what ended it
};

template <class T>
class Task {
 public:
  // Runs `body` (callable with the task's token, returning T; may be move-only) on a
  // new thread.
  template <class F>
  static Task spawn(F body, CancelToken cancel = CancelToken()) {
    Task task(std::move(cancel));
    auto state = task.state_;
    try {
      task.thread_ = std::thread([state, body = std::move(body), token = task.cancel_]() mutable {
        TaskEnd<T> end;
        try {
          end.value.emplace(body(token));
        } catch (const std::exception& e) {
          end.kind = TaskEnd<T>::Kind::Failed;
          end.failure = e.what();
        } catch (...) {
          end.kind = TaskEnd<T>::Kind::Failed;
          end.failure = "unknown failure";
        }
        std::lock_guard lock(state->mu);
        state->end = std::move(end);
        state->cv.notify_all();
      });
    } catch (const std::exception& e) {
      std::lock_guard lock(state->mu);
      state->end = TaskEnd<T>{TaskEnd<T>::Kind::Failed, std::nullopt,
                              std::string("failed to start task: ") + e.what()};
    }
    return task;
  }

  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      release_thread();
      state_ = std::move(other.state_);
      cancel_ = std::move(other.cancel_);
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  // Never waits: an ended thread is joined, a running one detached.
  ~Task() { release_thread(); }

  // The task's end when it comes within `timeout`; nullopt while it still runs.
  std::optional<TaskEnd<T>> wait_for(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(state_->mu);
    if (!state_->cv.wait_for(lock, timeout, [&] { return state_->end.has_value(); })) {
      return std::nullopt;
    }
    return state_->end;
  }
  TaskEnd<T> wait() {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->end.has_value(); });
    return *state_->end;
  }
  bool is_finished() const {
    std::lock_guard lock(state_->mu);
    return state_->end.has_value();
  }

  // Cancels the token and waits up to `grace`; a body still running then is given up
  // and reported as cancelled.
  TaskEnd<T> abort(std::chrono::nanoseconds grace = kTaskAbortGrace) {
    cancel_.cancel();
    if (auto end = wait_for(grace)) return *end;
    if (thread_.joinable()) thread_.detach();
    return TaskEnd<T>{TaskEnd<T>::Kind::Cancelled, std::nullopt, "task was cancelled"};
  }

  const CancelToken& cancel_token() const { return cancel_; }

 private:
  struct State {
    mutable std::mutex mu;  // guards end
    std::condition_variable cv;
    std::optional<TaskEnd<T>> end;
  };

  explicit Task(CancelToken cancel)
      : state_(std::make_shared<State>()), cancel_(std::move(cancel)) {}

  void release_thread() {
    if (!thread_.joinable()) return;
    if (is_finished()) {
      thread_.join();  // the body has ended; only the thread's exit remains
    } else {
      thread_.detach();
    }
  }

  std::shared_ptr<State> state_;
  CancelToken cancel_;
  std::thread thread_;
};

}  // namespace vesk::runtime
