/*
 * Drives both ends of a one-shot reply through delivery, dropped ends, ended waits and move
 * assignment. Both ends share one state, so what one end does is checked through what the other
 * reports. Shared pointer use counts show when a value nobody took is destroyed.
 */
#include "core/async/oneshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/results.h"
#include "tests/support/thread_state.h"

namespace vesk::async {
namespace {

using namespace std::chrono_literals;

TEST(OneshotTest, DeliversOnceAcrossThreads) {
  auto [tx, rx] = make_oneshot<std::string>();
  // try_recv() passes a deadline long past, so with no value and a live sender the wait loop
  // reports a timeout without sleeping.
  EXPECT_EQ(test_support::error_of(rx.try_recv()), RecvError::timeout);
  std::jthread sender([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("reply")); });
  EXPECT_EQ(rx.recv(), "reply");
  EXPECT_EQ(rx.recv(), std::nullopt);  // taken
}

TEST(OneshotTest, DroppedSenderWakesReceiverWithClosed) {
  auto [tx, rx] = make_oneshot<int>();
  std::latch started(1);
  std::jthread receiver([&, rx = std::move(rx)]() mutable {
    started.count_down();
    EXPECT_EQ(rx.recv(), std::nullopt);
  });
  started.wait();
  { OneshotSender<int> gone = std::move(tx); }
  receiver.join();
}

TEST(OneshotTest, SenderSeesReceiverGone) {
  auto [tx, rx] = make_oneshot<std::shared_ptr<int>>();
  EXPECT_FALSE(tx.is_closed());
  rx.close();
  EXPECT_TRUE(tx.is_closed());
  auto value = std::make_shared<int>(1);
  EXPECT_FALSE(tx.send(value));
  EXPECT_EQ(value.use_count(), 1);  // the refused copy was dropped
  // Even a refused send resets the sender's state pointer, so this call returns false before
  // looking at the receiver.
  EXPECT_FALSE(tx.send(value));     // spent
}

TEST(OneshotTest, ValueSentBeforeReceiverLeavesIsDropped) {
  auto value = std::make_shared<int>(1);
  {
    auto [tx, rx] = make_oneshot<std::shared_ptr<int>>();
    EXPECT_TRUE(tx.send(value));
    EXPECT_EQ(value.use_count(), 2);
  }
  // The receiver's destructor calls close(), which swaps the untaken value out of the shared state
  // and destroys it, taking the count from 2 to 1.
  EXPECT_EQ(value.use_count(), 1);
}

TEST(OneshotTest, TimeoutAndCancelEndTheWait) {
  auto [tx, rx] = make_oneshot<int>();
  EXPECT_EQ(test_support::error_of(rx.recv_for(5ms)), RecvError::timeout);
  CancelToken token;
  const pid_t waiter = test_support::current_thread_id();
  std::atomic<bool> returned{false};
  std::jthread canceller([&] {
    // Once the wait below has begun.
    test_support::wait_until_done_or_asleep(waiter, [&] { return returned.load(); });
    token.cancel();
  });
  EXPECT_EQ(test_support::error_of(rx.recv(token)), RecvError::cancelled);
  returned = true;
  // The token is still cancelled and is checked ahead of the deadline, so the hour is never
  // waited.
  EXPECT_EQ(test_support::error_of(rx.recv_for(1h, token)), RecvError::cancelled);
  // The receiver still works after an ended wait.
  EXPECT_TRUE(tx.send(3));
  EXPECT_EQ(rx.recv_for(1s), 3);
}

TEST(OneshotTest, MoveAssignmentClosesTheOldEnds) {
  auto a = make_oneshot<int>();
  auto b = make_oneshot<int>();
  a.receiver = std::move(b.receiver);  // a's old receiver is gone
  EXPECT_TRUE(a.sender.is_closed());
  b.sender = std::move(a.sender);  // b's old sender is gone: the moved receiver sees closed
  // This receiver now holds b's state, which b's old sender marked as done without a value when it
  // was assigned over.
  EXPECT_EQ(a.receiver.recv(), std::nullopt);
}

}  // namespace
}  // namespace vesk::async
