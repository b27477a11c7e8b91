// The `skill://` resource: listings of the session's skills catalogue, a skill's own
// text, and the other files of a directory-backed skill's directory.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/tools/resource_registry.h"

namespace vesk::resources {

// "%XX" escapes (either case) decoded to bytes; "+" stays "+". Errors, naming `part`
// as written: "Error: invalid percent encoding in skill resource: {}" for a "%" not
// followed by two hexadecimal digits, "Error: invalid UTF-8 percent encoding in skill
// resource: {}" when the decoded bytes are not UTF-8.
Result<std::string> decode_skill_resource_part(std::string_view part);

// skill://, skill://list: the discoverable skills; skill://all, skill://list/all: the
// full listing; skill://{name}: the skill's text; skill://{name}/{path}: a regular file
// of the skill's directory, opened below it in one step that follows no link (a link
// on the way, even one that stays inside, is refused as an escape).
Result<tools::ResourceContent> read_skill_resource(const tools::ResourceRequest& request,
                                                   const tools::ToolContext& ctx);

}  // namespace vesk::resources
