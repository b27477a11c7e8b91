// The scheduling of a tree search: the calling thread walks, a few helper threads do the
// per-file work while it does, and the results come back to the calling thread in walk
// order. At most a small window of files is in flight, so memory stays bounded however
// far the helpers could run ahead; the calling thread does the work itself when no
// helper has taken it, so the search never waits on a thread that cannot start. An
// exception thrown by the work or by the consumer ends the search as its failure.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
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
  const CancelToken* cancel = nullptr;
};

// Runs `work(entry, stop)` (returning an R; R{} stands for a traversal error) for each
// regular file of the walk and `consume(entry, result)` on the calling thread in walk
// order until it returns false. `files_truncated` tells whether the walk stopped at
// `max_files` while every result was consumed. Fails with "Error: search failed: {}"
// when the work or the consumer threw.
template <class R, class Work, class Consume>
Status run_in_walk_order(const WalkPlan& plan, Work&& work, Consume&& consume,
                         bool& files_truncated) {
  struct Slot {
    SearchEntry entry;
    std::optional<R> result;
  };
  std::mutex mu;
  std::condition_variable work_cv, done_cv;
  std::deque<Slot> window;  // guarded by mu; grows at the back, shrinks at the front
  size_t base = 0;          // guarded by mu: walk index of window.front()
  size_t next_claim = 0;    // guarded by mu: walk index of the first slot nobody took
  bool walk_done = false;   // guarded by mu
  size_t idle = 0;          // guarded by mu: helpers waiting for work
  std::atomic<bool> stopped{false};
  std::optional<std::string> failure;  // guarded by mu
  const StopCheck stop{plan.cancel, &stopped};

  auto fail_with = [&](std::string what) {
    std::lock_guard lock(mu);
    if (!failure) failure = std::move(what);
    stopped = true;
    work_cv.notify_all();
    done_cv.notify_all();
  };
  // Does the work of a slot this thread took; called without the lock.
  auto run_slot = [&](Slot& slot) {
    std::optional<R> r;
    try {
      r.emplace(work(static_cast<const SearchEntry&>(slot.entry), stop));
    } catch (const std::exception& e) {
      fail_with(e.what());
    } catch (...) {
      fail_with("unknown exception");
    }
    std::lock_guard lock(mu);
    if (r) {
      slot.result = std::move(r);
    } else {
      slot.result.emplace();
    }
    done_cv.notify_all();
  };
  auto helper = [&] {
    std::unique_lock lock(mu);
    for (;;) {
      ++idle;
      work_cv.wait(lock, [&] { return stopped || next_claim < base + window.size() || walk_done; });
      --idle;
      if (stopped || next_claim >= base + window.size()) return;
      Slot& slot = window[next_claim++ - base];
      if (slot.result) continue;
      lock.unlock();
      run_slot(slot);
      lock.lock();
    }
  };

  const size_t threads = plan.threads > 0
                             ? plan.threads
                             : std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  const size_t window_cap = plan.window > 0 ? plan.window : 2 * threads + 2;
  std::vector<std::thread> helpers;
  bool helpers_started = false;
  bool ended_early = false;
  bool truncated = false;

  // Consumes the front slot; until it is done, this thread works on the slots nobody
  // took. False when the search is over.
  auto consume_front = [&]() -> bool {
    std::unique_lock lock(mu);
    Slot& slot = window.front();
    while (!slot.result && !stopped && next_claim < base + window.size()) {
      Slot& next = window[next_claim++ - base];
      if (next.result) continue;
      lock.unlock();
      run_slot(next);
      lock.lock();
    }
    done_cv.wait(lock, [&] { return slot.result.has_value() || stopped; });
    if (stopped) return false;
    lock.unlock();
    const bool go_on = consume(static_cast<const SearchEntry&>(slot.entry), *slot.result);
    lock.lock();
    window.pop_front();
    ++base;
    if (!go_on) {
      stopped = true;
      work_cv.notify_all();
    }
    return go_on;
  };
  auto front_ready = [&] {
    std::lock_guard lock(mu);
    return !window.empty() && (window.front().result.has_value() || window.size() >= window_cap);
  };
  // Walked files are handed to the helpers a few at a time: one lock and one wake-up
  // per batch rather than per file.
  const size_t batch = std::clamp<size_t>(window_cap / 4, 1, 16);
  std::vector<Slot> walked;
  auto publish = [&] {
    if (walked.empty()) return;
    {
      std::lock_guard lock(mu);
      for (Slot& s : walked) window.push_back(std::move(s));
      if (idle > 0) work_cv.notify_all();
    }
    walked.clear();
    if (!helpers_started && threads > 1 && window.size() >= 2) {
      helpers_started = true;
      try {
        for (size_t i = 1; i < threads; ++i) helpers.emplace_back(helper);
      } catch (const std::system_error&) {
        // Fewer helpers (or none): the calling thread does the rest.
      }
    }
  };

  auto push = [&](Slot slot) {
    walked.push_back(std::move(slot));
    if (walked.size() >= batch || window.size() + walked.size() >= window_cap) publish();
  };

  try {
    WalkOptions options = plan.options;
    options.cancel = plan.cancel;
    size_t files = 0;
    walk(plan.root, options, [&](const WalkItem& item) {
      if (stop()) return false;
      if (item.error) {
        push(Slot{SearchEntry{std::string(item.path), false, true}, R{}});
      } else if (item.type != EntryType::File) {
        return true;
      } else if (++files > plan.max_files) {
        truncated = true;
        return false;
      } else {
        push(Slot{SearchEntry{std::string(item.path), item.rel.empty(), false}, std::nullopt});
      }
      while (front_ready()) {
        if (!consume_front()) {
          ended_early = true;
          return false;
        }
      }
      return true;
    });
    if (!ended_early) publish();
    {
      std::lock_guard lock(mu);
      walk_done = true;
      work_cv.notify_all();
    }
    while (!ended_early && !window.empty()) ended_early = !consume_front();
  } catch (const std::exception& e) {
    fail_with(e.what());
  } catch (...) {
    fail_with("unknown exception");
  }
  {
    std::lock_guard lock(mu);
    stopped = true;
    walk_done = true;
    work_cv.notify_all();
  }
  for (std::thread& t : helpers) t.join();
  if (failure) return failf("Error: search failed: {}", *failure);
  files_truncated = truncated && !ended_early;
  return {};
}

}  // namespace vesk::tools
