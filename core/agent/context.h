// The context one agent runs a turn on: its own copy of the settings with the resolved
// model, the session it works in, its tool executor and the state of the running turn.
// Built fresh for every turn, so nothing of a turn's state carries over to the next.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/agent/admission.h"
#include "core/agent/decision.h"
#include "core/agent/recovery.h"
#include "core/agent/tool_signals.h"
#include "core/base/redact.h"
#include "core/config/agent_config.h"
#include "core/llm/models.h"
#include "core/runtime/session.h"

namespace vesk::agent {

// What a turn accumulates and the flags it keeps; emptied at the start of every turn.
struct TurnState {
  std::string prompt;
  std::string answer_text;    // the text of every response of the turn, in order
  std::string thinking_text;  // the reasoning of every response of the turn, in order
  // The mask the answers of the turn's requests pass, in order, made with its first
  // request: an answer that ends in the start of a key ends in the mark, and the rest of
  // that key, should the next answer begin with it, is masked too (as the terminal, which
  // masks the whole stream, shows it).
  std::optional<base::AnswerStreamMask> answer_mask;
  bool compacted_this_turn = false;
  bool todo_final_reminder_sent = false;
  uint32_t tool_call_count = 0;     // wrapping
  uint32_t problem_result_count = 0;
  uint32_t ops_since_todo_progress = 0;  // saturating
  bool todo_progress_reminder_sent = false;
};

struct AgentContext {
  config::AgentConfig config;        // the session's, with the model set to the resolved one
  std::string model;                 // the id sent to the provider
  std::optional<std::string> alias;  // the display name when chosen through an alias
  runtime::SessionContextRef session;
  std::unique_ptr<ToolExecutor> executor;
  TurnState turn;
  // The reliability machinery of the turn: the decision engine's settings and state
  // (the trajectory record and the recovery guard among it), the signal detector and
  // the tools the recovery guard accepts as a first inspection step.
  DecisionSettings decision_settings;
  DecisionState decision;
  SignalDetectorState detector;
  std::vector<InspectionProvider> inspection_providers;

  // The alias when there is one, else the model id.
  const std::string& display_model() const { return alias ? *alias : model; }
};

// The tool context a session's tools run with: plain values copied, services shared.
tools::ToolContext session_tool_context(const runtime::SessionContext& session);

// The tools the recovery guard accepts as a first step: for PathRead, ContentSearch,
// PathDiscovery, ResourceRead, ResourceSearch and FocusedVerificationExec in this order,
// the bound primary tool when it is a built-in tool with an executor (and, but for
// FocusedVerificationExec, not mutating), each (tool, capability) pair once.
std::vector<InspectionProvider> inspection_providers(const tools::CapabilityResolution& bindings);

// A new context for one turn of the agent of `session` on `model`.
std::unique_ptr<AgentContext> derive_child_context(runtime::SessionContextRef session,
                                                   const llm::ResolvedModel& model);

}  // namespace vesk::agent
