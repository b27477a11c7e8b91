#include "core/cancel.h"

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <utility>
#include <vector>

#include "core/base/deadline.h"

namespace vesk {

// Locks: `children_mu` guards `children`; `wait_mu` pairs with `wait_cv` for blocking waits.
// No thread ever holds the locks of two nodes at once: a cancel collects the live children
// under the lock and cancels them after releasing it.
struct CancelToken::Node {
  std::atomic<bool> cancelled{false};

  // Keeps the chain of ancestors alive while this node lives, so that dropping every handle of
  // an intermediate token does not cut its live descendants off from a cancel of the root.
  // (Parents point to children only weakly, so this makes no cycle.)
  std::shared_ptr<Node> parent;

  std::mutex children_mu;
  std::vector<std::weak_ptr<Node>> children;  // registration order; never owns a child

  std::mutex wait_mu;
  std::condition_variable wait_cv;

  // on_cancel callbacks. request_stop() runs them on the cancelling thread exactly once, and
  // std::stop_callback's destructor waits for a callback running on another thread.
  std::stop_source callbacks;

  // Releasing the parent link by the default destructor would destroy a chain of ancestors
  // that nothing else holds recursively, one stack frame per node: a long chain overflows
  // the stack. Unlink each ancestor we own alone before it is released instead.
  ~Node() {
    std::shared_ptr<Node> ancestor = std::move(parent);
    while (ancestor && ancestor.use_count() == 1) {
      std::shared_ptr<Node> next = std::move(ancestor->parent);
      ancestor = std::move(next);
    }
  }
};

struct CancelRegistration::Callback {
  template <class F>
  Callback(std::stop_token token, F&& f) : registered(std::move(token), std::forward<F>(f)) {}
  std::stop_callback<std::function<void()>> registered;
};

CancelRegistration::CancelRegistration() noexcept = default;
CancelRegistration::CancelRegistration(std::unique_ptr<Callback> callback) noexcept
    : callback_(std::move(callback)) {}
CancelRegistration::CancelRegistration(CancelRegistration&&) noexcept = default;
CancelRegistration& CancelRegistration::operator=(CancelRegistration&&) noexcept = default;
CancelRegistration::~CancelRegistration() = default;
void CancelRegistration::reset() noexcept { callback_.reset(); }

CancelToken::CancelToken() : node_(std::make_shared<Node>()) {}

CancelToken CancelToken::child() const {
  auto node = std::make_shared<Node>();
  node->parent = node_;
  {
    std::lock_guard lock(node_->children_mu);
    std::erase_if(node_->children, [](const std::weak_ptr<Node>& c) { return c.expired(); });
    node_->children.push_back(node);
  }
  // Read after the lock is released: a cancel of the parent sets the flag before it takes the
  // lock, so either that cancel finds the new entry or this read sees the flag.
  if (node_->cancelled.load(std::memory_order_acquire)) cancel_node(node);
  return CancelToken(std::move(node));
}

void CancelToken::cancel() const { cancel_node(node_); }

void CancelToken::cancel_node(const std::shared_ptr<Node>& start) {
  // Iterative pre-order walk (a deep tree cannot exhaust the stack): a node, then each child's
  // whole subtree in registration order.
  std::vector<std::shared_ptr<Node>> pending{start};
  std::vector<std::shared_ptr<Node>> collected;
  while (!pending.empty()) {
    std::shared_ptr<Node> node = std::move(pending.back());
    pending.pop_back();
    // An already cancelled node had its subtree cancelled by whoever set its flag, and every
    // child registered since then was created cancelled.
    if (node->cancelled.load(std::memory_order_acquire)) continue;
    // Only the thread that wins the swap wakes and calls back; a concurrent canceller that
    // loses it still walks the children so that they are cancelled when it returns too.
    if (!node->cancelled.exchange(true, std::memory_order_acq_rel)) {
      {
        // Taking the lock orders this notify after any waiter's flag check.
        std::lock_guard lock(node->wait_mu);
      }
      node->wait_cv.notify_all();
      node->callbacks.request_stop();
    }
    collected.clear();
    {
      std::lock_guard lock(node->children_mu);
      std::erase_if(node->children, [&](const std::weak_ptr<Node>& c) {
        auto strong = c.lock();
        if (!strong) return true;
        collected.push_back(std::move(strong));
        return false;
      });
    }
    for (auto it = collected.rbegin(); it != collected.rend(); ++it) pending.push_back(*it);
  }
}

bool CancelToken::is_cancelled() const noexcept {
  return node_->cancelled.load(std::memory_order_acquire);
}

void CancelToken::wait() const {
  if (is_cancelled()) return;
  std::unique_lock lock(node_->wait_mu);
  node_->wait_cv.wait(lock, [&] { return is_cancelled(); });
}

bool CancelToken::wait_for(std::chrono::nanoseconds timeout) const {
  if (is_cancelled()) return true;
  const auto deadline = base::deadline_after(timeout);
  std::unique_lock lock(node_->wait_mu);
  return node_->wait_cv.wait_until(lock, deadline, [&] { return is_cancelled(); });
}

CancelRegistration CancelToken::on_cancel(std::function<void()> cb) const {
  if (is_cancelled()) {
    // The canceller may not have reached the callbacks yet; run it here and never register it,
    // so it runs exactly once and before this returns.
    if (cb) cb();
    return CancelRegistration();
  }
  if (!cb) return CancelRegistration();
  // If the cancel races past the check above, std::stop_callback runs `cb` at once here or on
  // the cancelling thread; either way exactly once.
  return CancelRegistration(
      std::make_unique<CancelRegistration::Callback>(node_->callbacks.get_token(), std::move(cb)));
}

std::size_t CancelToken::child_entry_count_for_test() const {
  std::lock_guard lock(node_->children_mu);
  return node_->children.size();
}

InterruptFlag make_interrupt_flag() { return std::make_shared<std::atomic<bool>>(false); }

namespace {

bool raised(const InterruptFlag& flag) { return flag && flag->load(std::memory_order_acquire); }

}  // namespace

InterruptWatchEnd watch_interrupt(const InterruptFlag& flag, const CancelToken& token,
                                  std::chrono::milliseconds interval,
                                  const std::function<bool()>& stop) {
  if (interval <= std::chrono::milliseconds::zero()) interval = std::chrono::milliseconds(1);
  for (;;) {
    if (raised(flag)) return InterruptWatchEnd::interrupted;
    if (stop && stop()) return InterruptWatchEnd::stopped;
    if (token.wait_for(interval)) return InterruptWatchEnd::cancelled;
  }
}

bool cancelled_or_interrupted(const CancelToken& token, const InterruptFlag& flag) {
  return token.is_cancelled() || raised(flag);
}

std::jthread start_interrupt_canceller(InterruptFlag flag, CancelToken token,
                                       std::chrono::milliseconds interval) {
  return std::jthread(
      [flag = std::move(flag), token = std::move(token), interval](std::stop_token stop) {
        const InterruptWatchEnd end =
            watch_interrupt(flag, token, interval, [&] { return stop.stop_requested(); });
        if (end == InterruptWatchEnd::interrupted) token.cancel();
      });
}

}  // namespace vesk
