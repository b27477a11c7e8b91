// Cancellation: a tree of tokens, and the interrupt flag that sits beside it.
//
// The runtime owns a root token; every unit of cancellable work takes a child of the token it
// was handed, and cancelling a node cancels its whole live subtree (the node first, then each
// child's subtree in the order the children were created). Dropping a token never cancels
// anything. Waits anywhere in the system end as soon as their token is cancelled: block with
// wait()/wait_for(), or register a callback with on_cancel() to wake some other kind of wait
// (a curl poll, a condition variable, a child process).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

namespace vesk {

// Keeps an on_cancel callback registered; destroying (or reset()ting) it withdraws the
// callback. If the callback is running on another thread at that moment, the withdrawal waits
// for it to return, so the callback never runs after its registration is gone. (A callback may
// destroy its own registration without deadlock.)
class [[nodiscard]] CancelRegistration {
 public:
  CancelRegistration() noexcept;
  CancelRegistration(CancelRegistration&&) noexcept;
  CancelRegistration& operator=(CancelRegistration&&) noexcept;
  ~CancelRegistration();

  // Withdraws the callback now (same as destruction). Idempotent.
  void reset() noexcept;

 private:
  friend class CancelToken;
  struct Callback;
  explicit CancelRegistration(std::unique_ptr<Callback> callback) noexcept;
  std::unique_ptr<Callback> callback_;
};

// A shared handle to a node of the cancellation tree. Copies share the node; the node lives
// while any handle holds it or any of its descendants lives (so a live grandchild is still
// reached by a cancel of the root after the middle token's handles are gone). A parent never
// keeps a child alive: a child with no handle and no live descendant is dropped from its
// parent's list at the parent's next child creation or cancel, and is never cancelled.
// All operations are thread-safe and none fails.
class CancelToken {
 public:
  // A new root token: not cancelled, no parent, no children.
  CancelToken();
  CancelToken(const CancelToken&) = default;
  CancelToken& operator=(const CancelToken&) = default;
  // Copies only (no move constructor), so a token is never left without a node.

  // Same as the default constructor; reads better at the call site.
  static CancelToken root() { return CancelToken(); }

  // A new token registered under this one. It is already cancelled when this returns if this
  // token was cancelled.
  CancelToken child() const;

  // Cancels this token and every live descendant before returning. Waiters are woken and
  // on_cancel callbacks run once, on the first call only; later calls return at once.
  void cancel() const;

  // The cancelled flag. True is final.
  bool is_cancelled() const noexcept;

  // Blocks until the token is cancelled. A cancel can never be missed, whichever thread runs it
  // and however close to the start of the wait.
  void wait() const;
  // Like wait(), but gives up after `timeout`. Returns true when the token is cancelled.
  bool wait_for(std::chrono::nanoseconds timeout) const;

  // Runs `cb` once when the token is cancelled: at once on the calling thread if it already
  // is, otherwise on the thread that cancels it (after the token's own flag is set and its
  // waiters are woken, before its children are cancelled). Callbacks of one token run in no
  // particular order. `cb` must not throw and should be short: it delays the cancelling thread.
  [[nodiscard]] CancelRegistration on_cancel(std::function<void()> cb) const;

  // True when both handles share one node.
  bool same_node(const CancelToken& other) const noexcept { return node_ == other.node_; }

  // Number of entries (live or dead) in this node's children list; dead entries are pruned
  // only at the next child creation or cancel. For tests.
  std::size_t child_entry_count_for_test() const;

 private:
  struct Node;
  explicit CancelToken(std::shared_ptr<Node> node) noexcept : node_(std::move(node)) {}
  static void cancel_node(const std::shared_ptr<Node>& node);

  std::shared_ptr<Node> node_;  // never null
};

// The free-function names of the token operations, for call sites that read better that way.
inline CancelToken cancel_token_root() { return CancelToken::root(); }
inline CancelToken cancel_token_child(const CancelToken& parent) { return parent.child(); }
inline void cancel_token_cancel(const CancelToken& token) { token.cancel(); }
inline bool cancel_token_is_cancelled(const CancelToken& token) { return token.is_cancelled(); }

// The interrupt flag: raised by the user's interrupt (and by shutdown while a turn is active),
// cleared when a new turn claims the runtime. It is not part of the token tree; a wait that
// must honour it as well runs an interrupt watcher, which polls it.
using InterruptFlag = std::shared_ptr<std::atomic<bool>>;

// A new flag, lowered.
InterruptFlag make_interrupt_flag();

// Whether the work of `token` should stop: the token is cancelled or the flag (which may
// be null) is raised.
bool cancelled_or_interrupted(const CancelToken& token, const InterruptFlag& flag);

// Poll interval of the watcher beside the event log's critical-event wait: on the flag it only
// ends the watch, and the waiting caller reports the abort.
inline constexpr std::chrono::milliseconds kCriticalEventInterruptPoll{5};
// Poll interval of the watcher that guards a compaction request: on the flag it cancels the
// request's own child token (see start_interrupt_canceller).
inline constexpr std::chrono::milliseconds kCompactionInterruptPoll{20};

// Why watch_interrupt returned.
enum class InterruptWatchEnd { interrupted, cancelled, stopped };

// The interrupt watcher loop: if the flag is raised, end; otherwise wait up to `interval` for
// the token's cancellation (end) and loop. `stop`, when given, is checked once per round and
// ends the loop when it returns true. A null flag counts as never raised. Cancels nothing.
InterruptWatchEnd watch_interrupt(const InterruptFlag& flag, const CancelToken& token,
                                  std::chrono::milliseconds interval,
                                  const std::function<bool()>& stop = {});

// Starts the watcher on its own thread: when it sees `flag` raised it cancels `token` (and so
// everything below it) and ends; it also ends when `token` is cancelled otherwise, or when the
// thread is asked to stop (joining the returned thread asks it to stop and then takes at most
// about one interval).
std::jthread start_interrupt_canceller(
    InterruptFlag flag, CancelToken token,
    std::chrono::milliseconds interval = kCompactionInterruptPoll);

}  // namespace vesk
