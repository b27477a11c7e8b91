// The `Write` tool: creates a local file or replaces its whole content atomically
// (through a temporary file beside it). Content within the editable size limit is
// recorded as the path's newest snapshot with every line seen, so a Hashline `Edit`
// can follow at once; in the hashline edit mode the answer ends with the file's
// "[PATH#TAG]" header.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/tools/builtin.h"
#include "core/tools/tool.h"

namespace vesk::tools {

// Runs one `Write` call. Arguments: {"path": text, "content": text}, or the two values
// as an array in that order. Answers "OK: wrote {bytes} bytes to {resolved path}",
// followed in the hashline edit mode by "\n[{path as given}#{TAG}]" when a snapshot was
// recorded. Fails with the argument reader's message, "Error: no path provided",
// "Error: content too large for write_file ({} bytes > {} bytes)", "failed to read
// metadata for {}: {}" or the system error of the failed step (the target unchanged).
Result<ToolOutput> run_write(const nlohmann::json& args, const ToolContext& ctx);

class WriteTool final : public Tool {
 public:
  ToolSpec spec() const override { return *find_builtin_spec("Write"); }
  Result<ToolOutput> run(const nlohmann::json& args, const ToolContext& ctx) const override {
    return run_write(args, ctx);
  }
};

}  // namespace vesk::tools
