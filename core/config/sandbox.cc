/*
 * Both defaults come from the member initializers of the two structs.
 */
#include "core/config/sandbox.h"

namespace vesk::config {

SandboxConfig default_sandbox_config() { return SandboxConfig{}; }

SandboxPythonConfig default_python_sandbox_config() { return SandboxPythonConfig{}; }

}  // namespace vesk::config
