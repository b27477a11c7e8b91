// Checking, inside the sandbox before any command runs, that its mounts are the ones the launcher
// asked bwrap for. bwrap binds a path and checks what it bound by path again, so a command of
// another run that flips a name in a shared writable tree between a directory and a link at the
// right instants can have a directory outside bound (writable) where it chooses, or a read-only
// bind land beside the file it was to cover. The launcher turns its argument vector into a plan
// (what may be mounted where, and what each decisive mount must show); the sandboxed program reads
// its own mount table and refuses to go on when it holds anything else.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace vesk::sandbox {

// What a mount bwrap was asked for must show at its place once every mount is made: the one that
// decides what is seen there (no later mount covers it).
struct PlannedTop {
  std::string path;
  bool writable = false;
  // Below another writable mount of the run (a command can put a link on the way): looked up
  // following no link; elsewhere a user's link on the way is followed, as bwrap followed it.
  bool strict = false;
  // The device and inode of what was to be bound, when known (none for a file made from data).
  std::optional<std::pair<dev_t, ino_t>> id;
  bool operator==(const PlannedTop&) const = default;
};

// The mount points the sandbox may hold, each with how many mounts may stand there, and the
// decisive mounts.
struct MountPlan {
  std::map<std::string, size_t, std::less<>> allowed;
  // Whether an allowed place lies below a writable mount (see PlannedTop::strict).
  std::map<std::string, bool, std::less<>> strict;
  std::vector<PlannedTop> tops;
  // The root bwrap builds is made read-only once the mounts are made ("--remount-ro /").
  bool read_only_root = false;
  bool operator==(const MountPlan&) const = default;
};

// The mount points of a mount table in the form of /proc/self/mountinfo, in order, their escapes
// ("\040" for a space, ...) undone.
std::vector<std::string> mount_points(std::string_view mountinfo);

// The plan for the bwrap argument vector `argv` (its options up to "--"), given the host's mount
// table `host_mountinfo`: a bind brings the host's mounts below its source along, at the same place
// below its destination. `source_id` gives a bind source's (a path, or "fd:N") device and inode,
// `real_source` where it lies, links resolved; each nothing when unknown. Fails on an option it
// does not know.
Result<MountPlan> plan_bwrap_mounts(
    std::span<const std::string> argv, std::string_view host_mountinfo,
    const std::function<std::optional<std::pair<dev_t, ino_t>>(const std::string&)>& source_id,
    const std::function<std::optional<std::string>(const std::string&)>& real_source);

// The plan as text and back. Paths may hold any byte but NUL.
std::string encode_mount_plan(const MountPlan& plan);
Result<MountPlan> decode_mount_plan(std::string_view text);

// A sealed anonymous file `name` holding `text`, left open across exec for the backend and its
// program; the caller closes it. Fails with "cannot hand over {what}: {system error}".
Result<int> sealed_text(const char* name, std::string_view text, std::string_view what);

// The plan of the mounts the bwrap vector `argv` asks for (plan_bwrap_mounts, given this process's
// mount table, the sources looked at on this host, descriptors through /proc/self/fd), in a sealed
// descriptor the sandboxed program inherits and VESK_MOUNT_PLAN_FD names.
Result<int> hand_mount_plan(std::span<const std::string> argv);

// The descriptor the text of an environment variable names: a number above standard error's, and
// nothing else.
std::optional<int> descriptor_number(std::string_view text);

// What the descriptor `fd` holds from its start, whatever its offset says; fails with "failed to
// read {what}: ..." or when it is larger than 16 MiB.
Result<std::string> read_handed_over(int fd, std::string_view what);

// This process's mount table (/proc/self/mountinfo), bounded.
Result<std::string> read_own_mountinfo();

// Compares the sandbox this process runs in with `plan`: every mount point of `mountinfo` must be
// allowed (as often as it stands there), every planned top must be a mount at its place holding
// what was bound (read-only when planned so), and the root read-only when planned so. Fails with
// "the sandbox's mounts are not the ones asked for: {why}".
Status check_mounts(const MountPlan& plan, std::string_view mountinfo);

// In the sandboxed program: when VESK_MOUNT_PLAN_FD names a plan, reads it, closes the descriptor,
// unsets the variable and checks this process's mounts against it (check_mounts); else does
// nothing.
Status check_mounts_from_environment();

}  // namespace vesk::sandbox
