// Forking a session: a sub-agent may start from a copy of its parent's session
// (conversation, plan, todos, artifacts) instead of an empty one. The copy is a
// plain snapshot; the parent may keep writing meanwhile, and each file is copied
// as it is at the moment of its copy.
#pragma once

#include <filesystem>
#include <memory>

#include "core/async/oneshot.h"
#include "core/base/error.h"
#include "core/base/fileops.h"

namespace vesk::async {
class BlockingPool;
}

namespace vesk::session {

// Creates `destination` (one level, owner-only; it must not exist and its parent
// must) and copies `source` into it with copy_dir_recursive. When the copy fails
// the destination is removed again, so a failed fork leaves nothing behind, and
// the copy's error is returned. A destination that already exists fails and is
// left untouched.
Status fork_session_dir(base::FileOps& ops, const std::filesystem::path& source,
                        const std::filesystem::path& destination);

// Copies the entries of `source` into the existing directory `destination`:
// directories are recreated (owner-only) and copied into, regular files are copied
// with their permission bits; the artifact files of a top-level `artifacts` directory
// (written once, never changed) are hard-linked instead where the file system allows. Entries named "cache" are skipped at every level,
// "subagents" (the parent's own sub-agent sessions) at the top level only. Any
// other kind of entry, symbolic links included, fails with "unsupported entry in
// session fork: {source entry path}". The first failure ends the copy.
Status copy_dir_recursive(base::FileOps& ops, const std::filesystem::path& source,
                          const std::filesystem::path& destination, bool top_level);

// fork_session_dir as one job of `pool`. The receiver sees `closed` only if the
// pool refused the job.
async::OneshotReceiver<Status> fork_session_dir_task(async::BlockingPool& pool,
                                                     std::shared_ptr<base::FileOps> ops,
                                                     std::filesystem::path source,
                                                     std::filesystem::path destination);

}  // namespace vesk::session
