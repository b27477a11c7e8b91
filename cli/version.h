// The program's version line, as `vesk -V` prints it.
#pragma once

#include <string>

namespace vesk::cli {

// "vesk 0.6.3 (8b2f3c7)"
std::string version_line();

}  // namespace vesk::cli
