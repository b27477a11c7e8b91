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
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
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

namespace walk_order_detail {
// A hint to the core that this thread is spinning.
inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}
}  // namespace walk_order_detail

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

// Runs `work(entry, stop)` (returning an R; R{} stands for a traversal error) for each
// regular file of the walk and `consume(entry, result)` on the calling thread in walk
// order until it returns false. `files_truncated` tells whether the walk stopped at
// `max_files` while every result was consumed. Fails with "Error: search failed: {}"
// when the work or the consumer threw. `weigh(result)` is what a result holds in
// bytes, for the plan's result budget.
//
// The files in flight live in a ring of `window` slots. The walker fills a slot and
// publishes it by advancing a counter; helpers claim the next published slot with one
// compare-and-swap and mark it done. A helper that finds nothing to claim spins a short
// while and then sleeps, and is woken only for a backlog of files; the calling thread
// sleeps only on the one slot it must consume next, and only that slot's worker wakes
// it. So a search of many small files costs no lock and few wake-ups per file, and a
// wide window keeps the helpers busy behind a large file that is consumed first.
template <class R, class Work, class Consume, class Weigh = Weightless>
Status run_in_walk_order(const WalkPlan& plan, Work&& work, Consume&& consume,
                         bool& files_truncated, Weigh weigh = {}) {
  struct Slot {
    SearchEntry entry;
    std::optional<R> result;
    size_t bytes = 0;               // weigh(*result)
    std::atomic<uint32_t> done{0};  // `result` is set
  };
  const size_t threads = plan.threads > 0
                             ? plan.threads
                             : std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  const size_t cap = plan.window > 0 ? plan.window : 2 * threads + 2;
  std::unique_ptr<Slot[]> ring(new Slot[cap]);
  // Walk indices: the slots below `published` are visible to helpers, those below
  // `claimed` were taken by someone. `walked` and `consumed` belong to the calling thread.
  std::atomic<size_t> published{0};
  std::atomic<size_t> claimed{0};
  size_t walked = 0;
  size_t consumed = 0;
  std::atomic<size_t> held{0};  // bytes of the results done and not yet consumed
  std::atomic<bool> stopped{false};
  std::atomic<bool> walk_done{false};
  // Helpers sleep on `work_epoch`, advanced whenever there is news for them; it is
  // notified only while `sleepers` is not zero.
  std::atomic<uint32_t> work_epoch{0};
  std::atomic<uint32_t> sleepers{0};
  std::atomic<uint32_t> spinning{0};  // helpers looking for work before they sleep
  constexpr auto kSpin = std::chrono::microseconds(200);
  // A woken helper takes a while to come; meanwhile the walker wakes no other.
  constexpr auto kWakeInterval = std::chrono::microseconds(20);
  auto last_wake = std::chrono::steady_clock::time_point{};  // the walker's
  // The walk index whose slot the calling thread sleeps on, if any.
  std::atomic<size_t> awaited{SIZE_MAX};
  std::mutex failure_mu;
  std::optional<std::string> failure;  // guarded by failure_mu
  const StopCheck stop{plan.cancel, &stopped};

  auto wake_helpers = [&](bool all) {
    work_epoch.fetch_add(1);
    if (sleepers.load() == 0) return;
    if (all) {
      work_epoch.notify_all();
    } else {
      work_epoch.notify_one();
    }
  };
  auto stop_all = [&] {
    stopped = true;
    wake_helpers(true);
  };
  auto fail_with = [&](std::string what) {
    {
      std::lock_guard lock(failure_mu);
      if (!failure) failure = std::move(what);
    }
    stop_all();
  };
  auto over_budget = [&] { return plan.result_budget > 0 && held.load() >= plan.result_budget; };
  auto work_waiting = [&] { return published.load() > claimed.load(); };
  auto try_claim = [&](size_t& index) {
    size_t c = claimed.load();
    for (;;) {
      if (c >= published.load()) return false;
      if (claimed.compare_exchange_weak(c, c + 1)) {
        index = c;
        return true;
      }
    }
  };
  // Does the work of the slot this thread claimed. A traversal error is done the same
  // way, so that no slot is consumed (and refilled) before its claimer let go of it.
  auto run_slot = [&](size_t index) {
    Slot& slot = ring[index % cap];
    std::optional<R> r;
    size_t bytes = 0;
    try {
      if (slot.entry.error) {
        r.emplace();
      } else {
        r.emplace(work(static_cast<const SearchEntry&>(slot.entry), stop));
        bytes = weigh(static_cast<const R&>(*r));
      }
    } catch (const std::exception& e) {
      fail_with(e.what());
    } catch (...) {
      fail_with("unknown exception");
    }
    if (r) {
      slot.result = std::move(r);
    } else {
      slot.result.emplace();
      bytes = 0;
    }
    slot.bytes = bytes;
    held.fetch_add(bytes);
    slot.done.store(1);
    if (awaited.load() == index) slot.done.notify_one();
  };
  // What a helper waits for: a file it may start, the end of the search, or the end of
  // the walk with nothing left to claim.
  auto helper_news = [&] {
    return stopped.load() || (work_waiting() ? !over_budget() : walk_done.load());
  };
  auto helper = [&] {
    size_t index = 0;
    for (;;) {
      if (stopped) return;
      if (!over_budget() && try_claim(index)) {
        // The walker wakes one sleeper for a burst of files and then none for a while:
        // a woken helper that leaves files behind passes the wake-up on, or they would
        // wait for the end of the walk however many helpers sleep.
        if (sleepers.load() > 0 && spinning.load() == 0 && work_waiting()) wake_helpers(false);
        run_slot(index);
        continue;
      }
      // Everything was published before the walk was marked done.
      if (walk_done && !work_waiting()) return;
      // The walker is usually a few microseconds from the next file: spin first, then
      // give the core away a while (the walker may be waiting for it) before sleeping.
      spinning.fetch_add(1);
      const auto spin_end = std::chrono::steady_clock::now() + kSpin;
      bool news = false;
      for (unsigned i = 1; !news; ++i) {
        if (i < 256) {
          walk_order_detail::pause();
        } else if (std::chrono::steady_clock::now() > spin_end) {
          break;
        } else {
          std::this_thread::yield();
        }
        news = helper_news();
      }
      spinning.fetch_sub(1);
      if (news) continue;
      const uint32_t epoch = work_epoch.load();
      sleepers.fetch_add(1);
      if (!helper_news()) work_epoch.wait(epoch);
      sleepers.fetch_sub(1);
    }
  };

  std::vector<std::thread> helpers;
  bool helpers_started = false;
  auto publish = [&] {
    if (published.load(std::memory_order_relaxed) == walked) return;
    published.store(walked);
    if (!helpers_started && threads > 1 && walked >= 2) {
      helpers_started = true;
      try {
        for (size_t i = 1; i < threads; ++i) helpers.emplace_back(helper);
      } catch (const std::system_error&) {
        // Fewer helpers (or none): the calling thread does the rest.
      }
    }
    // A spinning helper takes the file. A sleeping one is woken only for a backlog: the
    // wake-up costs the walker a system call, and a busy helper is soon free. Files
    // left waiting are taken when the walk ends or the window fills.
    if (sleepers.load() > 0 && spinning.load() == 0 && walked - claimed.load() >= 2 &&
        !over_budget()) {
      const auto now = std::chrono::steady_clock::now();
      if (now - last_wake >= kWakeInterval) {
        last_wake = now;
        wake_helpers(false);
      }
    }
  };
  // Consumes the front slot once it is done, working on unclaimed slots while it is
  // not: within the budget on any, past it on the front slot alone (the search must
  // move on). False when the search is over.
  auto consume_front = [&]() -> bool {
    Slot& slot = ring[consumed % cap];
    while (!slot.done.load() && !stopped) {
      size_t index = 0;
      const bool within = !over_budget();
      if (within && sleepers.load() > 0 && work_waiting()) wake_helpers(true);
      if ((within || claimed.load() == consumed) && try_claim(index)) {
        run_slot(index);
        continue;
      }
      // Claimed by a helper, which wakes this thread when it marks the slot done.
      awaited.store(consumed);
      if (!slot.done.load()) slot.done.wait(0);
      awaited.store(SIZE_MAX);
    }
    if (stopped) return false;
    const bool go_on = consume(static_cast<const SearchEntry&>(slot.entry), *slot.result);
    slot.result.reset();
    slot.done.store(0, std::memory_order_relaxed);
    ++consumed;
    // Helpers held back by the budget may go on once it is kept again.
    const size_t before = held.fetch_sub(slot.bytes);
    if (plan.result_budget > 0 && before >= plan.result_budget && !over_budget() &&
        sleepers.load() > 0)
      wake_helpers(true);
    if (!go_on) stop_all();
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
      while (walked - consumed >= cap) {
        publish();
        if (!consume_front()) {
          ended_early = true;
          return false;
        }
      }
      // The slot is free: its last occupant was consumed.
      Slot& slot = ring[walked % cap];
      slot.entry = SearchEntry{std::string(item.path), !error && item.rel.empty(), error};
      ++walked;
      publish();
      while (consumed < walked && ring[consumed % cap].done.load()) {
        if (!consume_front()) {
          ended_early = true;
          return false;
        }
      }
      return true;
    });
    publish();
    walk_done = true;
    wake_helpers(true);
    while (!ended_early && consumed < walked) ended_early = !consume_front();
  } catch (const std::exception& e) {
    fail_with(e.what());
  } catch (...) {
    fail_with("unknown exception");
  }
  walk_done = true;
  stop_all();
  for (std::thread& t : helpers) t.join();
  if (failure) return failf("Error: search failed: {}", *failure);
  files_truncated = truncated && !ended_early;
  return {};
}

}  // namespace vesk::tools
