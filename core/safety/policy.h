// The command safety policy: a fixed screen for shell command lines, applied by
// `Bash` before it starts a command and by the recovery guard when it judges whether
// a proposed command is a harmless inspection. It knows a short list of plainly
// destructive or system-level commands; it is not configurable and has no allow-list.
// It is advisory: a shell offers endless spellings of the same command, and only the
// cheap ones are seen through (runs of white space, a leading backslash, leading `env`
// and `command` wrappers, rm's options in any order or long form). The sandbox, not
// this list, is what keeps commands in bounds.
#pragma once

#include <optional>
#include <string_view>

namespace vesk::safety {

// Nothing when the command is admitted; otherwise the reason of the first rule that
// matches: "empty command", "dangerous command prefix", "destructive root delete
// pattern", "blocked destructive find -delete pattern", "fork bomb pattern" or
// "block device write pattern". No side effects; never fails.
std::optional<std::string_view> check_bash_command(std::string_view command);

}  // namespace vesk::safety
