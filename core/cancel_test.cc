/*
 * Exercises the token tree and the interrupt watcher through their public calls, mostly by
 * cancelling one node and then checking flags, callback counts and list sizes on the nodes around
 * it. The single-threaded tests fix the walk order, the lazy pruning and the ownership between
 * parents and children. The racing tests line threads up on a latch, and some repeat for many
 * rounds so that the interleavings vary. Results written by another thread are read after a join
 * or are atomic. Locals that a callback or thread captures are declared before it, so they outlive
 * it.
 */
#include "core/cancel.h"

#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/deadline.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;

// Many of these tests join threads or wait for a callback that only the code under test
// ends: broken, it would hang them, so each test ends within a bound of its own.
using CancelTokenTest = test_support::BoundedTest;
using InterruptWatchTest = test_support::BoundedTest;

// Records the order in which tokens' on_cancel callbacks fire.
struct CancelLog {
  // Guards `order` alone; `regs` is filled without it, by the thread that sets the test up.
  std::mutex mu;
  std::vector<std::string> order;
  // Dropping a registration withdraws its callback, so these must be held until the cancel. Being
  // the last member, they are destroyed first, while `order` and `mu` still exist.
  std::vector<CancelRegistration> regs;

  // The callback captures `this`, so the log must stay at one address while its registrations
  // live.
  void watch(const CancelToken& t, std::string name) {
    regs.push_back(t.on_cancel([this, name = std::move(name)] {
      std::lock_guard lock(mu);
      order.push_back(name);
    }));
  }
};

TEST_F(CancelTokenTest, CancelRunsDepthFirstInCreationOrder) {
  CancelToken root = cancel_token_root();
  CancelToken a = cancel_token_child(root);
  CancelToken b = root.child();
  CancelToken a1 = a.child();
  CancelToken b1 = b.child();
  CancelToken a2 = a.child();  // created after b: still belongs before b in the walk
  CancelToken a1x = a1.child();
  CancelLog log;
  // Registration order is deliberately unlike the expected order, so only the shape of the tree
  // can produce the result.
  for (auto& [t, n] : std::vector<std::pair<CancelToken, std::string>>{
           {b1, "b1"}, {a2, "a2"}, {root, "root"}, {a1x, "a1x"}, {b, "b"}, {a, "a"}, {a1, "a1"}}) {
    log.watch(t, n);
  }
  cancel_token_cancel(root);
  // The walk pushes children in reverse: root leaves b below a on the stack, then a leaves a2
  // below a1, so a1 and a1x come out before a2, and b waits for a's whole subtree.
  EXPECT_EQ(log.order, (std::vector<std::string>{"root", "a", "a1", "a1x", "a2", "b", "b1"}));
  for (const CancelToken& t : {root, a, b, a1, b1, a2, a1x}) {
    EXPECT_TRUE(cancel_token_is_cancelled(t));
  }
}

TEST_F(CancelTokenTest, ChildCancelLeavesParentAndSiblings) {
  CancelToken root;
  CancelToken a = root.child(), b = root.child(), c = root.child();
  CancelToken b1 = b.child();
  b.cancel();
  EXPECT_TRUE(b.is_cancelled());
  EXPECT_TRUE(b1.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(a.is_cancelled());
  EXPECT_FALSE(c.is_cancelled());
  // The walk skips b, whose flag is already set, and must still reach the siblings on either side
  // of it.
  root.cancel();
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_TRUE(c.is_cancelled());
}

TEST_F(CancelTokenTest, ChildOfCancelledParentIsBornCancelled) {
  CancelToken root;
  root.cancel();
  CancelToken c = root.child();
  EXPECT_TRUE(c.is_cancelled());
  // The flag is checked before the deadline, so even a zero timeout reports the cancellation.
  EXPECT_TRUE(c.wait_for(0ns));
  c.wait();  // returns at once
  int calls = 0;
  CancelRegistration reg = c.on_cancel([&] { ++calls; });
  EXPECT_EQ(calls, 1);  // ran on this thread before on_cancel returned
  EXPECT_TRUE(c.child().child().is_cancelled());
}

TEST_F(CancelTokenTest, CancelTwiceCallsBackOnce) {
  CancelToken root;
  CancelToken c = root.child();
  std::atomic<int> calls{0};
  CancelRegistration r1 = root.on_cancel([&] { ++calls; });
  CancelRegistration r2 = c.on_cancel([&] { ++calls; });
  root.cancel();
  root.cancel();
  c.cancel();
  // One call for root and one for c: the second root.cancel() and the later c.cancel() find the
  // flag already set.
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(CancelTokenTest, ConcurrentCancelsCallBackOnceAndCancelEverything) {
  for (int round = 0; round < 50; ++round) {
    CancelToken root;
    std::vector<CancelToken> kids;
    // The middle token is a temporary; its node survives through the parent link of the
    // grandchild.
    for (int i = 0; i < 8; ++i) kids.push_back(root.child().child());
    std::atomic<int> calls{0};
    CancelRegistration reg = root.on_cancel([&] { ++calls; });
    std::latch go(4);
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        go.arrive_and_wait();
        root.cancel();
      });
    }
    // Destroying the jthreads joins them, so the count and the flags below are final.
    threads.clear();
    EXPECT_EQ(calls.load(), 1);
    for (const CancelToken& k : kids) EXPECT_TRUE(k.is_cancelled());
  }
}

TEST_F(CancelTokenTest, ChildCreatedDuringCancelIsAlwaysCancelled) {
  for (int round = 0; round < 50; ++round) {
    CancelToken root;
    std::vector<CancelToken> made;
    std::latch go(2);
    std::jthread maker([&] {
      go.arrive_and_wait();
      // Each child races with the cancel: either the walk finds its entry in the list, or child()
      // sees the parent's flag after adding it.
      for (int i = 0; i < 200; ++i) made.push_back(root.child());
    });
    go.arrive_and_wait();
    root.cancel();
    maker.join();
    for (const CancelToken& t : made) ASSERT_TRUE(t.is_cancelled());
  }
}

TEST_F(CancelTokenTest, DroppedChildrenArePrunedLazilyAndNeverCancelled) {
  CancelToken root;
  CancelToken keep = root.child();
  int dropped_calls = 0;
  CancelRegistration dropped_reg;
  {
    CancelToken gone1 = root.child();
    CancelToken gone2 = root.child();
    dropped_reg = gone2.on_cancel([&] { ++dropped_calls; });
  }
  EXPECT_EQ(root.child_entry_count_for_test(), 3u);  // not pruned before the next operation
  // Creating a child erases the expired entries before adding its own: 3 - 2 + 1 = 2.
  CancelToken another = root.child();
  EXPECT_EQ(root.child_entry_count_for_test(), 2u);  // keep + another
  { CancelToken gone3 = root.child(); }
  EXPECT_EQ(root.child_entry_count_for_test(), 3u);
  root.cancel();
  EXPECT_EQ(root.child_entry_count_for_test(), 2u);  // cancel prunes, keeps the live ones
  EXPECT_EQ(dropped_calls, 0);
  EXPECT_TRUE(keep.is_cancelled());
  EXPECT_TRUE(another.is_cancelled());
}

TEST_F(CancelTokenTest, GrandchildOfDroppedChildIsStillCancelled) {
  CancelToken root;
  // From here the grandchild's parent link is the only owner of the middle node, and root's weak
  // entry for it stays valid.
  CancelToken grandchild = root.child().child();  // the middle handle is gone at once
  { CancelToken dropped = root.child(); }         // this prune must keep the middle node
  root.cancel();
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_EQ(root.child_entry_count_for_test(), 1u);  // the middle node stays while it lives
}

TEST_F(CancelTokenTest, DroppingALongChainDoesNotExhaustTheStack) {
  // Every node keeps its parent alive, so the last handle of the deepest token owns the
  // whole chain.
  std::optional<CancelToken> deepest = CancelToken::root();
  // The assignment drops the previous handle, but the new node already owns the previous one as
  // its parent.
  for (int i = 0; i < 1'000'000; ++i) deepest = deepest->child();
  deepest.reset();
  // A chain whose middle is still held keeps that part alive and usable.
  CancelToken root;
  CancelToken middle = root;
  for (int i = 0; i < 1000; ++i) middle = middle.child();
  std::optional<CancelToken> tip = middle;
  for (int i = 0; i < 1000; ++i) tip = tip->child();
  // Frees the 1000 nodes below `middle` and stops there, because the handle `middle` still shares
  // that node.
  tip.reset();
  CancelToken leaf = middle.child();
  root.cancel();
  EXPECT_TRUE(leaf.is_cancelled());
}

TEST_F(CancelTokenTest, WaitStartedBeforeCancelEnds) {
  for (int round = 0; round < 20; ++round) {
    CancelToken t;
    std::latch ready(1);
    std::atomic<bool> woke{false};
    std::jthread waiter([&] {
      ready.count_down();
      t.wait();
      woke = true;
    });
    // Adding the largest timeout to the current time would overflow, so this also checks that the
    // deadline computation copes with it.
    std::jthread timed([&] { EXPECT_TRUE(t.wait_for(std::chrono::nanoseconds::max())); });
    // The latch shows only that the thread has started, so the cancel may land before, during or
    // after its entry into wait().
    ready.wait();
    t.cancel();
    waiter.join();
    timed.join();
    EXPECT_TRUE(woke.load());
  }
}

TEST_F(CancelTokenTest, WaitForTimesOutOnLiveToken) {
  CancelToken t;
  EXPECT_FALSE(t.wait_for(0ns));
  EXPECT_FALSE(t.wait_for(5ms));
  EXPECT_FALSE(t.wait_for(-1s));
}

TEST_F(CancelTokenTest, WithdrawnRegistrationNeverRuns) {
  CancelToken t;
  int calls = 0;
  {
    CancelRegistration r = t.on_cancel([&] { ++calls; });
  }
  CancelRegistration r2 = t.on_cancel([&] { ++calls; });
  r2.reset();
  // Adding 10 tells the outcomes apart: a withdrawn callback that still ran would give 11 or more,
  // and a moved one that ran twice would give 20.
  CancelRegistration moved_from = t.on_cancel([&] { calls += 10; });
  CancelRegistration moved_to = std::move(moved_from);
  t.cancel();
  EXPECT_EQ(calls, 10);
}

TEST_F(CancelTokenTest, WithdrawalWaitsForRunningCallback) {
  CancelToken t;
  std::latch started(1);
  std::atomic<bool> finished{false};
  auto reg = std::make_unique<CancelRegistration>(t.on_cancel([&] {
    started.count_down();
    std::this_thread::sleep_for(50ms);
    finished = true;
  }));
  std::jthread canceller([&] { t.cancel(); });
  // Withdrawing before the callback has started would simply remove it, and the wait under test
  // would not happen.
  started.wait();
  reg.reset();  // must block until the callback has returned
  EXPECT_TRUE(finished.load());
}

TEST_F(CancelTokenTest, CallbackMayDropItsOwnRegistration) {
  CancelToken t;
  std::optional<CancelRegistration> reg;
  int calls = 0;
  reg.emplace(t.on_cancel([&] {
    ++calls;
    // The reset destroys the closure that is running, so the captures must not be used after it.
    reg.reset();
  }));
  t.cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(reg.has_value());
}

TEST_F(InterruptWatchTest, EndsOnFlagCancelOrStop) {
  using Clock = std::chrono::steady_clock;
  // `raise`, `cancel` and `stop` pick the one event a case triggers, and `want` is the reason the
  // watcher must then return.
  struct Case {
    const char* name;
    bool raise;
    bool cancel;
    bool stop;
    InterruptWatchEnd want;
  };
  for (const Case& c : {Case{"flag", true, false, false, InterruptWatchEnd::interrupted},
                        Case{"cancel", false, true, false, InterruptWatchEnd::cancelled},
                        Case{"stop", false, false, true, InterruptWatchEnd::stopped}}) {
    SCOPED_TRACE(c.name);
    InterruptFlag flag = make_interrupt_flag();
    CancelToken token;
    std::atomic<bool> stop{false};
    std::latch started(1);
    std::optional<InterruptWatchEnd> got;
    std::jthread watcher([&] {
      started.count_down();
      got = watch_interrupt(flag, token, kCriticalEventInterruptPoll, [&] { return stop.load(); });
    });
    started.wait();
    const auto t0 = Clock::now();
    if (c.raise) flag->store(true);
    if (c.cancel) token.cancel();
    if (c.stop) stop = true;
    watcher.join();
    // Flag and stop are polled every 5 ms while a cancel wakes the wait directly, so 500 ms leaves
    // wide room for a slow machine.
    EXPECT_LT(Clock::now() - t0, 500ms);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(token.is_cancelled(), c.cancel);  // the plain watcher never cancels
  }
}

TEST_F(InterruptWatchTest, NullFlagIsNeverRaised) {
  CancelToken token;
  int rounds = 0;
  // The first two rounds return false and each wait 1 ms on the token; the third makes `rounds` 3
  // and ends the loop.
  EXPECT_EQ(watch_interrupt(nullptr, token, 1ms, [&] { return ++rounds == 3; }),
            InterruptWatchEnd::stopped);
}

TEST_F(InterruptWatchTest, CancellerCancelsTokenOnFlag) {
  InterruptFlag flag = make_interrupt_flag();
  CancelToken parent;
  CancelToken request = parent.child();
  CancelToken below = request.child();
  std::jthread watcher = start_interrupt_canceller(flag, request);
  // 30 ms is longer than the default 20 ms poll, which gives the watcher time to look at a lowered
  // flag and leave the token alone.
  EXPECT_FALSE(request.wait_for(30ms));
  flag->store(true);
  // Waiting on the descendant is enough: the walk sets the flag of `request` before it reaches
  // `below`, so the next check needs no wait.
  EXPECT_TRUE(below.wait_for(30s));
  EXPECT_TRUE(request.is_cancelled());
  EXPECT_FALSE(parent.is_cancelled());
  watcher.join();
}

TEST_F(InterruptWatchTest, CancellerEndsWhenTokenCancelledOrThreadStopped) {
  InterruptFlag flag = make_interrupt_flag();
  CancelToken request;
  std::jthread watcher = start_interrupt_canceller(flag, request);
  request.cancel();
  watcher.join();  // ends on the cancellation alone

  CancelToken other;
  std::jthread idle = start_interrupt_canceller(flag, other);
  // join() makes no stop request itself, so without this line the watcher would loop forever; it
  // notices the request at its next round.
  idle.request_stop();
  idle.join();
  EXPECT_FALSE(other.is_cancelled());
}

}  // namespace
}  // namespace vesk
