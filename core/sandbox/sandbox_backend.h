// Finding the backend program (nsjail or bwrap) and checking that neither the sandboxed run nor
// another user could have replaced it, before anything starts it: the launcher hands it the key.
#pragma once

#include <signal.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/sandbox/sandbox_mounts.h"

namespace vesk::sandbox {

// The directories the backend program is taken from, first match first. Never PATH: a
// directory on it that commands can write (node_modules/.bin, a relative entry) would
// hand the launcher, and the key, to a program a command planted there.
inline constexpr std::string_view kBackendDirs[] = {"/usr/bin", "/bin", "/usr/local/bin"};

// The backend program `name` in the first of `dirs` that holds it, links resolved.
// Fails with "{name} binary not found in {dirs}" ("/usr/bin, /bin or /usr/local/bin").
Result<std::string> find_backend(std::string_view name, std::span<const std::string> dirs);

// Refuses a backend program that the sandboxed run or another user could replace: one
// that lies in a directory `mounts` makes writable ("the sandbox program {program} lies
// in {dir}, which the sandbox makes writable"), or that, or a directory above it, is
// owned by or writable for a user other than root and this one ("the sandbox program
// {program} could be replaced by another user: {path} is writable by others").
Status check_backend(const std::string& program, const std::vector<SandboxMount>& mounts);

// Whether `program --version` (an absolute path, already checked) can be started, with
// `name` as its first argument and the signal mask `mask`; its status and output do not
// matter. It gets only the standard descriptors, each on /dev/null.
bool probe_backend(const std::string& program, std::string_view name, const sigset_t& mask);

}  // namespace vesk::sandbox
