// What a request that the model server refused as too long leads to: the one policy of
// the agent's requests and the summary requests.
//
// A refusal teaches the run the server's window (agent::note_server_window); one that
// states none, of a request built within the window in use, shows the server counting
// more than the estimate, and teaches the run the window that holds as much
// (agent::note_window_counting_more), kept for the session's later runs as the class
// comment below says. A request
// built for a larger window than the one known after its refusal was built too early,
// by this refusal's lesson or by another request of the run refused meanwhile (sub-agents
// sending at the same time): it is built again within the window now known and sent
// again, but never as it was refused: a request built again must be smaller than the
// refused one, in its input and in the output it asks for together. Where a refusal
// shows nothing smaller, where its lessons came in steps too small to end within
// kWindowRetries, or where the request built again is no smaller, the session's window is
// lowered by a step (step_down) and the request built within it: the budgets a smaller
// window gives (its input, output, kept tail and summary) are the ones the advice would
// name, applied to the session rather than printed. Only a refusal of a request built
// for the smallest window a session keeps to ends the work, with the error that names
// what to change (fewer tools, where the system prompt and the tools alone fill that
// floor). Evidence that the server takes more than the window learned raises it:
// a larger window the server states in a refusal, or a request it accepted that was
// larger.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/agent/input_budget.h"
#include "core/config/agent_config.h"

namespace vesk::runtime {
struct SessionContext;
}

namespace vesk::agent {

// How many times one request is built again within what its refusals showed: a server
// whose count runs above the estimate shows its window in steps. Past these, each
// refusal lowers the window by a step (WindowRetry::step_down), so a request is sent at
// most kWindowRetries + 1 times more than the steps down to the floor take.
inline constexpr int kWindowRetries = 4;

// How much of the window in use one step down takes off: an eighth, so that from a
// window of 32,768 tokens the floor is reached within 11 steps.
inline constexpr uint64_t kWindowStepShare = 8;

// The retry policy of one request (an agent request, or a `summary` request) of
// `session`, built under `config` (whose output limit it asks for).
//
// What a refusal teaches is kept for the session's later runs only where the server
// showed it: a window the refusal states, or one taken from refusals of agent requests
// built within a window the server showed or the settings set, once a later request
// within it was accepted (session::LearnedWindow::lower_unconfirmed). A refusal of a
// request built within this run's guess, and a summary request's refusal beyond the
// window it states, teach this run only: a server (or a proxy in front of it) may refuse
// summary requests, or any request now and then, for what their size does not show.
class WindowRetry {
 public:
  WindowRetry(runtime::SessionContext& session, const config::AgentConfig& config,
              bool summary = false);

  // The request is being built within the window known now.
  void building();

  // The output limit the request built last asks for.
  uint64_t output() const;

  // The request built last, estimated at `estimate` tokens, was refused as too long with
  // `refusal`: learns what the refusal shows, and says whether to build the request again
  // within the window now known and send it again; where the refusal shows nothing
  // smaller (or after kWindowRetries), the window steps down (step_down). A window stated
  // below a request the server accepted in this run is no window (a number cut where
  // this program cannot tell, or wrong): the refusal teaches what one stating none does.
  // False only for a request built for the floor.
  bool again(std::string_view refusal, uint64_t estimate);

  // Lowers the window by a kWindowStepShare of the one the request built last was built
  // for (of the refused request where none was known), not below
  // kSmallestScaledWindow: what a refusal did not show, or a request that could not be
  // built smaller within it, is made so. Stored for the session's later runs, once a
  // request built within it is accepted, where the refused request was an agent request
  // built within a window the server showed or the settings set; otherwise this run's
  // guess. A window known a step or more smaller already is kept as it is. False for a
  // request built for that floor, where only the advice is left.
  bool step_down();

  // Whether the request built again, estimated at `estimate` tokens, is the one refused
  // last as far as the server can tell: no smaller in its input and its output limit
  // together, which the server counts in one window.
  bool unchanged(uint64_t estimate) const;

  // The request refused last; none before a refusal.
  const RefusedRequest& refused() const { return refused_; }

  // Whether the last refusal stated no window (or one cut off inside its number).
  bool refusal_taught_nothing() const { return taught_nothing_; }

  // The request built last, estimated at `estimate` tokens, was accepted: a window taken
  // from refusals alone that it was built within is stored.
  void accepted(uint64_t estimate);

 private:
  // The window the request built last was built within: the one learned then, within
  // `max_context`; `max_context` alone before any was learned.
  uint64_t in_use() const;
  // Whether what the refusal of the request built last teaches beyond a window it states
  // may be kept for the session's later runs: an agent request built within a window the
  // server showed, or one the settings set, not within this run's guess, and larger than
  // any the server accepted in this run.
  bool kept() const;

  runtime::SessionContext& session_;
  const config::AgentConfig& config_;
  const bool summary_;
  uint64_t built_for_ = 0;  // the window the request was built for; 0: none known
  bool built_for_guess_ = false;  // that window was this run's guess
  RefusedRequest refused_{};
  bool taught_nothing_ = false;
  int retries_ = 0;
};

}  // namespace vesk::agent
