#include "core/runtime/observer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "core/cancel.h"

namespace vesk::runtime {
namespace {

using namespace std::chrono_literals;

RuntimeEvent notice(uint64_t seq) { return RuntimeEvent{std::nullopt, ui_event::Notice{"n"}, seq}; }

// Records the numbers it sees; fails on call `fail_on`, or blocks until cancelled
// when `stall` is set.
struct Observer final : RuntimeEventObserver {
  Status observe(const RuntimeEvent& e, const CancelToken& cancel) override {
    {
      std::lock_guard lock(mu);
      seen.push_back(e.seq);
      if (seen.size() == fail_on) return fail("observer broke");
    }
    if (stall) cancel.wait();
    return {};
  }
  std::vector<uint64_t> snapshot() {
    std::lock_guard lock(mu);
    return seen;
  }
  std::mutex mu;
  std::vector<uint64_t> seen;
  size_t fail_on = 0;
  bool stall = false;
};

struct Warnings {
  WarningWriter writer() {
    return [this](std::string_view t) {
      std::lock_guard lock(mu);
      lines.emplace_back(t);
    };
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(EventObserver, ShutdownDeliversWhatIsQueuedFirst) {
  auto observer = std::make_shared<Observer>();
  auto handle = spawn_event_observer(observer);
  for (uint64_t i = 1; i <= 50; ++i) try_send_observer_event(*handle, notice(i));
  EXPECT_EQ(shutdown_event_observer(*handle), std::nullopt);
  std::vector<uint64_t> seen = observer->snapshot();
  ASSERT_EQ(seen.size(), 50u);
  EXPECT_EQ(seen.front(), 1u);
  EXPECT_EQ(seen.back(), 50u);
  // After the shutdown, events are dropped without a word.
  try_send_observer_event(*handle, notice(51));
  EXPECT_EQ(shutdown_event_observer(*handle), std::nullopt);
}

TEST(EventObserver, FailingObserverGetsNothingMoreAndItsTextIsReported) {
  auto observer = std::make_shared<Observer>();
  observer->fail_on = 3;
  auto handle = spawn_event_observer(observer);
  for (uint64_t i = 1; i <= 3; ++i) try_send_observer_event(*handle, notice(i));
  // Once the dispatcher has ended, a producer finds the queue closed: that changes
  // nothing, the observer's own failure stays the first.
  for (int i = 0; i < 6000 && observer->snapshot().size() < 3; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(20ms);
  for (uint64_t i = 4; i <= 6; ++i) try_send_observer_event(*handle, notice(i));
  EXPECT_EQ(shutdown_event_observer(*handle), "observer broke");
  EXPECT_EQ(observer->snapshot(), (std::vector<uint64_t>{1, 2, 3}));
}

// An observer that throws has failed at that event, whatever producers do after it.
TEST(EventObserver, AThrowingObserverIsTheFirstFailure) {
  struct Throwing final : RuntimeEventObserver {
    Status observe(const RuntimeEvent&, const CancelToken&) override {
      threw.cancel();
      throw std::runtime_error("observer blew up");
    }
    CancelToken threw;
  };
  auto observer = std::make_shared<Throwing>();
  auto handle = spawn_event_observer(observer);
  try_send_observer_event(*handle, notice(1));
  ASSERT_TRUE(observer->threw.wait_for(30s));
  // Producers go on until one finds the queue closed behind the ended dispatcher.
  for (uint64_t i = 2; i <= 300; ++i) {
    try_send_observer_event(*handle, notice(i));
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(shutdown_event_observer(*handle), "event observer task failed: observer blew up");
}

TEST(EventObserver, StalledObserverDropsTheOverflowWithOneWarningAndTimesOut) {
  auto observer = std::make_shared<Observer>();
  observer->stall = true;
  Warnings warnings;
  auto handle = spawn_event_observer(observer, warnings.writer());
  // One event is taken by the stalled observer; the queue then holds 1024.
  for (uint64_t i = 1; i <= 1030; ++i) {
    try_send_observer_event(*handle, notice(i));
    if (i == 1) {
      for (int k = 0; k < 6000 && observer->snapshot().empty(); ++k)
        std::this_thread::sleep_for(5ms);
    }
  }
  EXPECT_EQ(handle->dropped(), 5u);
  EXPECT_EQ(warnings.lines,
            std::vector<std::string>{"event observer queue overflowed; dropping newest event"});
  EXPECT_EQ(shutdown_event_observer(*handle, 200ms),
            "event observer shutdown timed out after 0.200s");
}

TEST(EventObserver, AWarningThatCannotBeWrittenHoldsUpNoOtherProducer) {
  auto observer = std::make_shared<Observer>();
  observer->stall = true;
  CancelToken stderr_full, warning_started;
  auto handle = spawn_event_observer(observer, [&](std::string_view) {
    warning_started.cancel();
    stderr_full.wait();  // a standard error nobody reads
  });
  try_send_observer_event(*handle, notice(1));
  for (int k = 0; k < 6000 && observer->snapshot().empty(); ++k) std::this_thread::sleep_for(5ms);
  for (uint64_t i = 2; i <= 1025; ++i) try_send_observer_event(*handle, notice(i));
  std::jthread warner([&] { try_send_observer_event(*handle, notice(1026)); });
  ASSERT_TRUE(warning_started.wait_for(30s));
  // Another producer while the warning hangs: dropped at once, not held up.
  CancelToken sent;
  std::jthread other([&] {
    try_send_observer_event(*handle, notice(1027));
    sent.cancel();
  });
  EXPECT_TRUE(sent.wait_for(30s));
  stderr_full.cancel();
  warner.join();
  other.join();
  EXPECT_EQ(handle->dropped(), 2u);
  shutdown_event_observer(*handle, 100ms);
}

TEST(EventObserver, FirstFailureWins) {
  auto handle = spawn_event_observer(std::make_shared<Observer>());
  set_first_error(*handle, "first");
  set_first_error(*handle, "second");
  try_send_observer_event(*handle, notice(1));  // no sender any more: dropped silently
  EXPECT_EQ(shutdown_event_observer(*handle), "first");
}

}  // namespace
}  // namespace vesk::runtime
