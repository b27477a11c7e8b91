/*
 * Turns a parsed `[tools]` table into a record of optional values, then copies the values that are
 * present into the settings. Reading is all or nothing: an error in one key makes
 * read_tools_section return that error and no record. Merging goes by groups of keys, and an
 * absent key leaves the setting as earlier steps made it. Merging a second record therefore layers
 * it on top of the first, except for the keys protected by the marks in `settings.given`.
 */
#include "cli/config/tools.h"

#include <fmt/format.h>

#include <array>

#include "cli/config/settings.h"
#include "cli/config/toml_sections.h"
#include "cli/config/values.h"

namespace vesk::cli {
namespace {

using config::ApprovalDecision;
using config::ApprovalMode;
using config::EditMode;

constexpr std::array<std::pair<std::string_view, ApprovalMode>, 3> kApprovalModes = {{
    {"always-ask", ApprovalMode::AlwaysAsk},
    {"write", ApprovalMode::Write},
    {"yolo", ApprovalMode::Yolo},
}};
constexpr std::array<std::pair<std::string_view, ApprovalDecision>, 3> kDecisions = {{
    {"allow", ApprovalDecision::Allow},
    {"deny", ApprovalDecision::Deny},
    {"prompt", ApprovalDecision::Prompt},
}};
// parse_edit_mode holds the same two words for text settings, so a new mode has to be added in
// both places.
constexpr std::array<std::pair<std::string_view, EditMode>, 2> kEditModes = {{
    {"hashline", EditMode::Hashline},
    {"replace", EditMode::Replace},
}};

// One unknown decision word fails the whole table, so no partly read map reaches the merge.
Result<std::map<std::string, ApprovalDecision>> read_approval_table(const toml::node& node) {
  const auto* table = node.as_table();
  if (table == nullptr) return std::unexpected(toml_type_error(node, "a map"));
  std::map<std::string, ApprovalDecision> out;
  // The order of the visit decides which error is returned when several entries are bad: the one
  // written first in the document.
  for (const auto& [k, v] : table_in_document_order(*table)) {
    auto d = read_variant<ApprovalDecision>(*v, kDecisions);
    if (!d) return fail(std::move(d.error()));
    out[std::string(k->str())] = *d;
  }
  return out;
}

Result<EditConfigFile> read_edit_section(const toml::node& node) {
  EditConfigFile out;
  const std::array fields = {
      field("mode", out.mode,
            [](const toml::node& n) { return read_variant<EditMode>(n, kEditModes); }),
      field("fuzzy_match", out.fuzzy_match, read_bool),
      field("fuzzy_threshold", out.fuzzy_threshold, read_f64),
      field("enforce_seen_lines", out.enforce_seen_lines, read_bool),
  };
  if (auto st = read_section(node, "EditConfigFile", fields); !st) {
    return fail(std::move(st.error()));
  }
  return out;
}

}  // namespace

Result<ToolsConfigFile> read_tools_section(const TomlValue& section) {
  ToolsConfigFile out;
  // Keys are tied here to the members they fill; a member whose key is absent stays nullopt, and
  // the merge steps then skip it.
  const std::array fields = {
      field("approval_mode", out.approval_mode,
            [](const toml::node& n) { return read_variant<ApprovalMode>(n, kApprovalModes); }),
      field("approval", out.approval, read_approval_table),
      field("enabled_tools", out.enabled_tools, read_string_list),
      field("skills", out.skills, read_string_list),
      field("tool_timeout", out.tool_timeout, read_i32),
      field("tool_timeout_max", out.tool_timeout_max, read_i32),
      field("sub_agent_timeout", out.sub_agent_timeout, read_i32),
      field("max_search_files", out.max_search_files, read_usize),
      field("max_search_results", out.max_search_results, read_usize),
      subsection("edit", out.edit, read_edit_section),
  };
  if (auto st = read_section(section.node, "ToolsConfigFile", fields); !st) {
    return fail(std::move(st.error()));
  }
  return out;
}

// No given mark is checked here, and zero is taken as it is.
void merge_search_limits(const ToolsConfigFile& file, CliSettings& settings) {
  if (file.max_search_files) settings.tools.max_search_files = *file.max_search_files;
  if (file.max_search_results) settings.tools.max_search_results = *file.max_search_results;
}

void merge_tool_timeouts(const ToolsConfigFile& file, CliSettings& settings, Warnings& warnings) {
  ToolsSettings& t = settings.tools;
  if (file.tool_timeout) {
    set_positive_setting(t.tool_timeout, *file.tool_timeout, "tool_timeout", warnings);
  }
  if (file.tool_timeout_max) {
    // The bound includes 5: a value of 5 is stored, while 4 adds a warning and keeps the earlier
    // limit.
    if (*file.tool_timeout_max >= 5) {
      t.tool_timeout_max = *file.tool_timeout_max;
    } else {
      warnings.push_back(
          fmt::format("ignoring tool_timeout_max={}; must be at least 5", *file.tool_timeout_max));
    }
  }
  if (file.sub_agent_timeout) {
    set_positive_setting(t.sub_agent_timeout, *file.sub_agent_timeout, "sub_agent_timeout",
                         warnings);
  }
}

void merge_approval_mode(const ToolsConfigFile& file, CliSettings& settings) {
  if (file.approval_mode) settings.tools.approval_mode = *file.approval_mode;
}

void merge_approval_table(const ToolsConfigFile& file, CliSettings& settings) {
  if (!file.approval) return;
  // With {a: allow, b: deny} in the settings and {b: prompt} in the file, the result is {a: allow,
  // b: prompt}; a file cannot remove an entry.
  for (const auto& [tool, decision] : *file.approval) settings.tools.approval[tool] = decision;
}

void merge_skills(const ToolsConfigFile& file, CliSettings& settings) {
  // The test is for presence, not content, so a list that is present but empty clears the skills.
  if (file.skills && !settings.given.skills) settings.tools.skills = *file.skills;
}

void merge_enabled_tools(const ToolsConfigFile& file, CliSettings& settings) {
  if (file.enabled_tools && !settings.given.enabled_tools) {
    settings.tools.enabled_tools = *file.enabled_tools;
  }
}

void merge_edit_settings(const ToolsConfigFile& file, CliSettings& settings) {
  if (!file.edit) return;
  const EditConfigFile& e = *file.edit;
  EditSettings& target = settings.tools.edit;
  const GivenMarks& given = settings.given;
  // Marks are kept for each key, so a flag for the mode still lets the file set fuzzy_threshold.
  if (e.mode && !given.edit_mode) target.mode = *e.mode;
  if (e.fuzzy_match && !given.edit_fuzzy_match) target.fuzzy_match = *e.fuzzy_match;
  if (e.fuzzy_threshold && !given.edit_fuzzy_threshold) target.fuzzy_threshold = *e.fuzzy_threshold;
  if (e.enforce_seen_lines && !given.edit_enforce_seen_lines) {
    target.enforce_seen_lines = *e.enforce_seen_lines;
  }
}

}  // namespace vesk::cli
