// The runtime-event observer: a host that embeds the core may watch every
// user-visible event of the runtime (those forwarded between turns, and a copy of
// every event of every turn). The runtime keeps a bounded queue of `RuntimeEvent`s and
// one dispatcher thread that hands them to the observer one at a time. Producers never
// wait: a full queue drops the newest event with one warning. The first failure of the
// machinery is remembered and returned by the shutdown.
//
// The command-line front end installs no observer; without one none of this exists.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/async/channel.h"
#include "core/base/error.h"
#include "core/cancel.h"
#include "core/runtime/events.h"
#include "core/runtime/task.h"

namespace vesk::runtime {

// Capacity of the observer queue.
inline constexpr std::size_t kObserverQueueCapacity = 1024;
// How long the shutdown waits for the dispatcher to deliver what is queued.
inline constexpr std::chrono::seconds kObserverShutdownDeadline{5};

// The host's observer. `observe` is called from the dispatcher thread only, never
// concurrently with itself; an error stops the dispatcher and becomes the first
// failure, and so does an exception ("event observer task failed: {what}"). `cancel` is cancelled when the runtime gives up on the dispatcher.
class RuntimeEventObserver {
 public:
  virtual ~RuntimeEventObserver() = default;
  virtual Status observe(const RuntimeEvent& event, const CancelToken& cancel) = 0;
};

// Writes one warning line; the default writes "[vesk] Warning: {}" to standard error.
using WarningWriter = std::function<void(std::string_view text)>;

// The runtime's grip on the dispatcher, shared by the forwarding sink, every turn
// stream and the shutdown code. Each member has its own lock (see below).
class EventObserverHandle {
 public:
  struct FirstFailure {
    std::mutex mu;  // guards text
    std::optional<std::string> text;
  };

  EventObserverHandle(async::Sender<RuntimeEvent> sender, std::shared_ptr<FirstFailure> failure,
                      Task<Status> task, WarningWriter warn);

  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  friend void try_send_observer_event(EventObserverHandle&, RuntimeEvent);
  friend void set_first_error(EventObserverHandle&, std::string);
  friend std::optional<std::string> shutdown_event_observer(EventObserverHandle&,
                                                            std::chrono::nanoseconds);

  const std::shared_ptr<FirstFailure> first_failure_;  // also held by the dispatcher
  std::mutex sender_mu_;                               // guards sender_
  std::optional<async::Sender<RuntimeEvent>> sender_;  // taken out when failed or shut down
  std::mutex task_mu_;                                 // guards task_
  std::optional<Task<Status>> task_;                   // taken out at shutdown
  std::atomic<uint64_t> dropped_{0};
  std::atomic<bool> warned_{false};
  const WarningWriter warn_;
};

// Starts the dispatcher for `observer` with an empty queue of 1024 events. `warn`
// empty: the standard-error line.
std::shared_ptr<EventObserverHandle> spawn_event_observer(
    std::shared_ptr<RuntimeEventObserver> observer, WarningWriter warn = {});

// Queues `event` without waiting. No sender (failed or shut down): dropped silently.
// Queue closed: dropped, and "event observer stopped before runtime shutdown" becomes
// the first failure. Queue full: dropped, counted, and the overflow warning is
// written once.
void try_send_observer_event(EventObserverHandle& handle, RuntimeEvent event);

// Records `text` as the first failure unless one is recorded; the first one also
// closes the queue for producers and cancels the dispatcher.
void set_first_error(EventObserverHandle& handle, std::string text);

// Closes the queue, lets the dispatcher deliver what is queued for up to `deadline`
// (cancelling it after that), and returns the first failure text, if any.
std::optional<std::string> shutdown_event_observer(
    EventObserverHandle& handle, std::chrono::nanoseconds deadline = kObserverShutdownDeadline);

}  // namespace vesk::runtime
