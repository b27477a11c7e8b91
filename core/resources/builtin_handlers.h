// The built-in resource handlers: `artifact://` (stored tool outputs), `rule://` (the
// session's rules), `skill://` (the skills catalogue and the files of a skill's
// directory) and `session://current` (views of the session's own records).
#pragma once

#include "core/tools/resource_registry.h"

namespace vesk::resources {

// A new registry holding the built-in handlers `artifact`, `rule`, `skill` and
// `session`, registered as built-in in that order.
tools::ResourceRegistry register_builtin_resource_handlers();

}  // namespace vesk::resources
