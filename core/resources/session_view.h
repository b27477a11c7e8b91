// The `session://current` resource: views of the running session rendered on demand
// from the files of its directory and its todo state (an overview, the statistics,
// the conversation as a message list or a readable history, the stored tool outputs,
// the todo list and the plan). Nothing is cached and nothing is written.
#pragma once

#include <string>

#include "core/base/error.h"
#include "core/tools/resource_registry.h"

namespace vesk::resources {

// session://current and its views current/stats, current/messages,
// current/messages/all, current/history, current/artifacts, current/todo and
// current/plan (trailing "/" ignored). Errors: "Error: invalid session resource: {}",
// "Error: unsupported session resource: {}", "Error: session path has no parent", a
// file's read error, "Error: invalid conversation JSONL at line {}: {}", "Error: invalid
// artifact index at line {}: {}", and the JSON parser's message for a bad stats.json.
Result<tools::ResourceContent> read_session_resource(const tools::ResourceRequest& request,
                                                     const tools::ToolContext& ctx);

}  // namespace vesk::resources
