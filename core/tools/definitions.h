// The tool definitions the model is shown: the catalogue's schemas with the descriptions
// of Read, Grep and Write for the session's edit mode, the whole Edit definition for
// that mode, and the configured limits filled into the descriptions.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/agent_config.h"
#include "core/tools/catalog.h"

namespace vesk::tools {

struct SurfaceTool;

// The definition of each active, not feature-gated catalogue entry, in catalogue order.
std::vector<SurfaceTool> build_surface_definitions(const ToolCatalog& catalog,
                                                   const std::set<std::string>& active,
                                                   const config::ToolSettings& settings);

// Replaces "{{CAP_TOOL_RESULT_MAX_BYTES}}", "{{CAP_MAX_SEARCH_RESULTS}}" and
// "{{CAP_MAX_SEARCH_FILES}}" by their settings. Any other "{{...}}" is a defect of the
// built-in texts and stops the program.
std::string fill_description_placeholders(std::string_view text,
                                          const config::ToolSettings& settings);

}  // namespace vesk::tools
