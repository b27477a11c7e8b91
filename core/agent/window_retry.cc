#include "core/agent/window_retry.h"

#include <algorithm>
#include <optional>

#include "core/agent/input_budget.h"
#include "core/llm/client.h"
#include "core/llm/send.h"
#include "core/runtime/session.h"
#include "core/session/server_window.h"

namespace vesk::agent {

WindowRetry::WindowRetry(runtime::SessionContext& session, const config::AgentConfig& config,
                         bool summary)
    : session_(session), config_(config), summary_(summary) {}

void WindowRetry::building() {
  built_for_ = learned_server_window(session_);
  if (built_for_ == 0) {
    built_for_guess_ = false;
    return;
  }
  // A window learned that is neither the one the server showed nor the one taken from
  // refusals of requests built within such a one is this run's guess.
  const auto floored = [](uint64_t window) {
    return window == 0 ? 0 : std::max(window, kSmallestScaledWindow);
  };
  built_for_guess_ = built_for_ != floored(session_.server_window->shown()) &&
                     built_for_ != floored(session_.server_window->unconfirmed());
}

uint64_t WindowRetry::output() const {
  return static_cast<uint64_t>(std::max<int32_t>(llm::request_max_tokens(config_, built_for_), 0));
}

uint64_t WindowRetry::in_use() const {
  if (built_for_ == 0) return config_.max_context;
  return config_.max_context == 0 ? built_for_ : std::min(built_for_, config_.max_context);
}

bool WindowRetry::kept() const {
  // A request no larger than one the server accepted in this run was not refused for its
  // size alone (a flaky proxy): what its refusal teaches holds for this run only.
  if (summary_ || in_use() == 0 || refused_.estimate <= session_.server_window->accepted()) {
    return false;
  }
  // Built within `max_context` where that is below the window learned: the settings'.
  return in_use() != built_for_ || !built_for_guess_;
}

bool WindowRetry::again(std::string_view refusal, uint64_t estimate) {
  refused_ = RefusedRequest{estimate, output()};
  std::optional<uint64_t> stated = llm::stated_context_window(refusal);
  if (stated && session_.server_window && *stated < session_.server_window->accepted()) {
    // The server took a request larger than the window stated: the number was cut (where
    // this program cannot tell, a proxy's cut) or is wrong, and the refusal is read as
    // one that states none.
    refusal = {};
    stated.reset();
  }
  taught_nothing_ = !stated;
  if (taught_nothing_ && session_.server_window &&
      note_window_counting_more(session_, config_, in_use(), built_for_ != 0, kept(), refused_)) {
    // A request built within the window in use, refused all the same: the server counts
    // more than the estimate, and the window that shows is the run's from now on.
    taught_nothing_ = false;
  } else if (!note_server_window(session_, config_, refusal, refused_, summary_) &&
             session_.server_window) {
    // A window the server states, above the one learned, that the refused request was
    // over too (or that the server's own count of the request's parts shows): the server
    // takes that much, so the window learned was too small.
    if (stated && *stated > session_.server_window->tokens() &&
        (llm::stated_request_count(refusal) || estimate >= *stated)) {
      session_.server_window->raise(refused_window(refusal, refused_));
    }
  }
  const uint64_t known = learned_server_window(session_);
  const bool smaller = known != 0 && (built_for_ == 0 || known < built_for_);
  if (!smaller || retries_ >= kWindowRetries) return step_down();
  ++retries_;
  return true;
}

bool WindowRetry::step_down() {
  if (!session_.server_window) return false;
  const uint64_t known = learned_server_window(session_);
  // The window the request was built for; with none, the refused request's own size.
  const uint64_t sent = refused_.estimate + refused_.output;
  uint64_t from = in_use() == 0 ? known : in_use();
  if (from == 0) from = sent;
  if (from <= kSmallestScaledWindow) return false;
  // A window known a step or more below it already (a refusal's lesson, or another
  // request's) stays as it was shown: the step lowers only a larger one.
  const uint64_t step = std::max(from - from / kWindowStepShare, kSmallestScaledWindow);
  // A refused request built within the window in use shows the server counting more, as
  // a window would that the session keeps once a request within it is accepted; one over
  // it (sent all the same, the server judging), one built within this run's guess, and a
  // summary request show nothing the server did, and the step is this run's guess too.
  if (kept() && sent <= in_use()) {
    session_.server_window->lower_unconfirmed(step);
  } else {
    session_.server_window->guess(step);
  }
  return true;
}

bool WindowRetry::unchanged(uint64_t estimate) const {
  // A server counts the output limit asked for in its window with the input: a request
  // larger in one and smaller in the other by less is no smaller to it.
  return estimate + output() >= refused_.estimate + refused_.output;
}

void WindowRetry::accepted(uint64_t estimate) {
  if (!session_.server_window) return;
  session_.server_window->confirm(built_for_);
  session_.server_window->accept(estimate);
  session_.server_window->raise(estimate);
}

}  // namespace vesk::agent
