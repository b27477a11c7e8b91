#include "core/async/thread_cache.h"

#include <pthread.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace vesk::async {
namespace {

// Joins `t`, or lets it go when it is the calling thread: a job of the cache dropped the
// cache's last owner. That thread holds the shared state, so it finishes its loop on
// memory it owns (running what is still queued) and ends without anyone joining it.
void join_or_release(std::thread& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
  } else {
    t.join();
  }
}

}  // namespace

ThreadCache::ThreadCache(std::size_t keep, std::string name) : keep_(keep), name_(std::move(name)) {}

ThreadCache::~ThreadCache() {
  std::vector<std::thread> threads;
  {
    // One step: a thread that has seen the stop knows that every thread started before
    // it is in the first round below.
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    state_->wake.notify_all();
    threads.swap(state_->threads);
  }
  // A running job may still start another one; it is joined on the next round.
  while (!threads.empty()) {
    for (std::thread& t : threads) join_or_release(t);
    threads.clear();
    std::lock_guard lock(state_->mu);
    threads.swap(state_->threads);
  }
}

OneshotReceiver<std::monostate> ThreadCache::run(Body body) {
  join_retired();
  auto [done, receiver] = make_oneshot<std::monostate>();
  std::unique_lock lock(state_->mu);
  state_->queue.push_back(Job{std::move(body), std::move(done)});
  if (state_->idle >= state_->queue.size()) {
    state_->wake.notify_one();
    return std::move(receiver);
  }
  try {
    state_->threads.emplace_back([state = state_, keep = keep_] { work(state, keep); });
  } catch (...) {
    Job dropped = std::move(state_->queue.back());
    state_->queue.pop_back();
    lock.unlock();  // what the job holds goes outside the lock
    throw;
  }
  std::string name = name_.substr(0, 15);
  pthread_setname_np(state_->threads.back().native_handle(), name.c_str());
  return std::move(receiver);
}

std::size_t ThreadCache::thread_count() const {
  std::lock_guard lock(state_->mu);
  return state_->threads.size() - state_->retired.size();
}

std::size_t ThreadCache::unjoined_count() const {
  std::lock_guard lock(state_->mu);
  return state_->threads.size();
}

void ThreadCache::work(const std::shared_ptr<State>& shared, std::size_t keep) {
  State& state = *shared;
  // The last job's end is reported once this thread is counted idle (or is leaving), so
  // a caller that waited for it and runs the next job finds this thread free.
  std::optional<OneshotSender<std::monostate>> finished;
  std::unique_lock lock(state.mu);
  for (;;) {
    if (state.queue.empty()) {
      if (state.stopping || state.idle >= keep) {
        state.retired.push_back(std::this_thread::get_id());
        if (finished) finished->send(std::monostate{});
        return;
      }
      ++state.idle;
      if (finished) finished->send(std::monostate{});
      finished.reset();
      state.wake.wait(lock, [&] { return state.stopping || !state.queue.empty(); });
      --state.idle;
      continue;
    }
    // Before the next job, which may run for long (or wait for the caller of this one).
    if (finished) finished->send(std::monostate{});
    finished.reset();
    Job job = std::move(state.queue.front());
    state.queue.pop_front();
    lock.unlock();
    try {
      job.body();
    } catch (...) {
      // Contained: a job reports its own failures through what it holds.
    }
    // What the body held goes before its end is reported.
    job.body = nullptr;
    finished.emplace(std::move(job.done));
    lock.lock();
  }
}

void ThreadCache::join_retired() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(state_->mu);
    if (state_->retired.empty()) return;
    auto& threads = state_->threads;
    for (const std::thread::id id : state_->retired) {
      auto it = std::find_if(threads.begin(), threads.end(),
                             [&](const std::thread& t) { return t.get_id() == id; });
      if (it == threads.end()) continue;
      ended.push_back(std::move(*it));
      threads.erase(it);
    }
    state_->retired.clear();
  }
  for (std::thread& t : ended) join_or_release(t);
}

}  // namespace vesk::async
