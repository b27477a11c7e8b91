#include "core/agent/window_retry.h"

#include <algorithm>
#include <optional>

#include "core/agent/input_budget.h"
#include "core/llm/client.h"
#include "core/llm/send.h"
#include "core/runtime/session.h"
#include "core/session/server_window.h"

namespace vesk::agent {

WindowRetry::WindowRetry(runtime::SessionContext& session, const config::AgentConfig& config)
    : session_(session), config_(config) {}

void WindowRetry::building() { built_for_ = learned_server_window(session_); }

uint64_t WindowRetry::output() const {
  return static_cast<uint64_t>(std::max<int32_t>(llm::request_max_tokens(config_, built_for_), 0));
}

uint64_t WindowRetry::in_use() const {
  if (built_for_ == 0) return config_.max_context;
  return config_.max_context == 0 ? built_for_ : std::min(built_for_, config_.max_context);
}

bool WindowRetry::again(std::string_view refusal, uint64_t estimate) {
  refused_ = RefusedRequest{estimate, output()};
  taught_nothing_ = !llm::stated_context_window(refusal);
  if (taught_nothing_ && session_.server_window &&
      note_window_counting_more(session_, config_, in_use(), built_for_ != 0, refused_)) {
    // A request built within the window in use, refused all the same: the server counts
    // more than the estimate, and the window that shows is the session's from now on.
    taught_nothing_ = false;
  } else if (!note_server_window(session_, config_, refusal, refused_) && session_.server_window) {
    // A window the server states, above the one learned, that the refused request was
    // over too (or that the server's own count of the request's parts shows): the server
    // takes that much, so the window learned was too small.
    const std::optional<uint64_t> stated = llm::stated_context_window(refusal);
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
  // The window the request was built for.
  const uint64_t from = in_use() == 0 ? known : in_use();
  if (from <= kSmallestScaledWindow) return false;
  // A window known a step or more below it already (a refusal's lesson, or another
  // request's) stays as it was shown: the step lowers only a larger one.
  const uint64_t step = std::max(from - from / kWindowStepShare, kSmallestScaledWindow);
  // A refused request built within the window in use shows the server counting more, as
  // a window would that the session keeps; one over it (sent all the same, the server
  // judging), or a window in use that is this run's guess (session::LearnedWindow::guess),
  // shows nothing the server did, and the step is this run's guess too.
  const uint64_t shown = session_.server_window->shown();
  const bool guessed =
      built_for_ != 0 && in_use() == built_for_ && (shown == 0 || built_for_ < shown);
  if (!guessed && refused_.estimate + refused_.output <= in_use()) {
    session_.server_window->lower(step);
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
  session_.server_window->accept(estimate);
  session_.server_window->raise(estimate);
}

}  // namespace vesk::agent
