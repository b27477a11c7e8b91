/*
 * Puts an edit call and the wording of an argument refusal through the same mode test, so both
 * come from one protocol; any mode other than Replace counts as Hashline.
 */
#include "core/tools/edit.h"

#include "core/tools/hashline_engine.h"
#include "core/tools/hashline_locate.h"
#include "core/tools/replace.h"

namespace vesk::tools {

Result<ToolOutput> run_edit(const nlohmann::json& args, const ToolContext& ctx) {
  if (ctx.settings.edit_mode != config::EditMode::Replace) return run_hashline_edit(args, ctx);
  return run_replace_protocol(args, ctx);
}

Error EditTool::argument_error(const Error& reader_error, const ToolContext& ctx) const {
  if (ctx.settings.edit_mode != config::EditMode::Replace) {
    return Error(hashline_arguments_error(reader_error.message()));
  }
  return Error(replace_arguments_error(reader_error.message()));
}

}  // namespace vesk::tools
