// The text of `vesk --help`.
#pragma once

#include <string>
#include <string_view>

namespace vesk::cli {

// The whole help text; `invocation` is argv[0] (its file-name part names the
// program, "vesk" when it has none).
std::string help_text(std::string_view invocation);

}  // namespace vesk::cli
