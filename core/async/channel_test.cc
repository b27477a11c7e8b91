/*
 * Checks the channel used directly, with explicit closes, and then through its handles, whose
 * destruction closes it. The tests of blocked calls share one order of steps: a thread stores its
 * id, counts a latch down and makes the call, and the test waits for the latch before it uses the
 * id. It then checks that the call has not returned, and only after that makes room, closes,
 * cancels or drops the receiver. Joining the thread shows that this step ended the wait.
 */
#include "core/async/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/results.h"
#include "tests/support/thread_state.h"

namespace vesk::async {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, BoundedChannelBlocksSenderUntilRoom) {
  Channel<int> ch(2);
  EXPECT_EQ(ch.try_send(1), TrySend::ok);
  EXPECT_EQ(ch.try_send(2), TrySend::ok);
  EXPECT_EQ(ch.try_send(3), TrySend::full);
  std::atomic<bool> sent{false};
  std::atomic<pid_t> sender_tid{0};
  std::latch started(1);
  std::jthread sender([&] {
    // Stored before the count down, so that the id is set once started.wait() returns.
    sender_tid = test_support::current_thread_id();
    started.count_down();
    EXPECT_TRUE(ch.send(3));
    sent = true;
  });
  started.wait();
  test_support::wait_until_done_or_asleep(sender_tid, [&] { return sent.load(); });
  EXPECT_FALSE(sent.load());  // still full: the sender must be waiting
  // Taking 1 leaves room for one item, which wakes the sender; its 3 goes in behind the 2, hence
  // the order of the receives below.
  EXPECT_EQ(ch.recv(), 1);
  sender.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(ch.recv(), 2);
  EXPECT_EQ(ch.recv(), 3);
  EXPECT_EQ(ch.size(), 0u);
}

TEST(ChannelTest, ZeroCapacityMeansOne) {
  Channel<int> ch(0);
  EXPECT_EQ(ch.capacity(), 1u);
  EXPECT_EQ(ch.try_send(1), TrySend::ok);
  EXPECT_EQ(ch.try_send(2), TrySend::full);
}

TEST(ChannelTest, TrySendMovesOnlyOnSuccess) {
  Channel<std::unique_ptr<int>> ch(1);
  auto a = std::make_unique<int>(1);
  auto b = std::make_unique<int>(2);
  EXPECT_EQ(ch.try_send(std::move(a)), TrySend::ok);
  EXPECT_EQ(a, nullptr);
  // The single place is taken by the first pointer. try_send takes its argument by reference and
  // moves from it only after the closed and full checks, so `b` keeps its object here and again
  // after the close.
  EXPECT_EQ(ch.try_send(std::move(b)), TrySend::full);
  ASSERT_NE(b, nullptr);
  ch.close();
  EXPECT_EQ(ch.try_send(std::move(b)), TrySend::closed);
  ASSERT_NE(b, nullptr);
}

TEST(ChannelTest, CloseLetsReceiversDrainThenReportsClosed) {
  Channel<std::string> ch;
  ASSERT_TRUE(ch.send("a"));
  ASSERT_TRUE(ch.send("b"));
  ch.close();
  ch.close();
  EXPECT_TRUE(ch.is_closed());
  EXPECT_FALSE(ch.send("c"));
  EXPECT_EQ(ch.try_send(std::string("c")), TrySend::closed);
  // A receive looks at the queue before the closed flag, so both items come out in order before
  // `closed` is reported.
  EXPECT_EQ(ch.recv(), "a");
  EXPECT_EQ(ch.recv_for(1s), "b");
  EXPECT_EQ(ch.recv(), std::nullopt);
  EXPECT_EQ(test_support::error_of(ch.recv_for(1s)), RecvError::closed);
  EXPECT_EQ(test_support::error_of(ch.try_recv()), RecvError::closed);
}

TEST(ChannelTest, CloseWakesBlockedSenderAndReceiver) {
  Channel<int> full(1);
  ASSERT_TRUE(full.send(1));
  Channel<int> empty(1);
  // Counts both threads, so neither id is read below before it has been stored.
  std::latch started(2);
  std::atomic<pid_t> sender_tid{0}, receiver_tid{0};
  std::atomic<int> returned{0};
  std::jthread sender([&] {
    sender_tid = test_support::current_thread_id();
    started.count_down();
    EXPECT_FALSE(full.send(2));
    ++returned;
  });
  std::jthread receiver([&] {
    receiver_tid = test_support::current_thread_id();
    started.count_down();
    EXPECT_EQ(empty.recv(), std::nullopt);
    ++returned;
  });
  started.wait();
  // The close comes once both wait (neither can return before it).
  for (pid_t tid : {sender_tid.load(), receiver_tid.load()}) {
    test_support::wait_until_done_or_asleep(tid, [&] { return returned.load() > 0; });
  }
  EXPECT_EQ(returned.load(), 0);
  full.close();
  empty.close();
  sender.join();
  receiver.join();
  EXPECT_EQ(full.recv(), 1);  // the queued item survives the close
}

TEST(ChannelTest, RecvForTellsTimeoutFromValue) {
  Channel<int> ch;
  EXPECT_EQ(test_support::error_of(ch.try_recv()), RecvError::timeout);
  EXPECT_EQ(test_support::error_of(ch.recv_for(10ms)), RecvError::timeout);
  EXPECT_EQ(test_support::error_of(ch.recv_for(-5ms)), RecvError::timeout);
  std::jthread later([&] {
    std::this_thread::sleep_for(10ms);
    ch.send(7);
  });
  // The 10 s are only an upper bound: the send, due after about 10 ms, ends the wait.
  EXPECT_EQ(ch.recv_for(10s), 7);
  later.join();
  ch.close();
  // Closed is reported at once, whatever the timeout.
  EXPECT_EQ(test_support::error_of(ch.recv_for(std::chrono::nanoseconds::max(), CancelToken())),
            RecvError::closed);
}

TEST(ChannelTest, CancelWakesBlockedWaits) {
  struct Case {
    const char* name;
    bool blocked_send;  // else a blocked receive
    bool timed;
  };
  for (const Case& c :
       {Case{"recv", false, false}, Case{"recv_for", false, true}, Case{"send", true, false}}) {
    SCOPED_TRACE(c.name);
    Channel<int> ch(1);
    // One queued item fills the channel, so the send case has to wait for room; the receive cases
    // start with an empty channel and wait for an item.
    if (c.blocked_send) {
      ASSERT_TRUE(ch.send(0));
    }
    CancelToken root;
    // The waits use the child while the root is cancelled, so the cancel also has to pass from
    // parent to child.
    CancelToken token = root.child();
    std::latch started(1);
    std::atomic<pid_t> waiter_tid{0};
    std::atomic<bool> returned{false};
    std::jthread waiter([&] {
      waiter_tid = test_support::current_thread_id();
      started.count_down();
      if (c.blocked_send) {
        EXPECT_FALSE(ch.send(1, token));
      } else if (c.timed) {
        // An hour is far longer than the test takes, so the wait ends through the cancel and not
        // through its timeout.
        EXPECT_EQ(test_support::error_of(ch.recv_for(std::chrono::hours(1), token)),
                  RecvError::cancelled);
      } else {
        EXPECT_EQ(test_support::error_of(ch.recv(token)), RecvError::cancelled);
      }
      returned = true;
    });
    started.wait();
    test_support::wait_until_done_or_asleep(waiter_tid, [&] { return returned.load(); });
    EXPECT_FALSE(returned.load());  // it waits until the cancel
    root.cancel();
    waiter.join();
    // A cancel ends the one wait and leaves the channel open for others.
    EXPECT_FALSE(ch.is_closed());
  }
}

TEST(ChannelTest, CancelledTokenWinsOverReadyItem) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.send(1));
  CancelToken token;
  token.cancel();
  EXPECT_EQ(test_support::error_of(ch.recv(token)), RecvError::cancelled);
  // The channel is also full here, so without the look at the token before the wait for room this
  // send would block for good.
  EXPECT_FALSE(ch.send(2, token));
  EXPECT_EQ(ch.recv(CancelToken()), 1);  // the item is still there
  EXPECT_TRUE(ch.send(3, CancelToken()));
}

TEST(ChannelTest, ManyProducersKeepTheirOrder) {
  constexpr int kProducers = 4, kItems = 2000;
  // Eight places for 8000 items in all, so producers can run into a full channel and have to wait
  // for the consumers.
  Channel<std::pair<int, int>> ch(8);
  std::vector<std::jthread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kItems; ++i) ASSERT_TRUE(ch.send({p, i}));
    });
  }
  std::mutex mu;
  std::map<int, std::vector<int>> seen;
  std::vector<std::jthread> consumers;
  for (int c = 0; c < 2; ++c) {
    consumers.emplace_back([&] {
      // Kept per consumer: each one gets only some of a producer's numbers, but those must rise.
      // The shared lists in `seen` may mix the order of the two consumers, so only their sizes are
      // compared at the end.
      std::map<int, int> last;
      while (auto item = ch.recv()) {
        auto [p, i] = *item;
        if (last.contains(p)) {
          EXPECT_LT(last[p], i);
        }
        last[p] = i;
        std::lock_guard lock(mu);
        seen[p].push_back(i);
      }
    });
  }
  // Clearing the vector joins the producers. The close must come after that, or their remaining
  // sends would fail; the consumers then drain the queue and leave their loops on nullopt.
  producers.clear();
  ch.close();
  consumers.clear();
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(seen[p].size(), size_t{kItems});
}

TEST(ChannelHandlesTest, LastSenderGoneClosesAfterDrain) {
  auto [tx, rx] = make_channel<int>(4);
  {
    Sender<int> copy = tx;
    ASSERT_TRUE(copy.send(1));
  }
  EXPECT_FALSE(rx.is_closed());  // `tx` still lives
  ASSERT_TRUE(tx.send(2));
  std::jthread receiver([&] {
    EXPECT_EQ(rx.recv(), 1);
    EXPECT_EQ(rx.recv(), 2);
    // Returns only once the last sender is gone; until then an empty queue keeps this call
    // waiting.
    EXPECT_EQ(rx.recv(), std::nullopt);
  });
  { Sender<int> gone = std::move(tx); }
  receiver.join();
}

TEST(ChannelHandlesTest, ReceiverGoneFailsSendsAndDropsQueue) {
  auto item = std::make_shared<int>(1);
  auto pair = make_channel<std::shared_ptr<int>>(1);
  // A second sender beside the one in `pair`. Both outlive the receiver, so the close seen below
  // can come only from the receiving end.
  Sender<std::shared_ptr<int>> tx = pair.sender;
  ASSERT_TRUE(tx.send(item));
  std::latch started(1);
  std::atomic<pid_t> blocked_tid{0};
  std::atomic<bool> returned{false};
  std::jthread blocked([&] {
    blocked_tid = test_support::current_thread_id();
    started.count_down();
    EXPECT_FALSE(tx.send(item));  // full until the receiver goes away
    returned = true;
  });
  started.wait();
  test_support::wait_until_done_or_asleep(blocked_tid, [&] { return returned.load(); });
  EXPECT_FALSE(returned.load());
  { Receiver<std::shared_ptr<int>> gone = std::move(pair.receiver); }
  blocked.join();
  EXPECT_TRUE(tx.is_closed());
  // While the send is blocked there are three owners: `item`, the queued copy and the argument of
  // the send. Dropping the receiver destroys the second and the failed send the third, leaving
  // one.
  EXPECT_EQ(item.use_count(), 1);  // the queued copy was destroyed with the receiver
  EXPECT_EQ(tx.try_send(item), TrySend::closed);
}

}  // namespace
}  // namespace vesk::async
