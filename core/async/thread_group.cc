#include "core/async/thread_group.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace vesk::async {

ThreadGroup::ThreadGroup(std::size_t limit)
    : limit_(std::max<std::size_t>(limit, 1)), state_(std::make_shared<State>()) {}

ThreadGroup::~ThreadGroup() {
  close();
  join_ended();
  // Threads still in a body are given up; they hold the shared state and their body.
  for (std::thread& t : threads_) {
    if (t.joinable()) t.detach();
  }
}

bool ThreadGroup::add(Body body) {
  std::size_t index = 0;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return false;
    state_->queue.push_back(std::move(body));
    if (state_->running >= limit_) return true;  // a running thread takes it later
    index = state_->ended.size();
    state_->ended.push_back(false);
    ++state_->running;
  }
  try {
    threads_.emplace_back(&ThreadGroup::work, state_, index);
    return true;
  } catch (const std::system_error&) {
    threads_.emplace_back();
  }
  Body dropped;  // destroyed outside the lock
  std::lock_guard lock(state_->mu);
  --state_->running;
  state_->ended[index] = true;
  if (state_->running > 0) return true;  // another thread runs it
  dropped = std::move(state_->queue.back());
  state_->queue.pop_back();
  return false;
}

void ThreadGroup::close() {
  std::deque<Body> dropped;  // destroyed outside the lock
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  dropped.swap(state_->queue);
}

bool ThreadGroup::wait_until(std::chrono::steady_clock::time_point deadline) {
  bool done = false;
  {
    std::unique_lock lock(state_->mu);
    done = state_->idle.wait_until(lock, deadline, [&] { return state_->running == 0; });
  }
  join_ended();
  return done;
}

void ThreadGroup::wait() {
  {
    std::unique_lock lock(state_->mu);
    state_->idle.wait(lock, [&] { return state_->running == 0; });
  }
  join_ended();
}

std::size_t ThreadGroup::peak() const {
  std::lock_guard lock(state_->mu);
  return state_->peak;
}

void ThreadGroup::work(const std::shared_ptr<State>& state, std::size_t index) {
  for (;;) {
    Body body;
    {
      std::lock_guard lock(state->mu);
      if (state->queue.empty()) {
        --state->running;
        state->ended[index] = true;
        state->idle.notify_all();
        return;
      }
      body = std::move(state->queue.front());
      state->queue.pop_front();
      state->peak = std::max(state->peak, ++state->busy);
    }
    try {
      body();
    } catch (...) {
      // Contained: a body reports its own failures through what it holds.
    }
    body = nullptr;  // what the body held goes before the next one starts
    std::lock_guard lock(state->mu);
    --state->busy;
  }
}

void ThreadGroup::join_ended() {
  std::vector<std::size_t> ended;
  {
    std::lock_guard lock(state_->mu);
    for (std::size_t i = 0; i < state_->ended.size(); ++i) {
      if (state_->ended[i]) ended.push_back(i);
    }
  }
  for (std::size_t i : ended) {
    if (threads_[i].joinable()) threads_[i].join();
  }
}

}  // namespace vesk::async
