// The `[tools]` section and its `[tools.edit]` subtable: records, reader and the
// merge steps.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/config/env.h"
#include "cli/config/toml_value.h"
#include "core/base/error.h"
#include "core/config/enums.h"

namespace vesk::cli {

struct CliSettings;

struct EditConfigFile {
  std::optional<config::EditMode> mode;
  std::optional<bool> fuzzy_match;
  std::optional<double> fuzzy_threshold;
  std::optional<bool> enforce_seen_lines;
};

struct ToolsConfigFile {
  std::optional<config::ApprovalMode> approval_mode;
  std::optional<std::map<std::string, config::ApprovalDecision>> approval;
  std::optional<std::vector<std::string>> enabled_tools;
  std::optional<std::vector<std::string>> skills;
  std::optional<int32_t> tool_timeout;
  std::optional<int32_t> tool_timeout_max;
  std::optional<int32_t> sub_agent_timeout;
  std::optional<uint64_t> max_search_files;
  std::optional<uint64_t> max_search_results;
  std::optional<EditConfigFile> edit;
};

// Reads the `tools` value of a configuration text; fails with the reader's first
// error (words of the enumerations match byte for byte).
Result<ToolsConfigFile> read_tools_section(const TomlValue& section);

// The merge steps of one file, each called at its place in the file's key order.
void merge_search_limits(const ToolsConfigFile& file, CliSettings& settings);
// `tool_timeout` and `sub_agent_timeout` must be > 0, `tool_timeout_max` >= 5.
void merge_tool_timeouts(const ToolsConfigFile& file, CliSettings& settings, Warnings& warnings);
void merge_approval_mode(const ToolsConfigFile& file, CliSettings& settings);
// Entries join the table, replacing the decision of the same tool.
void merge_approval_table(const ToolsConfigFile& file, CliSettings& settings);
// Unless given on the command line, lists replace the settings whole.
void merge_skills(const ToolsConfigFile& file, CliSettings& settings);
void merge_enabled_tools(const ToolsConfigFile& file, CliSettings& settings);
// Each edit key unless its own flag was given.
void merge_edit_settings(const ToolsConfigFile& file, CliSettings& settings);

}  // namespace vesk::cli
