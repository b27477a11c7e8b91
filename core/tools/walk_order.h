// The scheduling of a tree search: the calling thread walks, a few helper threads do the
// per-file work while it does, and the results come back to the calling thread in walk
// order. At most a window of files is in flight, and a budget bounds the bytes of the
// results waiting, so memory stays bounded however far the helpers could run ahead;
// the calling thread does the work itself when no helper has taken it, so the search
// never waits on a thread that cannot start. An exception thrown by the work or by the
// consumer ends the search as its failure.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/tools/text_stream.h"
#include "core/tools/walk.h"

namespace vesk::tools {

// One step of the walk handed to the work: a regular file, or a traversal error.
struct SearchEntry {
  std::string path;
  bool is_root = false;  // the walk's root itself, a file (a link there is followed)
  bool error = false;    // a traversal error at `path`
};

struct WalkPlan {
  std::string root;
  WalkOptions options{};
  size_t max_files = 5000;  // the walk stops at the file after this many
  size_t threads = 0;       // threads working, the calling one included; 0: one per core, at most 8
  // Files in flight at most (worked on, or done and not yet consumed); 0: two per thread
  // and two more.
  size_t window = 0;
  // Bytes of results done and not yet consumed (as the `weigh` of run_in_walk_order
  // counts them) past which helpers start no other file; 0: no bound but the window.
  // It may be passed by what the files being worked on bring.
  size_t result_budget = 0;
  const CancelToken* cancel = nullptr;
};

// The weight of a result that is not weighed.
struct Weightless {
  template <class R>
  size_t operator()(const R&) const {
    return 0;
  }
};

// The files of one search in flight, shared by the calling thread and the helpers.
// Files are counted in walk order from 0; file i lives in slot i % window. Under `mu_`:
//   consumed_ <= claimed_ <= walked_ <= consumed_ + window
//   files in [consumed_, claimed_) are being worked on or are done (`Slot::done`),
//   files in [claimed_, walked_) wait for a thread to claim them, and
//   held_ is the sum of `Slot::bytes` over the done files not yet consumed.
// Only the calling thread walks (advancing walked_) and consumes (advancing consumed_),
// so it reads those two without the lock; it and the helpers claim. A slot's entry is
// written before its file is published and its result before it is marked done, each
// handed over under the lock, so the thread that owns a slot uses it without the lock.
template <class R>
class WalkWindow {
 public:
  struct Slot {
    SearchEntry entry;
    std::optional<R> result;
    size_t bytes = 0;   // what the result weighs
    bool done = false;  // `result` is set
  };

  WalkWindow(size_t window, size_t result_budget)
      : slots_(window), budget_(result_budget) {}

  Slot& slot(size_t index) { return slots_[index % slots_.size()]; }
  const std::atomic<bool>* stop_flag() const { return &stopped_; }

  // Calling thread: files published, and whether the window has room for another.
  size_t walked() const { return walked_; }
  bool full() const { return walked_ - consumed_ >= slots_.size(); }
  bool drained() const { return consumed_ == walked_; }

  // Calling thread, with room: publishes the next file; true when the oldest file not
  // consumed is done. A helper is woken only for a backlog: waking one per file would
  // cost a system call and a switch per file, and a lone file waiting is soon taken by
  // a busy helper, or by the calling thread when it must be consumed.
  bool publish(SearchEntry entry) {
    bool backlog = false;
    bool front_done = false;
    {
      std::lock_guard lock(mu_);
      Slot& s = slot(walked_);
      s.entry = std::move(entry);
      s.done = false;
      ++walked_;
      backlog = walked_ - claimed_ >= 2;
      front_done = slot(consumed_).done;
    }
    if (backlog) work_cv_.notify_one();
    return front_done;
  }
  // Calling thread: every file is published.
  void end_walk() {
    {
      std::lock_guard lock(mu_);
      walk_done_ = true;
    }
    work_cv_.notify_all();
  }
  // Any thread: the search ends; everyone waiting returns.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    work_cv_.notify_all();
    done_cv_.notify_all();
  }

  // Helper: marks the file it worked on, if any, done with a result weighing `bytes`,
  // then waits for another file to claim and returns its index; nothing once the search
  // is stopped or every file of the finished walk is claimed.
  std::optional<size_t> finish_and_claim(std::optional<size_t> finished, size_t bytes) {
    std::unique_lock lock(mu_);
    if (finished && mark_done(*finished, bytes)) done_cv_.notify_one();
    work_cv_.wait(lock, [&] {
      return stopped_ || (claimed_ < walked_ && !over_budget()) ||
             (walk_done_ && claimed_ == walked_);
    });
    if (stopped_ || claimed_ == walked_) return std::nullopt;
    return claimed_++;
  }

  // Calling thread: waits until the oldest file not consumed is done and returns it,
  // meanwhile working (`run(index)`, giving the result's weight) on files nobody
  // claimed: on any while within the budget, past it on the front file alone (the
  // search must move on). Nothing once stopped.
  template <class Run>
  Slot* wait_front(Run&& run) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (stopped_) return nullptr;
      Slot& front = slot(consumed_);
      if (front.done) return &front;
      if (claimed_ < walked_ && (claimed_ == consumed_ || !over_budget())) {
        const size_t index = claimed_++;
        lock.unlock();
        const size_t bytes = run(index);
        lock.lock();
        mark_done(index, bytes);
        continue;
      }
      // A helper has the front file and notifies when it is done.
      done_cv_.wait(lock);
    }
  }
  // Calling thread: the front file was consumed (its result already taken or dropped);
  // true when the next one is done too.
  bool pop_front() {
    bool reopened = false;
    bool next_done = false;
    {
      std::lock_guard lock(mu_);
      Slot& s = slot(consumed_);
      s.done = false;
      ++consumed_;
      const bool was_over = over_budget();
      held_ -= s.bytes;
      reopened = was_over && !over_budget();
      next_done = consumed_ < walked_ && slot(consumed_).done;
    }
    // Helpers held back by the budget may go on.
    if (reopened) work_cv_.notify_all();
    return next_done;
  }

 private:
  bool over_budget() const { return budget_ > 0 && held_ >= budget_; }
  // Under `mu_`: true when the file is the one the calling thread consumes next.
  bool mark_done(size_t index, size_t bytes) {
    Slot& s = slot(index);
    s.bytes = bytes;
    s.done = true;
    held_ += bytes;
    return index == consumed_;
  }

  std::vector<Slot> slots_;
  const size_t budget_;
  std::mutex mu_;
  std::condition_variable work_cv_;  // helpers: a file to claim, or the end
  std::condition_variable done_cv_;  // the calling thread: the front file is done
  size_t walked_ = 0;
  size_t claimed_ = 0;
  size_t consumed_ = 0;
  size_t held_ = 0;
  bool walk_done_ = false;
  // Written under `mu_`; read without it by the work's stop checks.
  std::atomic<bool> stopped_{false};
};

// Runs `work(entry, stop)` (returning an R; R{} stands for a traversal error) for each
// regular file of the walk and `consume(entry, result)` on the calling thread in walk
// order until it returns false. `files_truncated` tells whether the walk stopped at
// `max_files` while every result was consumed. Fails with "Error: search failed: {}"
// when the work or the consumer threw. `weigh(result)` is what a result holds in
// bytes, for the plan's result budget.
template <class R, class Work, class Consume, class Weigh = Weightless>
Status run_in_walk_order(const WalkPlan& plan, Work&& work, Consume&& consume,
                         bool& files_truncated, Weigh weigh = {}) {
  const size_t threads = plan.threads > 0
                             ? plan.threads
                             : std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  WalkWindow<R> window(plan.window > 0 ? plan.window : 2 * threads + 2, plan.result_budget);
  const StopCheck stop{plan.cancel, window.stop_flag()};
  std::mutex failure_mu;
  std::optional<std::string> failure;  // guarded by failure_mu

  auto fail_with = [&](std::string what) {
    {
      std::lock_guard lock(failure_mu);
      if (!failure) failure = std::move(what);
    }
    window.stop();
  };
  // Does the work of a claimed file and returns what its result weighs. A traversal
  // error is done the same way, so that no slot is consumed (and refilled) before its
  // claimer let go of it.
  auto run_slot = [&](size_t index) -> size_t {
    auto& slot = window.slot(index);
    size_t bytes = 0;
    try {
      if (slot.entry.error) {
        slot.result.emplace();
      } else {
        slot.result.emplace(work(static_cast<const SearchEntry&>(slot.entry), stop));
        bytes = weigh(static_cast<const R&>(*slot.result));
      }
    } catch (const std::exception& e) {
      fail_with(e.what());
    } catch (...) {
      fail_with("unknown exception");
    }
    if (!slot.result) {
      slot.result.emplace();
      bytes = 0;
    }
    return bytes;
  };
  auto helper = [&] {
    std::optional<size_t> index;
    size_t bytes = 0;
    while ((index = window.finish_and_claim(index, bytes))) bytes = run_slot(*index);
  };

  std::vector<std::thread> helpers;
  bool helpers_started = false;
  // Helpers start with the second file: a search of one file needs none.
  auto start_helpers = [&] {
    if (helpers_started || threads < 2 || window.walked() < 2) return;
    helpers_started = true;
    try {
      for (size_t i = 1; i < threads; ++i) helpers.emplace_back(helper);
    } catch (const std::system_error&) {
      // Fewer helpers (or none): the calling thread does the rest.
    }
  };
  // Consumes the oldest file once it is done. False when the search is over; else
  // `next_done` tells whether the file after it is done too.
  bool next_done = false;
  auto consume_front = [&]() -> bool {
    auto* slot = window.wait_front(run_slot);
    if (slot == nullptr) return false;
    const bool go_on = consume(static_cast<const SearchEntry&>(slot->entry), *slot->result);
    slot->result.reset();
    next_done = window.pop_front();
    if (!go_on) window.stop();
    return go_on;
  };

  bool ended_early = false;
  bool truncated = false;
  try {
    WalkOptions options = plan.options;
    options.cancel = plan.cancel;
    size_t files = 0;
    walk(plan.root, options, [&](const WalkItem& item) {
      if (stop()) return false;
      const bool error = item.error != nullptr;
      if (!error && item.type != EntryType::File) return true;
      if (!error && ++files > plan.max_files) {
        truncated = true;
        return false;
      }
      while (window.full()) {
        if (!consume_front()) {
          ended_early = true;
          return false;
        }
      }
      next_done =
          window.publish(SearchEntry{std::string(item.path), !error && item.rel.empty(), error});
      start_helpers();
      while (next_done) {
        if (!consume_front()) {
          ended_early = true;
          return false;
        }
      }
      return true;
    });
    window.end_walk();
    while (!ended_early && !window.drained()) ended_early = !consume_front();
  } catch (const std::exception& e) {
    fail_with(e.what());
  } catch (...) {
    fail_with("unknown exception");
  }
  window.stop();
  for (std::thread& t : helpers) t.join();
  if (failure) return failf("Error: search failed: {}", *failure);
  files_truncated = truncated && !ended_early;
  return {};
}

}  // namespace vesk::tools
