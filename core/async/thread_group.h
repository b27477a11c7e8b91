// ThreadGroup: a bounded set of threads owned by one holder, for work that must not run
// on the shared blocking pool (tool calls of a group, sub-agent jobs: each may itself
// wait on that pool).
//
// Bodies run on threads of the group, at most `limit` at a time; further bodies wait
// in the order they were added and start as threads free up (threads are started on
// demand and end when nothing is queued). The holder waits for the bodies, with or
// without a deadline, woken as each thread ends (never polling), and joins every thread
// that has ended. Closing the group drops the bodies that have not started.
//
// Ownership: a body must own (or share) everything it touches. When the holder stops
// waiting at a deadline and lets the group go, threads still running are given up:
// they finish their body and end on their own, touching nothing but the group's shared
// state and what their body holds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vesk::async {

class ThreadGroup {
 public:
  using Body = std::move_only_function<void()>;

  // A group running at most `limit` bodies at once (at least one).
  explicit ThreadGroup(std::size_t limit);
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  // Closes the group, joins the threads that have ended and gives up the others.
  ~ThreadGroup();

  // Queues `body`. Returns false, dropping it unrun, once the group is closed or when no
  // thread could be started to run it. A body that throws is contained.
  bool add(Body body);

  // Drops the bodies that have not started and refuses later ones; running bodies go on.
  void close();

  // Waits until no body runs or waits, at most until `deadline`, and joins the threads
  // that have ended. True when nothing runs any more.
  bool wait_until(std::chrono::steady_clock::time_point deadline);
  // Waits without a deadline.
  void wait();

  // The most bodies that ran at the same time so far.
  std::size_t peak() const;

 private:
  struct State {
    std::mutex mu;  // guards every field below
    std::condition_variable idle;  // notified as each thread ends
    std::deque<Body> queue;
    std::size_t running = 0;  // threads started and not yet ended
    std::size_t busy = 0;     // bodies running now
    std::size_t peak = 0;
    bool closed = false;
    std::vector<bool> ended;  // by thread index: the thread has left its loop
  };

  static void work(const std::shared_ptr<State>& state, std::size_t index);
  void join_ended();

  const std::size_t limit_;
  const std::shared_ptr<State> state_;
  // Touched only by the holder: the threads started, by index (joined ones are empty).
  std::vector<std::thread> threads_;
};

}  // namespace vesk::async
