// Moving a file or directory to a name only while nothing stands there. Every place
// that publishes something under a name another process may take meanwhile (a new
// session directory, a placeholder, a file set aside) goes through here, so a name
// once taken is never replaced and the fallback of a file system without the kernel's
// no-replace flag is the same everywhere.
#pragma once

#include "core/base/error.h"

namespace vesk::base {

// Moves `from` (relative to the directory open as `from_dir`, or AT_FDCWD) to `to`
// (relative to `to_dir`) unless something stands at `to`, never following a link at
// either end. Returns true when moved, false when the name is taken (nothing moved).
// Where the file system refuses the no-replace flag, a file is moved by a hard link and
// an unlink (the link fails on a taken name, so nothing is replaced) and a directory by
// a rename checked just before; the only name that check can lose to is an empty
// directory made in between, which the rename would replace. Errors carry errno.
Result<bool> rename_unless_taken(int from_dir, const char* from, int to_dir, const char* to);

// The no-replace rename itself, without the fallback: what a test stands in for with a
// file system that refuses the flag. Returns 0 or -1 with errno set, as renameat2 does.
using RenameNoReplaceFn = int (*)(int from_dir, const char* from, int to_dir, const char* to);

// rename_unless_taken with `rename_fn` in place of the kernel's no-replace rename.
Result<bool> rename_unless_taken_with(RenameNoReplaceFn rename_fn, int from_dir,
                                      const char* from, int to_dir, const char* to);

}  // namespace vesk::base
