// The one-line summary of a tool call that the user sees ("Read(src/a.rs)",
// "Bash(make test)"), and the byte-bounded text cutting that summaries, previews and
// sub-agent reports share.
//
// A text is masked before it is cut, never after: a cut through a key leaves a part of
// it that no mask recognises.
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "core/base/redact.h"

namespace vesk::agent {

// The tool name with the call's identifying detail in parentheses, or the name alone
// when there is no detail. `args` are the call's argument texts (strings unquoted,
// other values as compact JSON). The detail is one line without control characters:
// line breaks and tabs become spaces, control and bidirectional characters and escape
// sequences are removed. `secrets` are masked in the line, before the detail is cut.
std::string tool_call_summary_text(std::string_view name,
                                   const std::map<std::string, std::string>& args,
                                   const base::SecretMask& secrets);

// The same for a recorded call: its `input` object's members become the argument texts.
std::string summarize_tool_call(std::string_view name, const nlohmann::json& recorded,
                                const base::SecretMask& secrets);

// `text` with `secrets` masked when at most `limit` bytes, else the longest prefix of at
// most `limit` bytes of the masked text that ends on a character boundary, followed by
// "...".
std::string truncate_with_ellipsis(std::string_view text, size_t limit,
                                   const base::SecretMask& secrets);

}  // namespace vesk::agent
