// The catalogue of every tool this program knows: one JSON schema per tool, joined with
// the descriptor of the built-in tool that runs it, or with the feature this build lacks.
// Built once per process and checked while it is built; read-only afterwards.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/config/agent_config.h"
#include "core/tools/tool.h"

namespace vesk::tools {

// A tool that a build feature provides.
struct FeatureDeclaration {
  std::string_view tool;
  std::string_view feature;
  bool explicit_only = false;
};

struct CatalogEntry {
  std::string name;
  std::optional<ToolSpec> spec;  // the built-in executor's spec; absent when feature-gated
  std::string feature;           // the missing feature's name when feature-gated
  std::shared_ptr<const nlohmann::json> schema;  // {name, description, input_schema}
  bool explicit_only = false;

  bool feature_gated() const { return !spec.has_value(); }
};

struct ToolCatalog {
  std::vector<CatalogEntry> entries;     // schema order
  std::map<std::string, size_t> index;  // name -> position in entries
};

// The catalogue, built on the first call. Error: "invalid built-in tool catalog: {}"
// (on this and every later call) when the three sources disagree.
Result<std::shared_ptr<const ToolCatalog>> builtin_tool_catalog();

// The entry of that exact name, or null.
const CatalogEntry* catalog_entry(const ToolCatalog& catalog, std::string_view name);

// Checks `enabled_tools` (duplicates, unknown and feature-gated names) and the keys of
// the approval map against the catalogue; the first failure is the error.
Status validate_enabled_tools(const ToolCatalog& catalog, const config::ToolSettings& settings);

namespace detail {
// Builds a catalogue from the three sources (exposed so tests can feed inconsistent ones).
Result<ToolCatalog> build_catalog(std::string_view schema_text, std::span<const ToolSpec> executors,
                                  std::span<const FeatureDeclaration> features);
}  // namespace detail

}  // namespace vesk::tools
