// The program's version line, as `vesk -V` prints it.
#pragma once

#include <string>

namespace vesk::cli {

// "vesk 0.6.3 (8b2f3c7)": the version and the commit the program was built from
// ("unknown" when it was not built from a git checkout).
std::string version_line();

}  // namespace vesk::cli
