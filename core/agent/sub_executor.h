// The sub-agent executor: runs one sub-agent, a complete agent in a session directory
// of its own (`subagents/<id>` of its parent's session, isolated layout), for one turn
// on a prompt its parent wrote, and turns how that turn ended into a SubAgentResult.
// The tool batch's jobs reach it through `SubAgentExecutor`; the decision engine's
// re-plan runs a fresh sub-agent through it directly (`SessionReplanner`).
//
// Everything here blocks the calling thread: session start-up waits on the blocking
// pool, so these run on a job's own thread or the turn's thread, never as pool jobs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/agent/decision.h"
#include "core/agent/sub_coordinator.h"
#include "core/agent/turn.h"
#include "core/base/error.h"
#include "core/cancel.h"
#include "core/config/agent_config.h"
#include "core/runtime/session.h"
#include "core/ui/sink.h"

namespace vesk::tools {
class ImageReader;
}

namespace vesk::agent {

// Called with the sub-agent's label, the kind (0 thinking, 1 text) and each delta, on
// the thread that delivered it.
using runtime::SubAgentProgress;

// The result text of the tool calls a forked sub-agent's copy of the conversation still
// has open: the calls of the parent's batch that spawned it, whose results go to the
// parent's conversation only.
inline constexpr std::string_view kForkedCallNote =
    "[vesk] this call was still running in the parent session when this sub-agent was forked "
    "from it; its result is recorded in the parent session.";

// The UiSink of a sub-agent session: collects the streamed thinking and text (passing
// each delta on to `progress` when set) and drops every other call.
class SubAgentUiSink final : public ui::UiSink {
 public:
  SubAgentUiSink(std::string label, std::shared_ptr<const SubAgentProgress> progress)
      : label_(std::move(label)), progress_(std::move(progress)) {}

  void on_thinking(std::string_view delta) override;
  void on_text(std::string_view delta) override;

  // Takes the whole buffer, leaving it empty.
  std::string take_thinking();
  std::string take_text();

 private:
  const std::string label_;
  const std::shared_ptr<const SubAgentProgress> progress_;
  std::mutex thinking_mu_;  // guards thinking_
  std::string thinking_;
  std::mutex text_mu_;  // guards text_
  std::string text_;
};

// A prepared sub-agent: its id, its own session, its sink and the parent's UiSink, which
// hears the run's result unless `given_up` is cancelled by then (nobody waits any more).
struct SubAgentHome {
  std::string id;
  runtime::SessionContextRef context;
  std::shared_ptr<SubAgentUiSink> sink;
  ui::UiSinkRef parent_ui;
  CancelToken given_up{};
};

// Creates the sub-agent's home under the parent's session directory (empty, or a copy
// of the parent's session without its event log, statistics, usage journal and
// metadata when `fork`, its open tool calls closed with kForkedCallNote), starts a
// sub-agent session there on `config` with `cancel` as its token and writes its
// `session.json` (title "Sub-agent {id}"). The session shares the parent's provider,
// interrupt flag, usage ledger, custom tools and read-only file system; its prompt
// inputs and resources are its own, discovered with the default skill policy (a
// restricted choice of the parent's host does not carry over). Its sink passes
// streamed output to the parent's sub-agent progress callback, when there is one.
// Errors: "invalid sub-agent session id: {}",
// "parent conversation has no session directory", "sub-agent home already exists:
// {}", "sub-agent home has no parent", "sub-agent directory is not a real directory:
// {}", "background task failed", or the failing file, start-up or metadata step's.
Result<SubAgentHome> prepare_sub_agent_home(config::AgentConfig config, std::string id,
                                            const runtime::SessionContextRef& parent,
                                            CancelToken cancel, bool fork);

// What one sub-agent turn produced.
struct SubAgentTurn {
  std::string thinking;
  TurnOutcome outcome;
  std::string text;
};

// The answer of a sub-agent in its last assistant message: the first non-empty thinking
// block and the first non-empty text block (empty texts when there are none).
struct SubAgentAnswer {
  std::string thinking;
  std::string text;
};
SubAgentAnswer sub_agent_answer(const nlohmann::json& assistant_message);

// Runs one turn of the sub-agent on `prompt` with the configured model (never one the
// parent switched to) and, when it completed, takes the first non-empty thinking and
// text blocks of the last assistant message of its conversation (the cached one, else
// the one in `conversation.jsonl`; a complete line there that does not parse fails with
// "invalid JSONL in {} at line {}: {}").
Result<SubAgentTurn> drive_sub_agent_turn(const SubAgentHome& home, std::string_view prompt,
                                          TurnServices& services);

// Runs the sub-agent's turn under `sub_agent_timeout` (at least one second, counted
// from `started`, by default now; at the limit the sub-agent's token is cancelled and
// the run reports timed_out), maps the outcome to a result, reports it with
// `on_sub_agent_result` to the parent's UiSink (unless the home was given up) and
// releases the sub-agent's session.
// Never fails.
SubAgentResult run_sub_agent_with_timeout(
    SubAgentHome home, std::string_view prompt, std::shared_ptr<tools::ImageReader> images = nullptr,
    std::optional<std::chrono::steady_clock::time_point> started = std::nullopt);

// The executor of a session's batches: holds a copy of the agent settings that each
// sub-agent gets a copy of. `images` (may be null) reads the images of the
// sub-agents' Read calls. A run's time limit counts from the moment it is asked for
// (when its job got its permit), before its home is prepared.
std::shared_ptr<SubAgentExecutor> share_agent_config(
    config::AgentConfig config, std::shared_ptr<tools::ImageReader> images = nullptr);

// The re-plan of one turn: a fresh sub-agent (no fork) reads the re-plan prompt and
// writes a short plan, which is appended to the turn's conversation as evidence.
// `ctx` is the turn's context and must outlive the replanner. Attempted at most once
// per turn (the decision state's flag), only under the restart and full policies and
// only when the session offers the SubAgent tool.
class SessionReplanner final : public Replanner {
 public:
  explicit SessionReplanner(AgentContext& ctx, std::shared_ptr<tools::ImageReader> images = nullptr)
      : ctx_(ctx), images_(std::move(images)) {}
  Result<ReplanOutcome> replan(std::string_view prompt, double belief) override;

 private:
  AgentContext& ctx_;
  std::shared_ptr<tools::ImageReader> images_;
};

inline constexpr std::string_view kReplanEvidencePrefix =
    "[replan] A fresh sub-agent re-analyzed the task with a clean context and produced this "
    "revised plan. Treat it as new evidence, not a user request.";

}  // namespace vesk::agent
