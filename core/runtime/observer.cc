#include "core/runtime/observer.h"

#include <fmt/format.h>

#include <cstdio>
#include <exception>

namespace vesk::runtime {
namespace {

constexpr std::string_view kQueueOverflowed =
    "event observer queue overflowed; dropping newest event";
constexpr std::string_view kObserverStopped = "event observer stopped before runtime shutdown";

void write_warning_to_stderr(std::string_view text) {
  const std::string line = fmt::format("[vesk] Warning: {}\n", text);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The observer's answer to one event; an exception escaping it is the task's failure.
Status observe_guarded(RuntimeEventObserver& observer, const RuntimeEvent& event,
                       const CancelToken& cancel) {
  try {
    Status observed = observer.observe(event, cancel);
    if (!observed) return fail(observed.error().full());
    return {};
  } catch (const std::exception& e) {
    return fail(fmt::format("event observer task failed: {}", e.what()));
  } catch (...) {
    return fail(std::string("event observer task failed: unknown exception"));
  }
}

// Hands the queued events to the observer one at a time, in queue order, until the
// queue is closed and drained, the observer fails or the dispatcher is cancelled. A
// failure is recorded before the queue closes, so it is the first one.
Status run_event_dispatcher(const async::Receiver<RuntimeEvent>& events,
                            RuntimeEventObserver& observer,
                            EventObserverHandle::FirstFailure& first_failure,
                            const CancelToken& cancel) {
  for (;;) {
    auto next = events.recv(cancel);
    if (!next) return {};  // closed and drained, or given up on
    Status observed = observe_guarded(observer, *next, cancel);
    if (!observed) {
      std::string text = observed.error().message();
      {
        std::lock_guard lock(first_failure.mu);
        first_failure.text = text;
      }
      return fail(std::move(text));
    }
  }
}

}  // namespace

EventObserverHandle::EventObserverHandle(async::Sender<RuntimeEvent> sender,
                                         std::shared_ptr<FirstFailure> failure, Task<Status> task,
                                         WarningWriter warn)
    : first_failure_(std::move(failure)),
      sender_(std::move(sender)),
      task_(std::move(task)),
      warn_(warn ? std::move(warn) : WarningWriter(write_warning_to_stderr)) {}

std::shared_ptr<EventObserverHandle> spawn_event_observer(
    std::shared_ptr<RuntimeEventObserver> observer, WarningWriter warn) {
  auto [sender, receiver] = async::make_channel<RuntimeEvent>(kObserverQueueCapacity);
  auto failure = std::make_shared<EventObserverHandle::FirstFailure>();
  auto events = std::make_shared<async::Receiver<RuntimeEvent>>(std::move(receiver));
  auto task = Task<Status>::spawn([events, observer, failure](const CancelToken& cancel) mutable {
    Status end = run_event_dispatcher(*events, *observer, *failure, cancel);
    events.reset();  // the queue is closed from now on
    return end;
  });
  return std::make_shared<EventObserverHandle>(std::move(sender), std::move(failure),
                                               std::move(task), std::move(warn));
}

void try_send_observer_event(EventObserverHandle& handle, RuntimeEvent event) {
  bool stopped = false;
  bool warn = false;
  {
    std::lock_guard lock(handle.sender_mu_);
    if (!handle.sender_) return;
    switch (handle.sender_->try_send(std::move(event))) {
      case async::TrySend::ok:
        return;
      case async::TrySend::closed:
        stopped = true;
        break;
      case async::TrySend::full:
        handle.dropped_.fetch_add(1, std::memory_order_relaxed);
        warn = !handle.warned_.exchange(true, std::memory_order_acq_rel);
        break;
    }
  }
  // Both outside the sender lock: a warning written to a full standard-error pipe must
  // not hold up every producer, and recording the first failure takes the lock.
  if (warn) handle.warn_(kQueueOverflowed);
  if (stopped) set_first_error(handle, std::string(kObserverStopped));
}

void set_first_error(EventObserverHandle& handle, std::string text) {
  std::lock_guard failure_lock(handle.first_failure_->mu);
  if (handle.first_failure_->text) return;
  handle.first_failure_->text = std::move(text);
  std::optional<async::Sender<RuntimeEvent>> sender;
  {
    std::lock_guard lock(handle.sender_mu_);
    sender.swap(handle.sender_);
  }
  std::lock_guard task_lock(handle.task_mu_);
  if (handle.task_) handle.task_->cancel_token().cancel();
}

std::optional<std::string> shutdown_event_observer(EventObserverHandle& handle,
                                                   std::chrono::nanoseconds deadline) {
  {
    std::optional<async::Sender<RuntimeEvent>> sender;
    std::lock_guard lock(handle.sender_mu_);
    sender.swap(handle.sender_);
  }
  std::optional<Task<Status>> task;
  {
    std::lock_guard lock(handle.task_mu_);
    task.swap(handle.task_);
  }
  if (task) {
    if (auto end = task->wait_for(deadline)) {
      if (end->kind == TaskEnd<Status>::Kind::Failed) {
        set_first_error(handle, fmt::format("event observer task failed: {}", end->failure));
      }
      // An observer error is already the first failure.
    } else {
      task->abort();
      set_first_error(handle, fmt::format("event observer shutdown timed out after {:.3f}s",
                                          std::chrono::duration<double>(deadline).count()));
    }
  }
  std::lock_guard lock(handle.first_failure_->mu);
  return handle.first_failure_->text;
}

}  // namespace vesk::runtime
