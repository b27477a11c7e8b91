// Files the launcher keeps on the host only to bind them read-only (a missing settings file), and
// their removal when the run ends. A bind needs a file to cover on the host; without one the
// sandboxed program could create the file, and the next run outside would read it.
//
// What marks a file as a placeholder is the registry: a directory in the data home (read-only
// inside the sandbox, so no command can add to it) holding one entry for each placeholder a run
// made, named after the placeholder's device and inode numbers and its path (a stale entry, its
// file gone and the number passed to another file, marks no file elsewhere). A file without an
// entry is the user's own, bound as it is and never removed, whatever locks a command holds on it.
// Entries are made write-only (mode 0200) so that a command, which sees them read-only, cannot open
// them at all, and so can take none of the locks below.
//
// Two runs in one repository share a placeholder. Unlinking it on the host detaches every bind of
// it in the other runs' sandboxes, whose commands could then create the file anew; so the last run
// that uses it removes it, and a run joins every placeholder it finds where it holds a name, also
// one it took for an existing file (join_placeholder_found). Each run using one holds a shared
// flock on its entry: a run is known alive by it, since it goes with the launcher's process (and
// the sandbox dies with the launcher). Joining and removing are done under the entry's lock (an
// open file description lock on its first byte), which only launchers take, for a few system
// calls. A run that ends gives up its flock, then waits its turn for the entry's lock (briefly:
// only launchers hold it): whichever run takes its turn when no other holds a flock removes the
// placeholder and its entry; one that ends while another still holds its flock leaves the removal
// to that one, which ends after it. A killed run's placeholder keeps its
// entry, and the next run that uses it removes it, or the sweep at the next start when no live run
// uses it.
//
// A placeholder is made and removed through its directory, opened once and held while the run uses
// it. Below a writable directory (where a command of any run can swap a name for a link), that
// directory is opened with no link on the way from the launcher's descriptor of the writable
// directory (`HeldRoot`, one of SandboxHost::held, core/sandbox/sandbox_hold.h), and looked for
// there again before the removal: neither making nor removal is led out of the tree, whatever name
// was swapped since, and one whose directory was moved away inside it meanwhile stays. One whose
// writable directory's own name was moved or swapped for a link meanwhile stays too: whether the
// index now tracks it is asked by its path, which no longer leads to it. One outside every writable
// directory (a settings file in the read-only home directory) has its directory opened, and looked
// for before the removal, by its path with no link on the way.
//
// Where the registry cannot be used (no data home, a link in its place), placeholders
// are still made, so that a run never binds nothing: unregistered, they stay for good.
//
// Placeholders serve two uses, which end alike where the repository's index came to track one
// while the run went on: it stays, with a line, since the user may have committed it from another
// terminal. They differ at a name the index listed when the placeholder was made: a settings
// file's (a missing ".veskrc") is looked at again; the git wall's (a name git would read, held
// absent) goes whatever the index says then: a registered gitlink's path or a hooks path the index
// lists stays git's to make, and a file left there would fail `git submodule update` or the user's
// `mkdir`.
//
// Each entry has a readable note beside it (its name and ".note"): the placeholder's use, path and
// content, so the next start can find what a killed run left (sweep_left_placeholders) and end it
// as that run would have, before the git check takes it for the user's own file.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace vesk::sandbox {

// The name of the registry directory in the data home.
inline constexpr std::string_view kPlaceholderRegistryName = "placeholders";

// What a placeholder is for: that decides whether the last run using it removes it.
enum class PlaceholderUse { Settings, Wall };

// A writable directory as the launcher holds it: a descriptor (O_PATH, opened with no
// link on the way) and the path it was opened at. `fd` -1: none.
struct HeldRoot {
  int fd = -1;
  std::string path;
};

// This run's use of a placeholder, through descriptors (close-on-exec) of the file, the directory
// it lies in and its entry. Moved, never copied; the use ends (release) when the object goes.
class Placeholder {
 public:
  // What the placeholder is and this run's descriptors of it: the claims' own (see the source).
  struct State;
  explicit Placeholder(std::unique_ptr<State> state);
  Placeholder(Placeholder&& other) noexcept;
  ~Placeholder();

  const std::string& path() const;
  // How many times the claim looked at the path before it held this one: more than
  // once when what it found was removed or replaced while it joined it.
  int looks() const;
  // The placeholder itself, open (close-on-exec) while this use lasts: a bind made through
  // a copy of it binds the very file this run counts itself a user of.
  int file() const;

  // Ends this run's use without waiting: removes the placeholder and its entry when no other run
  // uses it and it is still the file made, holding just its content (not a link, nor a same-content
  // file in its place: the user's own), in its directory, still at its path; a settings file's that
  // its index came to track meanwhile (committed from elsewhere) stays, its entry removed, with a
  // line on standard error. Then closes the descriptors. Does nothing the second time.
  void release();

 private:
  std::unique_ptr<State> state_;
};

// The placeholder at `path` holding `content`, for this run, the registry being the directory
// `registry` ("" for none; made when missing): made when nothing is there (not even a dangling
// link), under a name of its own beside `path`, registered, then moved there unless something
// stands there by then (base::rename_unless_taken, whose fallback serves a file system refusing the
// kernel's no-replace flag); when a registered placeholder holding just `content` is there, that
// one, this run counted as one more user; what was there is looked at again if removed or replaced
// while this run joins it. Nothing when something else is there (the user's own file, a link, a
// directory; errno EEXIST), which the caller binds as is or refuses, and nothing when it cannot be
// made: where this process cannot make it, the sandboxed one (the same user, with less) cannot
// either; errno then says why. Fails with "cannot keep {path} read-only: another process holds a
// lock on it" when its entry stays locked for seconds, and with "cannot keep {path} read-only: it
// keeps being replaced" when it is replaced again and again while this run joins it. `path` is real
// and absolute (the paths given are resolved), so a link on the way to it is a command's: the claim
// then fails with "cannot keep {path} read-only: a link stands on the way to it", having made
// nothing. A missing or non-directory parent makes nothing (errno ENOENT or EEXIST). With `root`
// (the held writable directory holding `path`), the directory is opened below it. `use` decides how
// it ends (Placeholder::release); a run that joins one uses it for its own `use`.
Result<std::optional<Placeholder>> claim_placeholder(
    const std::string& registry, const std::string& path, std::string_view content,
    const HeldRoot& root = {}, PlaceholderUse use = PlaceholderUse::Settings);

// This run's use of a placeholder another run keeps at `path`, where this run holds a name and
// found a file it took for an existing one (open as `found`, any kind of descriptor): a run that
// binds another's placeholder without counting itself a user would lose that bind when the other
// ends and removes it (unlinking a mount point detaches it in every sandbox), and the sweep at a
// later start would remove it while this run still relies on it. When `found` is a regular file of
// `content`'s size that the registry marks as a placeholder at `path`, or one unlinked since it was
// opened (its last user removed it, and the name is absent now), the claim at `path` is made as
// claim_placeholder makes it: the placeholder there joined, or a new one made. Nothing for anything
// else (the user's own file, a directory), which the caller binds as it is. Fails as the claim
// does, and with "cannot keep {path} in place for the run: it was replaced while the run started"
// when something other than a placeholder stands at `path` by then.
Result<std::optional<Placeholder>> join_placeholder_found(const std::string& registry,
                                                          const std::string& path, int found,
                                                          std::string_view content,
                                                          const HeldRoot& root,
                                                          PlaceholderUse use);

// Ends the placeholders killed runs left below the held writable directories `roots`, as those runs
// would have: each entry of `registry` (none made when missing) that no run holds a flock on and
// whose placeholder lies below one of `roots` is taken under its lock, its placeholder removed by
// the rule of its use when unchanged (still the file made, holding just what was put in it, in its
// directory, reached from the root's descriptor with no link on the way), and the entry removed. An
// entry whose run is alive, one whose note is missing or does not match its name, and one of a
// placeholder elsewhere are left. Looks at no more than the first 4096 registry names, and never
// waits. Returns how many placeholders it removed.
size_t sweep_left_placeholders(const std::string& registry, std::span<const HeldRoot> roots);

}  // namespace vesk::sandbox
