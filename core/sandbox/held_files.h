// The files the launcher binds read-only that a later start reads or runs, as the git record
// (GitAudit::record, core/sandbox/git_audit.h) takes them: each with the names a command could
// write it through, which the record finds in the writable directories and the hold then holds.
#pragma once

#include <cstddef>
#include <vector>

#include "core/base/error.h"
#include "core/config/sandbox.h"
#include "core/sandbox/held_names.h"
#include "core/sandbox/sandbox_mounts.h"

namespace vesk::sandbox {

// At most this many entries of the data home are looked at; past them the start is refused.
inline constexpr size_t kDataHomeEntryMax = 1000000;

// On a host hold_mount_sources has held: the settings files bound, the program, the backend
// program, and each regular file of the data home outside its writable directories (the settings,
// instructions and skills in it, the placeholder registry's entries and notes, the earlier
// sessions: a later start reads them all). The data home is listed through the descriptor held
// for it, or opened below the held writable directory it lies in, following no link. Each file
// comes with its names less the other names the data home itself holds (read-only with it), and
// only one with a name left besides its own is given. Fails with "cannot look at the data home
// {dir} for other names of its files: {why}" (a directory in it that cannot be listed, or more
// than kDataHomeEntryMax entries).
Result<std::vector<HeldFile>> launcher_held_files(const config::SandboxConfig& config,
                                                  const SandboxHost& host);

// Refuses a settings file holding a key (`host.emptied_files`, shown empty inside) that `held`
// binds read-only under another name as well: that name would show the key to commands. Fails with
// "{file} holds a key and has another name, {name}, where commands can read it: remove that name
// (it is a hard link), or copy the file in its place".
Status refuse_keys_shown_elsewhere(const SandboxHost& host, const std::vector<HeldName>& held);

}  // namespace vesk::sandbox
