#include "core/tools/edit.h"

#include "core/tools/replace.h"

namespace vesk::tools {
namespace {

// The Hashline protocol's entry.
Result<ToolOutput> run_hashline_mode(const nlohmann::json& /*args*/, const ToolContext& /*ctx*/) {
  return fail("Error: the Hashline edit engine is not available");
}

}  // namespace

Result<ToolOutput> run_replace_edit(const nlohmann::json& args, const ToolContext& ctx) {
  if (ctx.settings.edit_mode != config::EditMode::Replace) return run_hashline_mode(args, ctx);
  return run_replace_protocol(args, ctx);
}

}  // namespace vesk::tools
