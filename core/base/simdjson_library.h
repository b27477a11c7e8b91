// The JSON reader's shared library, loaded when it is first needed rather than when the
// program starts. Debian ships simdjson only as a shared library, and that library
// brings the shared C++ runtime with it; linked in the usual way it would double the
// cost of every start, even of runs that read no JSON (--version, --help). The program
// links the C++ runtime statically instead and defines here the library's two entry
// points it calls (the active implementation and UTF-8 validation); they forward to the
// library, loaded on the first call. The library's own calls into the C++ runtime go to
// the shared runtime it brings: nothing allocated on one side is freed on the other
// except through the library's own virtual destructors, and no exception crosses.
#pragma once

#include "core/base/error.h"

namespace vesk::base {

// Loads the library now, once per process. Fails with "cannot load libsimdjson:
// {reason}" when the library or one of its symbols is missing. A run that will read
// JSON calls it at start, so that a failure is reported there; a first use that cannot
// load the library ends the program with that message, since it has no answer to give.
Status load_simdjson();

// The library's text for `code` (a simdjson::error_code), as simdjson::error_message
// gives it: that function reads a table inside the library, which only the loaded
// library can lend.
const char* simdjson_error_message(int code);

}  // namespace vesk::base
