// The `rule://` and `artifact://` resources: the session's rules and the stored full
// outputs of tool calls, read through `Read` and searched by `Grep`.
#pragma once

#include "core/base/error.h"
#include "core/tools/resource_registry.h"

namespace vesk::resources {

// rule://, rule://list and rule://all: the rule index; rule://{id}: one rule. Errors:
// "Error: invalid rule resource: {uri}", "Error: rule not found: {id}", "Error: rule
// is host-only and cannot be read: {id}".
Result<tools::ResourceContent> read_rule_resource(const tools::ResourceRequest& request,
                                                  const tools::ToolContext& ctx);

// artifact://{id}: the stored output, with anything from the first ":" on ignored (a
// line selector that `Read` applies afterwards). Errors: "Error: invalid artifact
// resource: {uri}", the artifact lookup's, and the file system's.
Result<tools::ResourceContent> read_artifact_resource(const tools::ResourceRequest& request,
                                                      const tools::ToolContext& ctx);

}  // namespace vesk::resources
