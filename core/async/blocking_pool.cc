#include "core/async/blocking_pool.h"

#include <pthread.h>

#include <algorithm>

namespace vesk::async {

BlockingPool::BlockingPool(std::size_t threads, std::string name) {
  threads = std::max<std::size_t>(threads, 1);
  if (name.size() > 15) name.resize(15);
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    workers_.emplace_back([this] { work(); });
    pthread_setname_np(workers_.back().native_handle(), name.c_str());
  }
}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::submit(Job job) {
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      queue_.push_back(std::move(job));
      cv_.notify_one();
      return true;
    }
  }
  // Refused: `job` (and whatever it owns, such as a reply sender) dies here, outside the lock.
  return false;
}

void BlockingPool::shutdown() {
  std::lock_guard serial(shutdown_mu_);
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  for (std::thread& t : workers_) {
    if (t.joinable()) t.join();
  }
}

void BlockingPool::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping and drained
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      job();
    } catch (...) {
      // Contained: the job's owner learns of the failure through its own channel (a spawned
      // job's receiver sees the reply sender dropped).
    }
    // Destroyed before the next wait, so a reply sender inside is released promptly.
    job = nullptr;
  }
}

}  // namespace vesk::async
