#include "core/tools/edit.h"

#include "core/tools/hashline_engine.h"
#include "core/tools/replace.h"

namespace vesk::tools {

Result<ToolOutput> run_edit(const nlohmann::json& args, const ToolContext& ctx) {
  if (ctx.settings.edit_mode != config::EditMode::Replace) return run_hashline_edit(args, ctx);
  return run_replace_protocol(args, ctx);
}

}  // namespace vesk::tools
