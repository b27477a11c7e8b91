// The name of a TOML value as section headers pass it around, so that they (and
// everything that includes the settings) do not pull in the TOML library.
#pragma once

namespace vesk::cli {

// Defined in toml_sections.h, where the readers use it.
struct TomlValue;

}  // namespace vesk::cli
