// ThreadCache: threads kept for reuse by jobs that each need a thread of their own for a
// while (a request waiting for its response to begin, a response's stream reader), so
// that a thread is not started and ended for every such job.
//
// Every job starts at once: on an idle thread when there is one, else on a new thread.
// So there are never more threads than jobs running at the same time plus `keep` idle
// ones; a thread that finishes a job while `keep` others are idle ends. Destruction
// waits for the running jobs and joins every thread. A cache may be destroyed by one of
// its own jobs (the job dropped the cache's last owner): every other thread is joined,
// and the calling thread, which cannot join itself, shares ownership of the cache's
// state, runs what is still queued and ends on its own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/async/oneshot.h"

namespace vesk::async {

class ThreadCache {
 public:
  using Body = std::move_only_function<void()>;

  // Keeps at most `keep` idle threads, named `name` (cut to the system's 15 characters).
  explicit ThreadCache(std::size_t keep, std::string name = "vesk-worker");
  ThreadCache(const ThreadCache&) = delete;
  ThreadCache& operator=(const ThreadCache&) = delete;
  // Waits for the running jobs and joins the threads.
  ~ThreadCache();

  // Runs `body` on a thread of the cache. The receiver gets its value once the body has
  // returned (or thrown: the exception is contained) and everything it held is destroyed,
  // which is what joining a thread of its own would wait for. Throws std::system_error
  // when no thread could be started (`body` is then dropped unrun).
  OneshotReceiver<std::monostate> run(Body body);

  // Threads alive now (running a job or idle).
  std::size_t thread_count() const;
  // Threads started and not yet joined: those alive and those that have ended, which
  // the next run() or the destruction joins.
  std::size_t unjoined_count() const;

 private:
  struct Job {
    Body body;
    OneshotSender<std::monostate> done;
  };
  struct State {
    mutable std::mutex mu;  // guards every field
    std::condition_variable wake;
    std::deque<Job> queue;
    std::size_t idle = 0;
    bool stopping = false;
    std::vector<std::thread> threads;         // started and not yet joined
    std::vector<std::thread::id> retired;     // have left their loop, to be joined
  };

  static void work(const std::shared_ptr<State>& state, std::size_t keep);
  void join_retired();

  const std::size_t keep_;
  const std::string name_;
  // Shared with every thread, which may outlive the cache when a job destroys it.
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vesk::async
