// Files the sandbox launcher keeps on the host only so that it can bind them read-only
// (a missing settings file, a git directory's missing "commondir"), and their removal
// when the sandboxed run ends. A bind needs a file to cover on the host; without one
// the sandboxed program could create the file, and the next run outside would read it.
//
// Two runs in one repository share them. Unlinking a file on the host detaches every
// bind of it in the other runs' sandboxes, whose commands could then create the file
// anew; so a placeholder stays while any run still uses it, and the last run that uses
// it removes it. Each run that uses one holds a shared lock on it (an open file
// description lock on its first byte, which a command can neither take exclusively
// through its read-only bind nor end); a placeholder is linked into place with its
// maker's lock already held, so that a file with no lock on it is never one a run is
// still using: the user's own file, or one a killed run left, which a run binds as it
// is and leaves. A run that finds a file unlocked looks again when that file is no
// longer at its path by then (the last run that used it removed it meanwhile).
//
// The two kinds release alike, by different locks. A file: the run that ends takes its
// turn (the exclusive lock on the second byte; runs that end together wait for each
// other), then removes the file when its shared lock turns into the exclusive one, that
// is when no other run holds one. A directory cannot be opened for writing, which that
// exclusive lock needs: its users hold a shared flock instead (and a shared lock on its
// first byte, by which others see it in use without locking it themselves); the run
// that ends turns the flock into an exclusive one, which gives up its shared one first,
// so that of runs that end together the last to try gets it and removes the directory.
// Either way a run joining meanwhile waits until the removal is over and looks again.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace vesk::tools {

// This run's use of a placeholder: the file, what it holds and which file it is, and a
// descriptor of it holding the shared lock (close-on-exec), which also keeps the file's
// number from passing to another file in its place. Moved, never copied; the use ends
// (release) when the object goes. A placeholder may also be an empty directory
// (claim_placeholder_dir), whose users hold a shared flock on it as well.
class Placeholder {
 public:
  Placeholder(Placeholder&& other) noexcept;
  Placeholder& operator=(Placeholder&& other) noexcept;
  Placeholder(const Placeholder&) = delete;
  Placeholder& operator=(const Placeholder&) = delete;
  ~Placeholder();

  const std::string& path() const { return path_; }
  const std::string& content() const { return content_; }
  bool directory() const { return directory_; }

  // Ends this run's use: removes the file when no other run uses it (runs ending at
  // once take turns, so that the last removes it) and it is still the file that was
  // made, holding just what was put in it (not a link, nor a file of the same content
  // put in its place: the user's own), a directory when it is still the one made and
  // empty; then closes the descriptor. A file's turn is waited for up to 5 seconds:
  // only a command of a run still going can hold it longer, and that run removes the
  // file itself. Does nothing the second time.
  void release();

 private:
  friend Result<std::optional<Placeholder>> claim_placeholder(const std::string& path,
                                                              std::string_view content);
  friend Result<std::optional<Placeholder>> claim_placeholder_dir(const std::string& path);
  Placeholder(std::string path, std::string content, dev_t device, ino_t inode, int held,
              bool directory = false);

  std::string path_;
  std::string content_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  int held_ = -1;
  bool directory_ = false;
};

// The placeholder at `path` holding `content`, for this run to use: made when nothing is
// there (not even a dangling link); when another run's placeholder is there (a regular
// file holding just `content` that a run holds a lock on), that one, this run counted
// as one more of its users; what was there is looked at again when it is gone by the
// time it is looked at (removed by the last run that used it). Nothing when something
// else is there (the user's own file,
// a link, a directory; errno is then EEXIST), which the caller binds as it is or
// refuses, and nothing when it cannot be made: where this process cannot make it, the
// sandboxed one (the same user, with less) cannot either; errno then says why. Fails
// with "cannot keep {path} read-only: another process holds a lock on it" when a run's
// placeholder stays locked against a new user for seconds (no run holds that lock longer
// than it takes to remove the file), and with "cannot keep {path} read-only: it keeps
// being replaced" when it is replaced again and again while this run tries to join it.
Result<std::optional<Placeholder>> claim_placeholder(const std::string& path,
                                                     std::string_view content);

// claim_placeholder for an empty directory at `path`: made when nothing is there,
// another run's joined when one is there (an empty directory a run holds its locks on),
// nothing (errno EEXIST) for anything else, a directory that holds something or that no
// run holds included. It is made under a name of its own beside `path` with its maker's
// lock held, then renamed into place only when nothing is there by then. The failures
// are claim_placeholder's.
Result<std::optional<Placeholder>> claim_placeholder_dir(const std::string& path);

}  // namespace vesk::tools
