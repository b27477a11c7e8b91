// The search tools: `Grep` (file contents by regular expression, in a registered
// resource or the local tree) and `Glob` (files by glob). Both answer with plain text
// and report their limits with "... " notice lines inside a successful answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/tools/tool.h"

namespace vesk::tools {

class GrepTool final : public Tool {
 public:
  ToolSpec spec() const override;
  Result<ToolOutput> run(const nlohmann::json& args, const ToolContext& ctx) const override;
};

class GlobTool final : public Tool {
 public:
  ToolSpec spec() const override;
  Result<ToolOutput> run(const nlohmann::json& args, const ToolContext& ctx) const override;
};

// The local listing of `Glob`: the regular files below `path` (joined onto `cwd`)
// matching `pattern`, with its notices, or the no-match listing of the root's top
// level. Fails with "Error: no pattern provided" or "Error: invalid glob pattern
// '{}': {}". A cancelled token stops the walk.
Result<std::string> glob_local(const std::string& cwd, std::string_view pattern,
                               std::string_view path, uint64_t max_files,
                               const std::optional<std::string>& global_excludes,
                               const CancelToken* cancel = nullptr);

// `path` joined onto `cwd` (an absolute path stands alone) with "." components and
// repeated or trailing "/" dropped; ".." is kept as written.
std::string search_root(const std::string& cwd, std::string_view path);

}  // namespace vesk::tools
