// The Replace protocol of `Edit`: a path and a list of entries, each naming a piece
// of text (`old_text`) and its replacement (`new_text`), found as replace_match.h
// finds it. The file is read and written atomically once per entry, keeping its
// byte-order mark and CRLF line breaks.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/tools/tool.h"

namespace vesk::tools {

// "Error: Replace Edit requires path and edits with old_text/new_text/all; legacy patch
// inputs are unsupported: {reader_error}": the refusal of unreadable arguments.
std::string replace_arguments_error(std::string_view reader_error);

// Runs a Replace-mode `Edit` call: {"path", "edits": [{"old_text", "new_text", "all"}]}.
// Entries run in order, each reading and (when it changes something) atomically writing
// the file; the first failing entry ends the call with its failure text.
Result<ToolOutput> run_replace_protocol(const nlohmann::json& args, const ToolContext& ctx);

}  // namespace vesk::tools
