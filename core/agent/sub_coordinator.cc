#include "core/agent/sub_coordinator.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <optional>

#include "core/agent/context.h"
#include "core/agent/engine_sink.h"
#include "core/agent/summary.h"
#include "core/async/thread_group.h"
#include "core/session/paths.h"
#include "core/tools/process.h"
#include "core/tools/result.h"

namespace vesk::agent {
namespace {

using Clock = std::chrono::steady_clock;
// How often the collection looks at the interrupt flag, which wakes no wait.
constexpr std::chrono::milliseconds kCollectTick{10};

tools::ToolStatus status_of(SubAgentStatus status) {
  switch (status) {
    case SubAgentStatus::Ok:
      return tools::ToolStatus::succeeded();
    case SubAgentStatus::Failed:
      return tools::ToolStatus::failed(tools::ToolFailureKind::Unknown);
    case SubAgentStatus::Cancelled:
      return tools::ToolStatus::interrupted();
    case SubAgentStatus::TimedOut:
      return tools::ToolStatus::failed(tools::ToolFailureKind::Timeout);
  }
  return tools::ToolStatus::failed(tools::ToolFailureKind::Unknown);
}

SubAgentResult failed_job(std::string text) {
  SubAgentResult r;
  r.text = std::move(text);
  r.status = SubAgentStatus::Failed;
  return r;
}

// One launched job the batch still waits for.
struct PendingJob {
  std::string id;
  CancelToken cancel;
  // When the job started (got its permit), in steady-clock ticks; 0 while it waits.
  std::shared_ptr<std::atomic<Clock::rep>> started;
};

// The collection's deadline: `timeout` plus the wind-down after the latest start among
// the pending jobs (a job that has not started yet waits for a running one to end, which
// is bounded by that one's own deadline). None while no pending job has started.
std::optional<Clock::time_point> collection_deadline(const std::map<size_t, PendingJob>& pending,
                                                     std::chrono::seconds timeout) {
  std::optional<Clock::time_point> latest;
  for (const auto& [slot, job] : pending) {
    const Clock::rep started = job.started->load(std::memory_order_acquire);
    if (started == 0) continue;
    const Clock::time_point at{Clock::duration(started)};
    if (!latest || at > *latest) latest = at;
  }
  if (!latest) return std::nullopt;
  return *latest + timeout + kSubAgentWindDown;
}

// Why the collection stopped before every job reported.
enum class EarlyStop { None, Cancelled, TimedOut, ChannelClosed, ProtocolError };

struct EarlyStopText {
  std::string_view word;
  tools::ToolStatus status;
};

EarlyStopText early_stop_text(EarlyStop stop) {
  switch (stop) {
    case EarlyStop::Cancelled:
      return {"cancelled", tools::ToolStatus::interrupted()};
    case EarlyStop::TimedOut:
      return {"timed_out", tools::ToolStatus::failed(tools::ToolFailureKind::Timeout)};
    case EarlyStop::ChannelClosed:
      return {"channel_closed", tools::ToolStatus::failed(tools::ToolFailureKind::Unknown)};
    case EarlyStop::ProtocolError:
    case EarlyStop::None:
      break;
  }
  return {"failed", tools::ToolStatus::failed(tools::ToolFailureKind::Unknown)};
}

std::string early_stop_content(EarlyStop stop, int32_t timeout_secs) {
  switch (stop) {
    case EarlyStop::Cancelled:
      return "Sub-agent cancelled before completion.";
    case EarlyStop::TimedOut:
      return fmt::format("Sub-agent timed out after {}s.", timeout_secs);
    case EarlyStop::ChannelClosed:
      return "Sub-agent did not complete.";
    case EarlyStop::ProtocolError:
    case EarlyStop::None:
      break;
  }
  return "Sub-agent result protocol error; task aborted.";
}

// Writes one job's outcome into its result and reports it.
void record_outcome(runtime::SessionContext& session, EngineSink& sink, const std::string& id,
                    const SubAgentResult& r, tools::ToolResult& result) {
  const std::string_view word = sub_agent_status_word(r.status);
  result.status = status_of(r.status);
  result.content = fmt::format("[sub-agent {}] {} (in={}, out={})\nThinking: {}\nText: {}", id,
                               word, r.input_tokens, r.output_tokens, r.thinking, r.text);
  // The failure's description is the text; a job that never ran has no thinking.
  if (r.status != SubAgentStatus::Ok) {
    sink.on_error(fmt::format("[sub-agent {}] failed: {}", id, truncate_with_ellipsis(r.text, 60, session.config.secrets)));
  }
  if (session.ui) session.ui->on_sub_agent_status(id, word, r.input_tokens, r.output_tokens);
  sink.log_event(session::SubAgentEvent{.session_id = id,
                                        .status = std::string(word),
                                        .input_tokens = r.input_tokens,
                                        .output_tokens = r.output_tokens});
  if (session.stats) {
    session.stats->record_sub_agent_request(r.request_count, r.input_tokens, r.output_tokens,
                                            r.cache_read_tokens, r.cache_creation_tokens);
  }
}

// The session's token is cancelled or its interrupt flag raised.
bool session_interrupted(const runtime::SessionContext& session) {
  return tools::cancel_check(session.cancel, session.interrupt)();
}

}  // namespace

std::string_view sub_agent_status_word(SubAgentStatus status) {
  switch (status) {
    case SubAgentStatus::Ok:
      return "ok";
    case SubAgentStatus::Failed:
      return "failed";
    case SubAgentStatus::Cancelled:
      return "cancelled";
    case SubAgentStatus::TimedOut:
      return "timed_out";
  }
  return "failed";
}

SubAgentPermits::Acquired SubAgentPermits::acquire(const CancelToken& cancel) {
  CancelRegistration wake = cancel.on_cancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  const uint64_t ticket = next_ticket_++;
  waiting_.push_back(ticket);
  cv_.wait(lock, [&] {
    return closed_ || cancel.is_cancelled() || (free_ > 0 && waiting_.front() == ticket);
  });
  const bool granted = !closed_ && !cancel.is_cancelled();
  std::erase(waiting_, ticket);
  if (granted) {
    --free_;
  } else {
    cv_.notify_all();  // the next waiter may now be first
  }
  if (granted) return Acquired::Granted;
  return closed_ && !cancel.is_cancelled() ? Acquired::Closed : Acquired::Cancelled;
}

void SubAgentPermits::release() {
  std::lock_guard lock(mu_);
  ++free_;
  cv_.notify_all();  // only the first waiter takes it
}

size_t SubAgentPermits::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

void SubAgentPermits::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

void run_sub_agent_job(std::shared_ptr<SubAgentPermits> permits, CancelToken cancel,
                       CancelToken given_up, std::shared_ptr<SubAgentExecutor> executor,
                       runtime::SessionContextRef parent, std::string id, std::string prompt,
                       bool fork, size_t slot, async::Sender<SubAgentOutcome> outcomes) {
  SubAgentResult result;
  SubAgentPermits::Acquired acquired = permits->acquire(cancel);
  // Once the session is interrupted no further sub-agent starts, as no further call does;
  // the batch may not have seen the interrupt yet when a finished job frees a permit.
  if (acquired == SubAgentPermits::Acquired::Granted && parent && session_interrupted(*parent)) {
    permits->release();
    acquired = SubAgentPermits::Acquired::Cancelled;
  }
  switch (acquired) {
    case SubAgentPermits::Acquired::Cancelled:
      result.text = "Sub-agent cancelled before execution.";
      result.status = SubAgentStatus::Cancelled;
      break;
    case SubAgentPermits::Acquired::Closed:
      result = failed_job("Sub-agent semaphore closed.");
      break;
    case SubAgentPermits::Acquired::Granted:
      try {
        if (executor) {
          result = executor->execute_ref(std::move(parent), std::move(id), std::move(prompt), fork,
                                         cancel, std::move(given_up));
        } else {
          result = failed_job("Failed to create sub-agent: sub-agent executor unavailable");
        }
      } catch (const std::exception& e) {
        result = failed_job(fmt::format("Sub-agent task panicked: {}", e.what()));
      } catch (...) {
        result = failed_job("Sub-agent task panicked: sub-agent thread panicked");
      }
      // Whatever the run held goes before the permit, so a waiting job starts clean.
      executor.reset();
      parent.reset();
      permits->release();
      break;
  }
  outcomes.send(SubAgentOutcome{slot, std::move(result)});
}

void run_sub_agent_jobs(AgentContext& ctx, std::vector<tools::ToolResult>& results,
                        std::shared_ptr<SubAgentExecutor> executor, EngineSink& sink) {
  runtime::SessionContext& session = *ctx.session;
  const int32_t timeout_secs = std::max<int32_t>(ctx.config.sub_agent_timeout, 0);
  auto permits = std::make_shared<SubAgentPermits>();
  auto [sender, receiver] = async::make_channel<SubAgentOutcome>();
  std::map<size_t, PendingJob> pending;
  // As many threads as permits: a job takes its permit as it starts, and waiting jobs
  // keep their launch order in the group's queue.
  async::ThreadGroup jobs(SubAgentPermits::kBatchPermits);
  // Cancelled when the batch gives up the jobs still running at its end.
  const CancelToken given_up;

  // Launch.
  for (size_t slot = 0; slot < results.size(); ++slot) {
    tools::ToolResult& result = results[slot];
    if (!result.delegates || !result.sub_agent_prompt) continue;
    std::string prompt = std::move(*result.sub_agent_prompt);
    result.sub_agent_prompt.reset();
    // A sub-agent's surface leaves SubAgent out, so admission refuses such a call first
    // ("Tool 'SubAgent' is unavailable ... (UnavailableForRole)") and this text shows
    // only if a delegating call gets past it: the second guard, kept for that case.
    if (session.is_sub_agent) {
      sink.on_notice("Sub-agent recursion blocked: sub-agent cannot spawn sub-agents.");
      result.content = tools::tool_error_text(
          "sub-agent recursion blocked: sub-agent cannot spawn sub-agents.");
      result.status = tools::ToolStatus::failed(tools::ToolFailureKind::SafetyBlocked);
      result.delegates = false;
      continue;
    }
    std::string id = "sub_" + session::make_time_id();
    if (session.ui) session.ui->on_sub_agent_status(id, "launched", 0, 0);
    sink.log_event(session::SubAgentEvent{.session_id = id, .status = "launched"});
    PendingJob job{id, cancel_token_child(session.cancel),
                   std::make_shared<std::atomic<Clock::rep>>(0)};
    const bool added = jobs.add([permits, cancel = job.cancel, given_up, executor,
                                 parent = ctx.session, id, prompt = std::move(prompt),
                                 fork = result.sub_agent_fork, slot, tx = sender,
                                 started = job.started]() mutable {
      started->store(Clock::now().time_since_epoch().count(), std::memory_order_release);
      run_sub_agent_job(std::move(permits), std::move(cancel), std::move(given_up),
                        std::move(executor), std::move(parent), std::move(id), std::move(prompt),
                        fork, slot, std::move(tx));
    });
    if (!added) {
      sender.send(SubAgentOutcome{
          slot, failed_job("Sub-agent task panicked: no thread could be started for the job")});
    }
    pending.emplace(slot, std::move(job));
  }
  // Only the jobs hold senders now: the channel closes once every job has ended.
  { auto drop = std::move(sender); }

  // Collection.
  const auto collection_start = Clock::now();
  const std::chrono::seconds timeout(timeout_secs);
  EarlyStop stop = EarlyStop::None;
  while (!pending.empty()) {
    if (session_interrupted(session)) {
      sink.on_notice("Sub-agent collection cancelled.");
      stop = EarlyStop::Cancelled;
      break;
    }
    const auto now = Clock::now();
    const std::optional<Clock::time_point> deadline =
        timeout_secs == 0 ? std::optional(collection_start) : collection_deadline(pending, timeout);
    if (deadline && now >= *deadline) {
      sink.on_error(fmt::format("Sub-agent batch timed out after {}s.", timeout_secs));
      stop = EarlyStop::TimedOut;
      break;
    }
    const Clock::duration wait =
        deadline ? std::min<Clock::duration>(kCollectTick, *deadline - now) : kCollectTick;
    auto received = receiver.recv_for(wait, session.cancel);
    if (!received) {
      if (received.error() == async::RecvError::closed) {
        stop = EarlyStop::ChannelClosed;
        break;
      }
      continue;  // a tick, the deadline or a cancellation: checked at the top
    }
    auto it = pending.find(received->slot);
    if (it == pending.end()) {
      sink.on_error(fmt::format("Sub-agent collection protocol error: unknown result slot {}.",
                                received->slot));
      stop = EarlyStop::ProtocolError;
      break;
    }
    PendingJob job = std::move(it->second);
    pending.erase(it);
    job.cancel.cancel();
    record_outcome(session, sink, job.id, received->result, results[received->slot]);
  }

  if (stop != EarlyStop::None) {
    const EarlyStopText text = early_stop_text(stop);
    for (auto& [slot, job] : pending) {
      job.cancel.cancel();
      if (session.ui) session.ui->on_sub_agent_status(job.id, text.word, 0, 0);
      sink.log_event(
          session::SubAgentEvent{.session_id = job.id, .status = std::string(text.word)});
      tools::ToolResult& result = results[slot];
      result.status = text.status;
      if (result.content.empty()) result.content = early_stop_content(stop, timeout_secs);
    }
  }
  // No job outlives the batch unobserved: those not started never will, the others are
  // cancelled (above) and joined. Only one still running after the wind-down is given up;
  // it holds everything it touches, and neither its outcome nor its report to the parent
  // has anywhere to go: the parent's sink may be showing a later turn by then.
  jobs.close();
  permits->close();
  if (!jobs.wait_until(Clock::now() + kSubAgentWindDown)) given_up.cancel();
}

}  // namespace vesk::agent
