// What the launcher keeps from commands for one run: every name the sandbox holds, once, with the
// identity (device and inode) of what the backend binds there. The git check passes over every
// read-only or absent name by that identity, so that a name renamed during the run is still known,
// and a placeholder of the launcher's is never judged as a command's file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "core/base/text.h"

namespace vesk::sandbox {

enum class HoldKind {
  ReadOnly,  // bound read-only as a whole (a directory or a file)
  Still,     // a directory on the way to a held name, bound writable over itself
  Absent,    // a name that did not exist at start, held by an empty read-only file
};

struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};

struct FileIdHash {
  size_t operator()(const FileId& id) const noexcept {
    return static_cast<size_t>(id.inode) * 1000003u ^ static_cast<size_t>(id.device);
  }
};

// A file the launcher binds read-only that a later start reads or runs, with its names (itself
// included) that no read-only mount is known to show: where more than one, a command could write
// the file through another, which must then be held too.
struct HeldFile {
  std::string path;
  FileId id;
  nlink_t names = 1;
};

struct HeldName {
  std::string path;  // absolute, lexically normal, as spelled (no link on the way)
  HoldKind kind = HoldKind::ReadOnly;
  FileId id;         // what is bound at `path` (for Absent: the placeholder)
};

// A path as one line of what the user or the model reads: it may be anybody's to name.
inline std::string shown(std::string_view path) {
  return text::strip_control_sequences(path, text::LineBreaks::Flatten);
}

}  // namespace vesk::sandbox
