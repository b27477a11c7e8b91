// The Hashline edit engine behind `Edit` in the hashline edit mode. One call changes
// any number of files, each named by a "[PATH#TAG]" section. The engine is
// transactional up to its commit: every section is checked against the session's
// retained snapshots (stale recovery, the seen-line guard), its operations are applied
// with the registers and the automatic repairs, and only when every section has new
// content are the files written, one after another. A commit that fails part of the
// way reports what was committed, what failed and what was not attempted.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/tools/tool.h"

namespace vesk::tools {

// Runs one Hashline `Edit` call: arguments {"input": text} (or the one-element array
// form). Holds the file-state lock while it checks the sections and while it commits
// them; the diffs of the results are computed in between, without it. Answers that
// changed no file carry the `no_change` mark; every committed file raises
// `*ctx.file_change_counter`. Failures are model-facing texts.
Result<ToolOutput> run_hashline_edit(const nlohmann::json& args, const ToolContext& ctx);

// The diagnostic block appended to the unknown-tag and stale refusals: up to 40 rows of
// current content around the numbered anchors (anchor rows marked "* "). Never marks
// lines as seen.
std::string anchor_context_diagnostics(std::string_view content, const std::set<uint64_t>& anchors);

}  // namespace vesk::tools
