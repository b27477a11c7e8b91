// The front end's record of settings, `CliSettings`: every value that a user, a
// script or an SDK host can set, with its default, the run switches, and the marks
// of the values given on the command line (which no configuration file overrides).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/config/config_file.h"
#include "core/config/enums.h"
#include "core/config/image_limits.h"
#include "core/config/sandbox.h"
#include "core/config/shared_json.h"
#include "core/config/validate.h"

namespace vesk::session {
class SessionLock;  // core/session/session_lock.h
}  // namespace vesk::session

namespace vesk::sandbox {
class LauncherCheck;  // core/sandbox/sandbox_check.h
}

namespace vesk::cli {

struct ProviderSettings {
  std::string model;  // empty until loading ends, then "flash"
  std::string api_key;
  std::string base_url;
  std::map<std::string, std::string> model_aliases;
  std::optional<std::string> openai_reasoning_effort = "max";
  bool openai_include_usage = true;
  config::TokenParam openai_token_param = config::TokenParam::MaxTokens;
  config::SharedJson openai_tool_choice;  // null when unset
  std::map<std::string, config::SharedJson> openai_extra_body;
  config::ImageInputOverride image_input;
  // Unset: the default vision-model list applies; empty: no model takes images.
  std::optional<std::vector<std::string>> vision_models;
  std::optional<config::ImageLimitOverrides> image;

  bool operator==(const ProviderSettings&) const = default;
};

struct GenerationSettings {
  int32_t max_tokens = 81920;
  int32_t max_turns = 40;
  int32_t llm_first_event_timeout = 60;
  int32_t llm_idle_timeout = 90;
  int32_t llm_wait_heartbeat = 30;
  bool log_events = true;
  config::OutputFormat output_format = config::OutputFormat::Human;

  bool operator==(const GenerationSettings&) const = default;
};

struct ContextSettings {
  uint64_t max_context = 1000000;  // 0 turns the budget checks off
  uint8_t context_compact_pct = 94;
  uint64_t context_reserve_tokens = 64000;
  uint64_t context_compact_tail_tokens = 256000;
  int32_t context_compact_max_output_tokens = 8192;
  bool context_compact_input_reduction = false;

  bool operator==(const ContextSettings&) const = default;
};

struct EditSettings {
  config::EditMode mode = config::EditMode::Hashline;
  bool fuzzy_match = true;
  double fuzzy_threshold = 0.95;
  bool enforce_seen_lines = false;

  bool operator==(const EditSettings&) const = default;
};

struct ToolsSettings {
  config::ApprovalMode approval_mode = config::ApprovalMode::Yolo;
  std::map<std::string, config::ApprovalDecision> approval;
  std::optional<std::vector<std::string>> enabled_tools;  // unset: every tool
  std::vector<std::string> skills;
  int32_t tool_timeout = 600;
  int32_t tool_timeout_max = 600;
  int32_t sub_agent_timeout = 300;
  uint64_t max_search_files = 5000;
  uint64_t max_search_results = 1000;
  EditSettings edit;

  bool operator==(const ToolsSettings&) const = default;
};

struct SignalSettings {
  config::SignalPolicy policy = config::SignalPolicy::Full;

  bool operator==(const SignalSettings&) const = default;
};

enum class TuiMode : uint8_t { None, Full, Inline };

// The values given on the command line; a mark keeps every configuration file
// from overriding its value (the SDK options override them all the same, except
// the skills).
struct GivenMarks {
  bool model = false;
  bool api_key = false;
  bool base_url = false;
  bool output_format = false;  // --print and --agent-jsonl
  bool enabled_tools = false;
  bool skills = false;
  bool edit_mode = false;
  bool edit_fuzzy_match = false;
  bool edit_fuzzy_threshold = false;
  bool edit_enforce_seen_lines = false;

  bool operator==(const GivenMarks&) const = default;
};

struct CliSettings {
  ProviderSettings provider;
  GenerationSettings generation;
  ContextSettings context;
  ToolsSettings tools;
  SignalSettings signal;
  config::SandboxConfig sandbox = config::default_sandbox_config();
  config::SandboxPythonConfig sandbox_python = config::default_python_sandbox_config();

  // Set only by the environment.
  uint64_t tool_result_max_bytes = 100000;
  uint64_t file_write_max_bytes = 1048576;

  // Set only by the command line or an SDK request.
  std::string prompt;
  std::string session;
  bool continue_session = false;            // --continue
  std::optional<std::string> mission;       // a file path
  std::optional<std::string> mission_text;  // an SDK request's mission
  bool verbose = false;
  bool interactive = false;
  bool list_sessions = false;
  bool list_skills = false;
  bool agent_jsonl = false;
  TuiMode tui = TuiMode::None;
  std::optional<std::string> router;
  std::optional<std::string> prefab;
  // The last `--config` text, parsed when the flag was read.
  std::optional<ConfigFile> config;
  // The settings files of a run, filled by load_configuration: the user `.veskrc` and
  // the project `.veskrc`, whether or not they exist and in both modes (SDK mode reads
  // neither, a later run would). What the program runs must not write them (nor create
  // them); the sandbox makes them read-only.
  std::vector<std::filesystem::path> settings_files;
  // Where the limits that check_cli_settings checks were last set by a settings file or
  // the `--config` text: the key ("max_tokens") to its section key and the file
  // ("generation.max_tokens in /home/u/.veskrc"), so that a refused value names both.
  std::map<std::string, std::string, std::less<>> limit_origins;
  // The context budgets that a settings file, the `--config` text or an SDK request
  // chose; check_cli_settings makes the others follow `max_context`.
  config::ChosenBudgets context_chosen;
  // Every key the environment and the configuration texts named, also those that a
  // later layer overrode: all are masked in what the run records or sends.
  std::vector<std::string> known_keys;
  // Settings files' texts by path, standing in for those files: a sandboxing parent
  // hands over those that hold a key (inside, an empty file covers them).
  std::vector<std::pair<std::string, std::string>> settings_texts;
  // Inside the sandbox: the session directory the launcher settled, which the run opens
  // instead of resolving its selection again.
  std::optional<std::filesystem::path> settled_session;
  // Inside the sandbox: the lock of that session when the launcher made it, held since
  // its making; the run takes it over (null: the run takes the lock itself).
  std::shared_ptr<session::SessionLock> settled_lock;
  // Inside the sandbox: the launcher's check after each call that may write or run a
  // program.
  std::shared_ptr<const sandbox::LauncherCheck> launcher_check;

  GivenMarks given;
};

// A record holding every default above, all marks clear.
CliSettings default_cli_settings();

// The final `interactive`, decided just before the conversion: true when -i was
// given; else false with a prompt; else true exactly when standard input is a
// terminal and the output is neither stream-json nor the SDK's JSON lines.
bool decide_interactive(const CliSettings& settings, bool stdin_is_terminal);

}  // namespace vesk::cli
