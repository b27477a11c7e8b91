// The resolved runtime settings that the core receives (`AgentConfig`), the record
// the runtime builder takes (`RuntimeBuildOptions`), and the tool runner's part of
// the settings (`ToolSettings`).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/redact.h"
#include "core/config/enums.h"
#include "core/config/image_limits.h"
#include "core/config/sandbox.h"
#include "core/config/selection.h"
#include "core/config/shared_json.h"

namespace vesk::config {

// Every setting the runtime, sessions, model client, tools and turn engine need,
// checked, plus the turn engine's internal thresholds (which no setting changes).
// Built once per run and then only read; sessions and sub-agents get clones.
struct AgentConfig {
  // Model and provider.
  std::string model;
  std::string api_key;
  // Every key the settings named (environment, flag, configuration texts), masked in
  // whatever is recorded in the session or sent to the model.
  base::SecretMask secrets;
  std::string base_url;
  std::map<std::string, std::string> model_aliases;
  std::optional<std::string> openai_reasoning_effort = "max";
  bool openai_include_usage = true;
  TokenParam openai_token_param = TokenParam::MaxTokens;
  SharedJson openai_tool_choice;  // null when unset
  std::map<std::string, SharedJson> openai_extra_body;
  ImageInputOverride image_input;
  std::vector<std::string> vision_models = {"deepseek-v4-flash-vision-exp"};
  std::optional<ImageLimitOverrides> image_limits;

  // Generation and output.
  int32_t max_tokens = 81920;
  int32_t max_turns = 40;
  int32_t llm_first_event_timeout = 60;
  int32_t llm_idle_timeout = 90;
  int32_t llm_wait_heartbeat = 30;
  bool log_events = true;
  OutputFormat output_format = OutputFormat::Human;
  bool verbose = false;
  bool interactive = false;

  // Context budget (max_context 0 turns the budget checks off).
  uint64_t max_context = 1000000;
  uint8_t context_compact_pct = 94;
  uint64_t context_reserve_tokens = 64000;
  uint64_t context_compact_tail_tokens = 256000;
  int32_t context_compact_max_output_tokens = 8192;
  bool context_compact_input_reduction = false;

  // Tools, edits, approval, signals, sandboxes.
  int32_t tool_timeout = 600;
  int32_t tool_timeout_max = 600;
  int32_t sub_agent_timeout = 300;
  uint64_t tool_result_max_bytes = 100000;
  uint64_t file_write_max_bytes = 1048576;
  uint64_t max_search_files = 5000;
  uint64_t max_search_results = 1000;
  std::optional<std::vector<std::string>> enabled_tools;  // unset: every tool
  std::vector<std::string> skills;
  ApprovalMode approval_mode = ApprovalMode::Yolo;
  std::map<std::string, ApprovalDecision> approval;
  EditMode edit_mode = EditMode::Hashline;
  bool edit_fuzzy_match = true;
  double edit_fuzzy_threshold = 0.95;
  bool edit_enforce_seen_lines = false;
  SignalPolicy signal_policy = SignalPolicy::Full;
  SandboxConfig sandbox = default_sandbox_config();
  SandboxPythonConfig sandbox_python = default_python_sandbox_config();

  // Mission, session and prompt inputs. The session choice and the prompt travel
  // in RuntimeBuildOptions; these three stay empty unless a caller sets them.
  std::optional<std::string> mission;  // a file path
  std::optional<std::string> mission_text;
  std::string session;
  bool continue_session = false;
  std::string prompt;

  // Internal thresholds and sizes of the turn engine.
  std::array<double, 3> edit_loop_severity = {0.6, 0.8, 0.9};    // 5, 6, 7+ Edit calls
  std::array<double, 2> edit_alternation_severity = {0.7, 0.9};  // 2, 3+ alternations
  double belief_inject_threshold = 0.7;
  double belief_rollback_threshold = 0.5;
  double belief_abort_threshold = 0.3;
  double belief_prior_alpha = 3.0;
  double belief_prior_beta = 1.0;
  uint64_t belief_window = 16;
  double belief_decay = 0.6;
  uint64_t trajectory_window = 6;
  uint64_t trajectory_evidence_chars = 4000;
  uint64_t history_ring_size = 6;
  uint64_t recovery_guard_max_blocks = 3;
  uint64_t injection_cooldown_turns = 3;
  uint32_t replan_max_turns = 12;
  uint32_t replan_max_tokens = 1500;
};

// What the runtime builder takes. The front end fills the members this record
// does not list yet (SDK inline skills, skill discovery policy, session layout)
// as it needs them.
struct RuntimeBuildOptions {
  AgentConfig agent_config;
  SessionSelection session_selection;
  bool selection_given = false;
  std::string home_dir;
  std::string working_dir;
  std::optional<std::string> prompt;
  bool prompt_given = false;
};

// The tool runner's part of the settings (no part of the process sandbox).
struct ToolSettings {
  base::SecretMask secrets;  // masked in every tool result
  SandboxPythonConfig sandbox_python;
  std::optional<std::vector<std::string>> enabled_tools;
  uint64_t tool_result_max_bytes = 100000;
  uint64_t file_write_max_bytes = 1048576;
  double edit_fuzzy_threshold = 0.95;
  uint64_t max_search_files = 5000;
  uint64_t max_search_results = 1000;
  std::map<std::string, ApprovalDecision> approval;
  int32_t tool_timeout = 600;
  int32_t tool_timeout_max = 600;
  int32_t sub_agent_timeout = 300;
  EditMode edit_mode = EditMode::Hashline;
  bool edit_fuzzy_match = true;
  bool edit_enforce_seen_lines = false;
  ApprovalMode approval_mode = ApprovalMode::Yolo;
};

// Copies the tool settings out of `config`. Never fails.
ToolSettings build_tool_settings(const AgentConfig& config);

// The copy given to a re-planning sub-agent: `max_turns` set to `replan_max_turns`,
// `max_tokens` capped at `replan_max_tokens`.
AgentConfig replan_agent_config(const AgentConfig& config);

}  // namespace vesk::config
