// Planning the sandbox's mounts: what the host holds that the sandbox shows
// (`SandboxHost`), what is bound where and how, in order (`sandbox_mounts`), and the
// backends' argument vectors. All pure but `SandboxHost::from_process`; the work on disk
// is prepare_sandbox_host's (core/sandbox/sandbox_prepare.h).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/config/sandbox.h"
#include "core/sandbox/sandbox_placeholder.h"

namespace vesk::sandbox {

// A top-level entry of the host's root that programs expect (/bin, /lib, ...): a symbolic link with
// its target (merged-/usr systems), or a directory when `link` is absent.
struct RootEntry {
  std::string path;
  std::optional<std::string> link;
};

// A directory or file visible inside. The plan's mounts are bound parent before child
// (order_by_nesting), so what decides how a path is seen is the deepest mount holding it
// (covering_mount).
struct SandboxMount {
  std::string path;
  bool writable = false;
  // Not -1: an empty read-only file stands at `path`, bwrap reading it from this
  // descriptor (of /dev/null); nsjail binds /dev/null there.
  int empty_fd = -1;
  // Not -1: a read-only file holding what bwrap reads from this descriptor stands at
  // `path` (core/sandbox/sandbox_exclude.h); nsjail binds `path` as it is.
  int data_fd = -1;
  // Not -1: bwrap binds what this descriptor (O_PATH, opened with no link on the way)
  // names at `path`, and refuses to start when what it bound is not what the descriptor
  // holds (a link swapped in since). nsjail binds `path`.
  int source_fd = -1;
  bool operator==(const SandboxMount&) const = default;
};

// What the argument vectors read besides the settings. Owns the placeholders: moved, never copied.
struct SandboxHost {
  std::string cwd;                        // the current working directory, resolved
  // PWD: the working directory as the user reached it, through the links on the way.
  std::optional<std::string> logical_cwd;
  std::optional<std::string> home;        // HOME
  std::optional<std::string> vesk_home;   // VESK_HOME
  // HOME and VESK_HOME with their links resolved, when they exist: what a writable
  // mount is compared with. The home directory is also bound where it lies.
  std::optional<std::string> real_home;
  std::optional<std::string> real_vesk_home;
  std::optional<std::string> tmpdir;      // TMPDIR
  std::string program;                    // the running executable; "" when unknown
  // The program's name as the user spelled it (argv[0] when it holds a '/', else the PATH entry
  // that found it), absolute from `cwd`, which the next start resolves anew; "" when unknown.
  std::string program_spelled;
  // Those of /bin, /sbin, /lib, /lib32, /lib64 and /libx32 that exist on the host.
  std::vector<RootEntry> root_entries;
  // The file /etc/resolv.conf leads to when that lies outside /etc (under /run, say).
  std::optional<std::string> resolver_file;
  // The settings files the run read (or would read), bound read-only after every
  // writable directory; prepare_sandbox_host leaves the ones to bind.
  std::vector<std::string> settings_files;
  // The directories the session store writes (the run's session root, the image
  // cache), bound writable over the read-only data home.
  std::vector<std::string> store_dirs;
  // Where the data home is bound when a read-only mount shows a link of the user's on
  // its path (~/.vesk a link to "dotfiles/vesk"): where the link leads, since no bind
  // can stand on a link. Set by prepare_sandbox_host, as is `data_home_real`, where the
  // data home's path led when no command's link lay on it: where it is held.
  std::optional<std::string> data_home_at;
  std::optional<std::string> data_home_real;
  // What hold_names adds below the writable directories (the directories held still, the names held
  // read-only or absent), then the exclude copies (core/sandbox/sandbox_exclude.h). Parents first.
  std::vector<SandboxMount> git_mounts;
  // The git directory of the repository the working directory lies in, and a linked
  // worktree's common directory, where no directory mount shows them: bound read-only
  // first, so that git's reading commands work inside. `git_unseen`: that repository's
  // top, when one of them can be neither seen nor bound (a link on its path).
  std::vector<std::string> git_views;
  std::string git_unseen;
  // Descriptors the program must find open inside (nsjail closes all others).
  std::vector<int> inherited_fds;
  std::vector<std::string> backend_dirs;
  // The backend program chosen, absolute and resolved, bound read-only after every
  // writable directory as the program is; empty until chosen.
  std::string backend;
  // The files prepare_sandbox_host made on the host, removed when the run ends, and the
  // registry that marks them (core/sandbox/sandbox_placeholder.h) in the data home.
  std::vector<Placeholder> placeholders;
  std::string placeholder_registry;
  // Settings files that hold a key, covered inside by an empty file each, read from the
  // descriptor of /dev/null in `empty_fds` at the same place.
  std::vector<std::string> emptied_files;
  std::vector<int> empty_fds;
  // Descriptors (O_PATH), by the path bound, one for each mount of that path: of the
  // writable directories, opened first with no link on the way, below which all else is
  // opened and made, and of the mounts bound through one (core/sandbox/sandbox_hold.h).
  std::map<std::string, std::vector<int>, std::less<>> held;

  // The values of this process; no settings files and no descriptors.
  static SandboxHost from_process();
};

// `path` without the slashes at its end ("/" stays).
std::string_view without_trailing_slashes(std::string_view path);
// Whether `path` is `dir` or lies below it (as text; nothing is resolved).
bool is_within(std::string_view path, std::string_view dir);
// `path` made lexically normal, without trailing slashes (as text; nothing resolved).
std::string normal_text(std::string_view path);
// `path` with each doubled slash and each "." step taken out ("a//b/./c/." is "a/b/c"), its ".."
// steps kept: the name the kernel follows, spelled as the mounts are.
std::string tidy_spelling(std::string_view path);
// The entry `name` of the directory `dir`: joined with one slash (as text).
std::string joined_path(std::string_view dir, std::string_view name);
// The one rule for which mount decides how `path` is seen inside: the deepest of `mounts`
// that is `path` or holds it; of two at one path the later. Null when none does.
const SandboxMount* covering_mount(const std::vector<SandboxMount>& mounts, std::string_view path);
// The mount `path` lies in, a mount at `path` itself not counted: covering_mount of its parent.
const SandboxMount* mount_above(const std::vector<SandboxMount>& mounts, std::string_view path);
// The nearest writable mount above `path` (a mount at `path` not counted), past read-only
// ones: the writable directory below which `path` is held. Null when none.
const SandboxMount* writable_mount_above(const std::vector<SandboxMount>& mounts,
                                         std::string_view path);
// How the kernel leads to the absolute `path` up to where it enters a writable mount of `mounts`:
// the links on the way before that followed (no command can point them elsewhere), the rest as
// spelled. `entered`: whether it enters one (a relative `path` enters none).
struct WayIn {
  std::string path;
  bool entered = false;
};
WayIn way_into_writable(const std::vector<SandboxMount>& mounts, std::string path);
// The directory `path` passes through and back out of by "..", where a command could make that
// directory a link that the kernel would follow first: one in a writable mount that is no mount
// point, unless `held` says it is held in place. Nothing when there is none.
std::optional<std::string> way_back_through_writable(
    const std::vector<SandboxMount>& mounts, std::string_view path,
    const std::function<bool(const std::string&)>& held = {});

// The home base directory of the sandboxed program (session::home_base_dir of the host's
// VESK_HOME and HOME), made absolute from the working directory.
std::string sandbox_home_base(const SandboxHost& host);
// The data home, bound read-only: the home base directory when VESK_HOME names it and it holds
// neither the working directory nor a write directory (links resolved); else its ".vesk".
std::string sandbox_data_home(const config::SandboxConfig& config, const SandboxHost& host);
// The data home to bind read-only, where it is bound (`data_home_at`, else as
// sandbox_data_home gives it); nothing for "" or "/".
std::optional<std::string> data_home_mount(const config::SandboxConfig& config,
                                           const SandboxHost& host);
// A configured directory as bound and compared: absolute from the working directory and lexically
// normal (prepare_sandbox_host refuses one leading through a link, so this is where it lies).
std::string resolve_sandbox_dir(std::string_view dir, const SandboxHost& host);
std::vector<std::string> resolve_sandbox_dirs(const std::vector<std::string>& dirs,
                                              const SandboxHost& host);
bool list_contains(const std::vector<std::string>& list, const std::string& s);
// The (first) descriptor `host.held` holds for the directory bound at `path`; -1 when
// there is none.
int held_directory(const SandboxHost& host, std::string_view path);

// The mounts of the directories, after the system directories, ordered by nesting: the git
// views, the read directories, the home directory (as HOME names it, and where it lies) and the
// data home read-only; the working directory (never "/"), the write directories and the store
// directories writable. Where two are asked for at one path, a write directory holds over a read
// directory or the working directory, the home directory and the data home over both, a store
// directory over all.
std::vector<SandboxMount> directory_mounts(const config::SandboxConfig& config,
                                           const SandboxHost& host);
// All the mounts after the system directories, ordered by nesting: the directory mounts, the
// git mounts (the directories held still, the names held, the exclude copies), read-only the
// settings files, the program and the backend program. A mount with no descriptor of its own
// is bound through the one `host.held` holds for its path.
std::vector<SandboxMount> sandbox_mounts(const config::SandboxConfig& config,
                                         const SandboxHost& host);

// The nsjail command line, ending with "--", the program and `args`.
std::vector<std::string> nsjail_arguments(const config::SandboxConfig& config,
                                          const SandboxHost& host,
                                          std::span<const std::string> args);
// nsjail takes a mount as "source:destination": a path holding a ':' itself would be cut there,
// and something else bound, or bound elsewhere. Fails on such a path in the nsjail command line
// `argv` with "nsjail cannot take the path in {flag} {value}: it would read a ':' in it as the
// end of the source".
Status refuse_nsjail_colons(std::span<const std::string> argv);
// The bwrap command line, likewise. The root bwrap builds (and every directory it makes there for
// a mount point) is made read-only after the mounts: what lies outside every mount is not a
// private place a write could vanish into.
std::vector<std::string> bwrap_arguments(const config::SandboxConfig& config,
                                         const SandboxHost& host,
                                         std::span<const std::string> args);

}  // namespace vesk::sandbox
