// Internal to the glob and ignore modules: the regular-expression options under which
// translated globs are compiled (RE2 stays out of the public headers).
#pragma once

#include <re2/re2.h>

#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/tools/glob.h"

namespace vesk::tools::detail {

// The translation behind glob_to_regex.
Result<std::string> translate_glob(std::string_view glob, GlobSyntax syntax);

// Latin-1 (globs match bytes), "." matching a newline, case-sensitive, no logging.
RE2::Options regex_options();

}  // namespace vesk::tools::detail
