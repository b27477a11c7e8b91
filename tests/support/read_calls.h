// `Read` calls through a tool context, with the outcome as one text, for tests that
// check what Read answers.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/tools/read.h"
#include "core/tools/tool.h"

namespace vesk::test_support {

// Reads `target` (the call's "path").
inline Result<tools::ToolOutput> read_target(tools::ToolContext& ctx, std::string_view target) {
  return tools::ReadTool().run(nlohmann::json{{"path", target}}, ctx);
}
// The text Read answers with, or "FAILED: {message}".
inline std::string read_text(tools::ToolContext& ctx, std::string_view target) {
  auto out = read_target(ctx, target);
  return out ? out->text : "FAILED: " + out.error().message();
}
// The message Read fails with, or "SUCCEEDED: {text}".
inline std::string read_error(tools::ToolContext& ctx, std::string_view target) {
  auto out = read_target(ctx, target);
  return out ? "SUCCEEDED: " + out->text : out.error().message();
}

}  // namespace vesk::test_support
