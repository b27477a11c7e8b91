// Sub-agent jobs of a tool batch: every successful `SubAgent` result becomes a job that
// runs one sub-agent through the `SubAgentExecutor`, at most eight at a time (the
// others wait in the order they were launched), and the batch waits for all of them,
// writing each job's outcome into the result that started it.
//
// Jobs run on threads the batch owns (never on the blocking pool), each holding what it
// touches. Every job is over before the batch returns: a job the batch stops waiting
// for (cancelled, interrupted, timed out) has its token cancelled and is joined; only a
// job still running a few seconds after that is given up, to end on its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/channel.h"
#include "core/cancel.h"
#include "core/runtime/session.h"
#include "core/tools/result.h"

namespace vesk::agent {

class EngineSink;
struct AgentContext;

enum class SubAgentStatus : uint8_t { Ok = 0, Failed = 1, Cancelled = 2, TimedOut = 3 };
// "ok", "failed", "cancelled", "timed_out".
std::string_view sub_agent_status_word(SubAgentStatus status);

// What one sub-agent run ended with: its reasoning and answer (or the failure text),
// the statistics of its own session and its status.
struct SubAgentResult {
  std::string thinking{};
  std::string text{};
  uint64_t request_count = 0;
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  uint64_t cache_read_tokens = 0;
  uint64_t cache_creation_tokens = 0;
  SubAgentStatus status = SubAgentStatus::Ok;
};

// Starts sub-agent runs; the runtime implements it over a shared copy of the agent
// settings. Safe to use from several job threads at once.
class SubAgentExecutor {
 public:
  virtual ~SubAgentExecutor() = default;
  // Runs one sub-agent with `id` on `prompt` (a fork of the parent's conversation when
  // `fork`) under the parent session, to its end; cancelling `cancel` stops it. Once
  // `given_up` is cancelled nobody waits for the run any more (its batch has returned):
  // it then reports nothing to the parent.
  // Blocking: runs on the job's thread. Never fails: every problem is a result.
  virtual SubAgentResult execute_ref(runtime::SessionContextRef parent, std::string id,
                                     std::string prompt, bool fork, CancelToken cancel,
                                     CancelToken given_up) = 0;
};

// The permits of one batch's jobs: a counting semaphore whose waiters are served in the
// order they asked, whose wait a cancel token can end, and which can be closed.
class SubAgentPermits {
 public:
  static constexpr size_t kBatchPermits = 8;
  enum class Acquired { Granted, Cancelled, Closed };

  explicit SubAgentPermits(size_t permits = kBatchPermits) : free_(permits) {}
  // Waits for a permit, the cancellation of `cancel` or the closing of the pool,
  // whichever comes first. A permit goes to the longest waiter.
  Acquired acquire(const CancelToken& cancel);
  void release();
  // Every waiter, present and future, gets Closed.
  void close();
  // How many are waiting now.
  size_t waiting() const;

 private:
  mutable std::mutex mu_;  // guards every field below
  std::condition_variable cv_;
  size_t free_;
  bool closed_ = false;
  uint64_t next_ticket_ = 0;
  std::deque<uint64_t> waiting_;  // tickets of the waiters, oldest first
};

// What a job sends back: the slot of its result and the run's outcome.
struct SubAgentOutcome {
  size_t slot = 0;
  SubAgentResult result{};
};

// The body of one job: waits for a permit (or the job's cancellation), runs the
// sub-agent through `executor` (`given_up` handed on) unless the parent session was
// interrupted by then, releases the permit and sends exactly one outcome.
// An exception escaping the run becomes a failed outcome "Sub-agent task panicked:
// {what}". A missing executor fails the job with "Failed to create sub-agent: sub-agent
// executor unavailable".
void run_sub_agent_job(std::shared_ptr<SubAgentPermits> permits, CancelToken cancel,
                       CancelToken given_up, std::shared_ptr<SubAgentExecutor> executor,
                       runtime::SessionContextRef parent, std::string id, std::string prompt,
                       bool fork, size_t slot, async::Sender<SubAgentOutcome> outcomes);

// How long a sub-agent may take, after its own time limit or after the batch cancelled
// it, to wind down and report.
inline constexpr std::chrono::seconds kSubAgentWindDown{3};

// The batch's step for sub-agents: launches a job for every result of a delegating call
// that carries a prompt (or refuses it with the recursion error inside a sub-agent),
// waits until every job reported, the deadline passed or the session was cancelled or
// interrupted, and fills the results in place. Each job's time counts from when it
// starts (gets its permit), together with the sub-agent's own timer, so a job that
// waited for a permit loses none of it: the deadline is `sub_agent_timeout` (0: at
// once) plus kSubAgentWindDown after the latest start among the jobs still running.
// A job still running kSubAgentWindDown after the batch stopped waiting is given up: it
// reports nothing to the parent any more. Never fails.
void run_sub_agent_jobs(AgentContext& ctx, std::vector<tools::ToolResult>& results,
                        std::shared_ptr<SubAgentExecutor> executor, EngineSink& sink);

}  // namespace vesk::agent
