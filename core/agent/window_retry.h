// What a request that the model server refused as too long leads to: the one policy of
// the agent's requests and the summary requests.
//
// A refusal teaches the run the server's window (agent::note_server_window); one that
// states none, of a request built within the window in use, shows the server counting
// more than the estimate, and teaches the session the window that holds as much
// (agent::note_window_counting_more). A request
// built for a larger window than the one known after its refusal was built too early,
// by this refusal's lesson or by another request of the run refused meanwhile (sub-agents
// sending at the same time): it is built again within the window now known and sent
// again, but never as it was refused: a request built again that is no smaller than the
// refused one, in its input and in the output it asks for, is not sent. Only a refusal
// that shows nothing smaller than the window the request was built for ends the work,
// with the error that names the settings to change. Evidence that the server takes more
// than the window learned raises it: a larger window the server states in a refusal, or
// a request it accepted that was larger.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/agent/input_budget.h"
#include "core/config/agent_config.h"

namespace vesk::runtime {
struct SessionContext;
}

namespace vesk::agent {

// How many times one request is built again and sent again after refusals as too long:
// a server whose count runs above the estimate shows its window in steps. At most
// kWindowRetries + 1 requests in all.
inline constexpr int kWindowRetries = 4;

// The retry policy of one request (an agent request, or a summary request) of `session`,
// built under `config` (whose output limit it asks for).
class WindowRetry {
 public:
  WindowRetry(runtime::SessionContext& session, const config::AgentConfig& config);

  // The request is being built within the window known now.
  void building();

  // The output limit the request built last asks for.
  uint64_t output() const;

  // The request built last, estimated at `estimate` tokens, was refused as too long with
  // `refusal`: learns what the refusal shows, and says whether to build the request again
  // within the window now known and send it again.
  bool again(std::string_view refusal, uint64_t estimate);

  // Whether the request built again, estimated at `estimate` tokens, is the one refused
  // last as far as the server can tell: no smaller in its input and its output limit
  // together, which the server counts in one window.
  bool unchanged(uint64_t estimate) const;

  // The request refused last; none before a refusal.
  const RefusedRequest& refused() const { return refused_; }

  // Whether the last refusal stated no window (or one cut off inside its number).
  bool refusal_taught_nothing() const { return taught_nothing_; }

  // The request built last, estimated at `estimate` tokens, was accepted.
  void accepted(uint64_t estimate);

 private:
  // The window the request built last was built within: the one learned then, within
  // `max_context`; `max_context` alone before any was learned.
  uint64_t in_use() const;

  runtime::SessionContext& session_;
  const config::AgentConfig& config_;
  uint64_t built_for_ = 0;  // the window the request was built for; 0: none known
  RefusedRequest refused_{};
  bool taught_nothing_ = false;
  int retries_ = 0;
};

}  // namespace vesk::agent
