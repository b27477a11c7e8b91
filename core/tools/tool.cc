/*
 * Lets tools obtain file operations without checking the context's pointer themselves.
 */
#include "core/tools/tool.h"

#include "core/base/fileops.h"

namespace vesk::tools {

base::FileOps& file_ops_of(const ToolContext& ctx) {
  return ctx.file_ops ? *ctx.file_ops : *base::real_file_ops();
}

}  // namespace vesk::tools
