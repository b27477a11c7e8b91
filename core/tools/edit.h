// The `Edit` tool: the model's way of changing existing files. It speaks one of two
// protocols, chosen by the session's `edit_mode`: in `hashline` mode the whole call
// goes to the Hashline engine, in `replace` mode to the Replace protocol
// (core/tools/replace.h).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "core/base/error.h"
#include "core/tools/builtin.h"
#include "core/tools/tool.h"

namespace vesk::tools {

// Runs one `Edit` call in the protocol of `ctx.settings.edit_mode`, handing the
// arguments and the context on unchanged and returning that protocol's answer.
Result<ToolOutput> run_edit(const nlohmann::json& args, const ToolContext& ctx);

class EditTool final : public Tool {
 public:
  ToolSpec spec() const override { return *find_builtin_spec("Edit"); }
  Result<ToolOutput> run(const nlohmann::json& args, const ToolContext& ctx) const override {
    return run_edit(args, ctx);
  }
  // Each protocol's own refusal of unreadable arguments.
  Error argument_error(const Error& reader_error, const ToolContext& ctx) const override;
};

}  // namespace vesk::tools
