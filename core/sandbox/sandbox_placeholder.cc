#include "core/sandbox/sandbox_placeholder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/async/backoff.h"
#include "core/base/fileops.h"
#include "core/base/hash.h"
#include "core/base/rename.h"
#include "core/base/tree_file.h"
#include "core/sandbox/held_names.h"
#include "core/sandbox/sandbox_mounts.h"
#include "core/tools/git_dir.h"

namespace vesk::sandbox {

// What one placeholder is: where (the directory it lies in, held, its path, and the held writable
// directory it lies in with the way from there), what it holds and what for, which file, and this
// run's descriptors of it, which Placeholder::release closes. A claim fills one in as it goes (its
// root the caller's until it holds the placeholder, then a copy of its own); the sweep reads one
// from a note, and closes itself what it opens for it.
struct Placeholder::State {
  std::string path;
  std::string content;
  PlaceholderUse use = PlaceholderUse::Settings;
  int root = -1;        // the held writable directory that holds it; -1 when none
  int registry = -1;    // the registry directory; -1 when unregistered
  int parent = -1;      // the directory it lies in (O_PATH)
  std::string below{};  // the path of `parent` below `root` ("" for the same)
  dev_t device = 0;
  ino_t inode = 0;
  int held = -1;   // the placeholder: its number passes to no other file meanwhile
  int entry = -1;  // its entry in the registry, holding this run's shared flock
  int looks = 1;
  // The index's stamp (index_stamp) at the claim, where the index is looked at again; "" where it
  // is not (see remove_unchanged), and where it is not known (a killed run's, one found replaced).
  std::string index_seen{};
};

namespace {

using State = Placeholder::State;

// How often a run looks for a placeholder again when it was replaced while the run joined it.
constexpr int kClaimAttempts = 16;
// How long joining or leaving a placeholder waits for its entry's lock (only launchers hold it,
// briefly).
constexpr std::chrono::milliseconds kEntryWait{5000};
// How many names a new placeholder tries beside its place while it is being made.
constexpr int kTempNames = 100;
constexpr mode_t kRegistryMode = 0700;
// Write-only, so a command cannot open (nor lock) one; the launcher opens them for writing.
constexpr mode_t kEntryMode = 0200;
// An entry's note, read by the next start: nobody's lock on it means anything.
constexpr mode_t kNoteMode = 0400;
// How many registry names the sweep at start looks at, and how long a note it reads.
constexpr size_t kSweepNames = 4096;
constexpr size_t kNoteMax = 64 * 1024;
constexpr std::string_view kUseNames[] = {"settings", "wall"};

// The entry of the placeholder at `path` that is the file `device` and `inode` name: the path is
// part of the name (by its hash), so that an entry a killed run left for a file gone since, whose
// number another file at another place has now, marks nothing there as a placeholder.
std::string entry_name(dev_t device, ino_t inode, std::string_view path) {
  return fmt::format("{}-{}-{}", static_cast<unsigned long long>(device),
                     static_cast<unsigned long long>(inode), hash::sha256_hex(path).substr(0, 16));
}
std::string note_name(std::string_view entry) { return fmt::format("{}.note", entry); }

void unlink_entry(int registry, const std::string& name) {
  ::unlinkat(registry, name.c_str(), 0);
  ::unlinkat(registry, note_name(name).c_str(), 0);
}

// Whether `made` (read from its note) is the placeholder of the entry `name`: its device and inode
// numbers, which the name gives, put in `made`, the name is the one entry_name makes of them and
// its path.
bool names_entry(const std::string& name, State& made) {
  char* end = nullptr;
  made.device = static_cast<dev_t>(std::strtoull(name.c_str(), &end, 10));
  if (*end != '-') return false;
  made.inode = static_cast<ino_t>(std::strtoull(end + 1, &end, 10));
  return *end == '-' && entry_name(made.device, made.inode, made.path) == name;
}

// A note: "{use}\0{path}\0{content}"; a path holds no NUL, the content (the rest) may.
std::string note_text(const State& s) {
  return std::string(kUseNames[static_cast<int>(s.use)]) + '\0' + s.path + '\0' + s.content;
}

// The entry's lock, taken (`type` F_WRLCK, without waiting) or given up (F_UNLCK): an open file
// description lock on its first byte, not the process's (two claims of one process do not share
// it).
bool entry_lock(int entry, short type) {
  struct flock lock = {.l_type = type, .l_whence = SEEK_SET, .l_start = 0, .l_len = 1, .l_pid = 0};
  return ::fcntl(entry, F_OFD_SETLK, &lock) == 0;
}

// Waits (up to kEntryWait) for `fn` to succeed while it fails for a lock another
// launcher holds; the errno of its last failure otherwise.
int wait_for(const std::function<bool()>& fn) {
  async::RetryWait wait;
  wait.limit = kEntryWait;
  int error = 0;
  (void)async::retry_with_backoff(
      [&] {
        error = fn() ? 0 : errno;
        return error == 0 || (error != EAGAIN && error != EACCES && error != EWOULDBLOCK);
      },
      wait);
  return error;
}

// The registry directory `dir`, made when missing with `make`; -1 when there is none to
// use ("", a link, not a directory, or one that cannot be made or opened).
int open_registry(const std::string& dir, bool make) {
  if (dir.empty()) return -1;
  if (make && ::mkdir(dir.c_str(), kRegistryMode) != 0 && errno != EEXIST) return -1;
  return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The whole of the regular file open as `fd` (which file in `st`), read from its start, when it
// holds no more than `max` bytes.
std::optional<std::string> whole_file(int fd, struct stat& st, size_t max) {
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<size_t>(st.st_size) > max) {
    return std::nullopt;
  }
  std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
  if (::pread(fd, text.data(), text.size(), 0) != st.st_size) return std::nullopt;
  text.pop_back();
  return text;
}

// Whether `fd` is open on a regular file holding just `content`; which file in `st`.
bool holds_just(int fd, std::string_view content, struct stat& st) {
  return whole_file(fd, st, content.size()) == content;
}

// A placeholder's path split at its last separator: the directory it lies in and its
// name there. The claims make the name sure to be one (not empty, "." or "..").
std::string_view parent_of(std::string_view path) {
  return path.substr(0, std::max<size_t>(path.rfind('/'), 1));
}
std::string_view name_of(std::string_view path) { return path.substr(path.rfind('/') + 1); }

int open_in(int dir, std::string_view name, int flags = O_RDONLY) {
  return ::openat(dir, std::string(name).c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

// Whether the file open as `fd` still has a name (an entry that no run removed meanwhile).
bool linked(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

// Whether `name` in `parent` (not followed when a link) is the file `st` describes.
bool still_at(int parent, std::string_view name, const struct stat& st) {
  struct stat now {};
  return ::fstatat(parent, std::string(name).c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

// The directory of `s` as reached in its held writable directory (`below` it), or, with no root or
// `by_path`, at its path; either way opened with no link on the way.
Result<int> open_parent(const State& s, bool by_path = false) {
  return s.root >= 0 && !by_path ? base::open_path_in_tree(s.root, s.below)
                                 : base::open_directory_without_links(parent_of(s.path));
}

// Whether the directory held as `s.parent` is still the one open_parent reaches: not moved away
// nor behind a link put on the way.
bool still_in_place(const State& s, bool by_path = false) {
  auto found = open_parent(s, by_path);
  if (!found) return false;
  const base::UniqueFd fd(*found);
  struct stat held {};
  struct stat now {};
  return ::fstat(s.parent, &held) == 0 && ::fstat(fd.get(), &now) == 0 &&
         held.st_dev == now.st_dev && held.st_ino == now.st_ino;
}

// A new file in `dir`, made with `mode` under a name of its own (`stem`, the process and a number;
// left in `temp`), to be moved to its place once whole; -1 (errno set) when none can be made.
int make_temp(int dir, std::string_view stem, mode_t mode, std::string& temp) {
  for (int i = 0; i < kTempNames; ++i) {
    temp = fmt::format("{}{}-{}", stem, ::getpid(), i);
    const int fd =
        ::openat(dir, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// The index of the repository the file `path` lies in (as git finds it), and the
// file's path there; nothing where there is no repository.
std::optional<std::pair<std::filesystem::path, std::string>> index_of(const std::string& path) {
  const std::filesystem::path file(path);
  const auto repository = tools::repository_above(file.parent_path());
  if (!repository) return std::nullopt;
  return std::pair{repository->git_dir / "index",
                   file.lexically_relative(repository->top).generic_string()};
}

// The index `path` is looked for in now: its identity, size and times ("-" for none). git writes a
// new index whole and moves it to its place, so a commit from another terminal changes this.
std::string index_stamp(const std::string& path) {
  const auto index = index_of(path);
  struct stat st {};
  if (!index || ::lstat(index->first.c_str(), &st) != 0) return "-";
  return fmt::format("{}:{}:{}:{}.{}:{}.{}", st.st_dev, st.st_ino, st.st_size,
                     st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
                     st.st_ctim.tv_nsec);
}

// Whether the index of the repository `path` lies in lists it (a repository with no index
// yet lists nothing); nothing when there is no repository or its index cannot tell.
std::optional<bool> listed_by_index(const std::string& path) {
  const auto index = index_of(path);
  if (!index) return std::nullopt;
  struct stat st {};
  if (::lstat(index->first.c_str(), &st) != 0 && errno == ENOENT) return false;
  return tools::git_index_tracks(index->first.parent_path(), index->second);
}

// Removes the placeholder as Placeholder::release says, through the held directory, never by path
// (a link swapped in on the way cannot lead it elsewhere); whether it did.
bool remove_unchanged(const State& made) {
  if (!still_in_place(made)) return false;
  const std::string name(name_of(made.path));
  const base::UniqueFd fd(open_in(made.parent, name));
  struct stat st {};
  if (fd.get() < 0 || !holds_just(fd.get(), made.content, st) || st.st_dev != made.device ||
      st.st_ino != made.inode) {
    return false;
  }
  // Whether the index tracks it is asked by its path: below a held writable directory whose name
  // was moved or swapped for a link since, that path leads elsewhere and says nothing of this file,
  // which the user may have committed where the directory went. It stays.
  if (made.root >= 0 && !still_in_place(made, true)) return false;
  // A settings file the index tracked when it was made (the user's file deleted), or that
  // an index it cannot read may track, goes: left there, an empty file would stand where
  // the user had none. The git wall's stays only when the index came to list it while the
  // run went on (see the header).
  const bool settings = made.use == PlaceholderUse::Settings;
  const bool index_changed =
      made.index_seen.empty() ? settings : made.index_seen != index_stamp(made.path);
  if (index_changed && listed_by_index(made.path) == true) {
    const std::string line = fmt::format(
        "[vesk] sandbox: {0} stays: it was made empty for the run, and the repository's "
        "index now tracks it; {1} (`git rm {0}` and commit if you did not mean to keep it)\n",
        shown(made.path),
        settings ? "empty, it reads as no settings"
                 : "it was the sandbox's placeholder, which git status showed untracked");
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return false;
  }
  return ::unlinkat(made.parent, name.c_str(), 0) == 0;
}

// Removes the entry of `made` (in its registry) open as `entry`, and its note, unless it is
// gone already (a run that left at the same time removed it).
void remove_entry(const State& made, int entry) {
  if (linked(entry)) unlink_entry(made.registry, entry_name(made.device, made.inode, made.path));
}

// Leaves the placeholder of entry `entry`, this run's flock on it (if any) given up first, as the
// header says. Runs that leave and runs that join take turns on the entry's lock, and each gave up
// its flock before it waits for its turn: whichever takes its turn when no other run holds a flock
// is the last, and removes the placeholder. One that gives up on its turn leaves the removal to a
// run still holding a flock, which leaves after it.
void leave(const State& made, int entry) {
  (void)::flock(entry, LOCK_UN);
  if (wait_for([&] { return entry_lock(entry, F_WRLCK); }) != 0) return;
  if (linked(entry) && ::flock(entry, LOCK_EX | LOCK_NB) == 0) {
    (void)remove_unchanged(made);
    remove_entry(made, entry);
    return;  // closing the entry gives up the lock and the flock
  }
  (void)entry_lock(entry, F_UNLCK);
}

// The placeholder the note of the entry `name` in `registry` names (its use, path and content; see
// note_text), when one whole note is there (a regular file, not longer than kNoteMax, read without
// blocking).
std::optional<State> read_note(int registry, const std::string& name) {
  const base::UniqueFd fd(open_in(registry, note_name(name)));
  struct stat st {};
  const auto text = fd.get() < 0 ? std::nullopt : whole_file(fd.get(), st, kNoteMax);
  const size_t use_end = text ? text->find('\0') : std::string::npos;
  if (use_end == std::string::npos) return std::nullopt;
  const size_t path_end = text->find('\0', use_end + 1);
  const auto use = std::find(std::begin(kUseNames), std::end(kUseNames), text->substr(0, use_end));
  if (path_end == std::string::npos || use == std::end(kUseNames)) return std::nullopt;
  return State{text->substr(use_end + 1, path_end - use_end - 1), text->substr(path_end + 1),
               static_cast<PlaceholderUse>(use - std::begin(kUseNames)), -1, registry};
}

// The root of `roots` that holds the directory `dir` (or is it), the deepest when more
// than one does, with the way from it ("" for the root itself).
const HeldRoot* root_holding(std::span<const HeldRoot> roots, std::string_view dir,
                             std::string& below) {
  const HeldRoot* found = nullptr;
  for (const HeldRoot& root : roots) {
    if (root.fd < 0 || root.path.empty() || !is_within(dir, root.path)) continue;
    if (found && found->path.size() >= root.path.size()) continue;
    found = &root;
    below = dir.substr(std::min(dir.size(), root.path == "/" ? 1 : root.path.size() + 1));
  }
  return found;
}

// Ends the entry `name` of `registry` as sweep_left_placeholders says, when no run uses
// it; whether its placeholder was removed.
bool sweep_entry(int registry, const std::string& name, std::span<const HeldRoot> roots) {
  std::optional<State> made = read_note(registry, name);
  if (!made || !made->path.starts_with('/') || !names_entry(name, *made)) return false;
  const HeldRoot* root = root_holding(roots, parent_of(made->path), made->below);
  if (!root || name_of(made->path).empty()) return false;
  // Closed at the end, which gives up the lock and the flock taken below.
  const base::UniqueFd entry(open_in(registry, name, O_WRONLY));
  if (entry.get() < 0) return false;
  if (!entry_lock(entry.get(), F_WRLCK)) return false;  // a launcher is joining or leaving it
  if (::flock(entry.get(), LOCK_EX | LOCK_NB) != 0) return false;  // a run uses it
  // Its directory gone or moved: nothing to remove, and the entry marks nothing.
  made->root = root->fd;
  const base::UniqueFd parent(open_parent(*made).value_or(-1));
  made->parent = parent.get();
  const bool removed = made->parent >= 0 && remove_unchanged(*made);
  remove_entry(*made, entry.get());
  return removed;
}

// What the claim comes back with: `s` holding the placeholder open as `fd` (the file its device
// and inode name), with its entry `entry` (-1 when unregistered).
void hold(State& s, int fd, int entry) {
  // Its own copy of the held writable directory, in which its directory is looked for
  // again before the removal; the launcher closes its own once the backend started.
  s.root = s.root >= 0 ? ::fcntl(s.root, F_DUPFD_CLOEXEC, 0) : -1;
  s.held = fd;
  s.entry = entry;
  // The wall's is looked at again only when the index did not list its name at the claim:
  // one it listed (a gitlink's path, a hooks path) stays git's to make.
  if (s.use == PlaceholderUse::Settings || listed_by_index(s.path) == false) {
    s.index_seen = index_stamp(s.path);
  }
}

// A new file of the registry made with `mode` and holding `text` (with this run's flock
// when `flocked`), then moved to `name` whole, over one a killed run left (it names a
// file gone since); its descriptor, -1 when it cannot be.
int place_in_registry(int registry, const std::string& name, mode_t mode, std::string_view text,
                      bool flocked) {
  std::string temp;
  base::UniqueFd fd(make_temp(registry, ".new-", mode, temp));
  if (fd.get() < 0) return -1;
  if (base::real_file_ops()->write_all(fd.get(), text) &&
      (!flocked || wait_for([&] { return ::flock(fd.get(), LOCK_SH | LOCK_NB) == 0; }) == 0) &&
      ::renameat(registry, temp.c_str(), registry, name.c_str()) == 0) {
    return fd.release();
  }
  ::unlinkat(registry, temp.c_str(), 0);
  return -1;
}

// The entry `name` made for the new placeholder of `s`, this run's flock held on it; -1 when it
// cannot be (the placeholder then stays unregistered). Its note comes first, and the entry is put
// at its name with the flock held already: the sweep at another run's start never finds an entry
// of a live run without its flock, nor one without a note.
int enter(const State& s, const std::string& name) {
  if (s.registry < 0) return -1;
  const int note = place_in_registry(s.registry, note_name(name), kNoteMode, note_text(s), false);
  if (note < 0) return -1;
  ::close(note);
  const int entry = place_in_registry(s.registry, name, kEntryMode, s.path + "\n", true);
  if (entry < 0) ::unlinkat(s.registry, note_name(name).c_str(), 0);
  return entry;
}

// A new placeholder at the path of `s`: made under a name of its own beside it, registered with
// this run's flock held, then moved there unless something stands there by then (`again` then,
// to look at it). False, errno set, when it is not made.
Result<bool> make(State& s, bool& again) {
  std::string temp;
  base::UniqueFd fd(make_temp(s.parent, fmt::format("{}.vesk-", name_of(s.path)), 0644, temp));
  if (fd.get() < 0) {
    again = errno == EEXIST;
    return false;
  }
  struct stat st {};
  const Status written = base::real_file_ops()->write_all(fd.get(), s.content);
  int error = !written ? written.error().os_error() : ::fstat(fd.get(), &st) != 0 ? errno : 0;
  if (error == 0) {
    s.device = st.st_dev;
    s.inode = st.st_ino;
    const std::string name = entry_name(s.device, s.inode, s.path);
    base::UniqueFd entry(enter(s, name));
    const std::string place(name_of(s.path));
    auto placed = base::rename_unless_taken(s.parent, temp.c_str(), s.parent, place.c_str());
    if (placed && *placed) {
      hold(s, fd.release(), entry.release());
      return true;
    }
    error = placed ? EEXIST : placed.error().os_error();
    if (entry.get() >= 0) unlink_entry(s.registry, name);
  }
  // Its entry closed above, then the new file: gone unless moved to its place.
  ::unlinkat(s.parent, temp.c_str(), 0);
  ::close(fd.release());
  again = error == EEXIST;
  errno = error;
  return false;
}

// What `fd` is open on at the path of `s`: joined when a registered placeholder as made, false
// (errno EEXIST) otherwise; `again` when it was removed or replaced meanwhile, to be looked at
// again.
Result<bool> join(State& s, int found, bool& again) {
  base::UniqueFd fd(found);
  struct stat st {};
  const bool fits = holds_just(fd.get(), s.content, st) && s.registry >= 0;
  s.device = st.st_dev;
  s.inode = st.st_ino;
  base::UniqueFd entry(fits ? open_in(s.registry, entry_name(s.device, s.inode, s.path), O_WRONLY)
                            : -1);
  if (entry.get() < 0) {
    // Not a placeholder a run made, unless it is gone by now: the last run that used
    // it removed it since it was opened, and what is at the path now is another one.
    again = !still_at(s.parent, name_of(s.path), st);
    ::close(fd.release());
    errno = EEXIST;
    return false;
  }
  if (const int error = wait_for([&] { return entry_lock(entry.get(), F_WRLCK); }); error != 0) {
    return failf("cannot keep {} read-only: {}", s.path,
                 error == EAGAIN || error == EACCES ? "another process holds a lock on it"
                                                    : std::strerror(error));
  }
  // Under the lock nothing goes: registered, at the path and as made, it is this run's too.
  if (linked(entry.get()) && still_at(s.parent, name_of(s.path), st) &&
      holds_just(fd.get(), s.content, st) &&
      wait_for([&] { return ::flock(entry.get(), LOCK_SH | LOCK_NB) == 0; }) == 0) {
    (void)entry_lock(entry.get(), F_UNLCK);
    hold(s, fd.release(), entry.release());
    return true;
  }
  // Removed or replaced meanwhile: this run leaves what it found (removing the entry
  // when no run uses it), and looks again.
  (void)entry_lock(entry.get(), F_UNLCK);
  leave(s, entry.get());
  again = true;
  return false;
}

// The claim of claim_placeholder for `s` (its path, content, use, registry, and the held writable
// directory at `root_path` as its root, or none): true when it holds the placeholder, false
// (errno set) when nothing.
Result<bool> claim(State& s, const std::string& root_path) {
  const std::string_view name = name_of(s.path);
  // Its directory as reached from the held writable directory, when there is one.
  const std::filesystem::path below =
      std::filesystem::path(parent_of(s.path)).lexically_relative(root_path);
  if (!s.path.starts_with('/') || name.empty() || name == "." || name == ".." ||
      (s.root >= 0 && (below.empty() || *below.begin() == ".."))) {
    errno = EINVAL;
    return false;
  }
  if (s.root >= 0 && below != ".") s.below = below.native();
  // Everything below is done in this directory, opened once (see the header). The
  // paths given are real ones, so a link on the way is a swap a command made.
  auto parent = open_parent(s);
  if (parent) s.parent = *parent;
  struct stat st {};
  if (!parent && parent.error().os_error() == ELOOP) {
    return failf("cannot keep {} read-only: a link stands on the way to it", s.path);
  }
  if (!parent || ::fstat(s.parent, &st) != 0 || !S_ISDIR(st.st_mode)) {
    // As for the placeholder itself below.
    errno = !parent && parent.error().os_error() == ENOENT ? ENOENT : EEXIST;
    return false;
  }
  for (s.looks = 1; s.looks <= kClaimAttempts; ++s.looks) {
    const int fd = open_in(s.parent, name);
    if (fd < 0 && errno != ENOENT) {
      errno = EEXIST;  // something this run cannot use
      return false;
    }
    bool again = false;
    const Result<bool> claimed = fd < 0 ? make(s, again) : join(s, fd, again);
    if (!claimed || *claimed || !again) return claimed;
  }
  return failf("cannot keep {} read-only: it keeps being replaced", s.path);
}

}  // namespace

Placeholder::Placeholder(std::unique_ptr<State> state) : state_(std::move(state)) {}

Placeholder::Placeholder(Placeholder&& other) noexcept = default;

Placeholder::~Placeholder() { release(); }

const std::string& Placeholder::path() const { return state_->path; }
int Placeholder::looks() const { return state_->looks; }
int Placeholder::file() const { return state_->held; }

void Placeholder::release() {
  if (!state_ || state_->held < 0) return;
  State& s = *state_;
  if (s.entry >= 0 && s.registry >= 0) leave(s, s.entry);
  // The placeholder's own descriptor goes last: until then its number cannot pass to a
  // new file, which a removal above would take for this one.
  for (int* fd : {&s.entry, &s.registry, &s.root, &s.parent, &s.held}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

Result<std::optional<Placeholder>> claim_placeholder(const std::string& registry,
                                                     const std::string& path,
                                                     std::string_view content,
                                                     const HeldRoot& root, PlaceholderUse use) {
  auto s = std::make_unique<State>(
      State{path, std::string(content), use, root.fd, open_registry(registry, true)});
  const Result<bool> claimed = claim(*s, root.path);
  if (claimed && *claimed) return Placeholder(std::move(s));
  // Nothing came of it: what the claim opened goes (the root is the caller's).
  if (s->registry >= 0) ::close(s->registry);
  if (s->parent >= 0) ::close(s->parent);
  if (!claimed) return fail(claimed.error());
  return std::nullopt;
}

Result<std::optional<Placeholder>> join_placeholder_found(const std::string& registry,
                                                          const std::string& path, int found,
                                                          std::string_view content,
                                                          const HeldRoot& root,
                                                          PlaceholderUse use) {
  struct stat st {};
  if (registry.empty() || ::fstat(found, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<size_t>(st.st_size) != content.size()) {
    return std::nullopt;
  }
  // Registered means a placeholder (the claim reads what it holds). A run that ends unlinks the
  // placeholder before its entry, and one that makes it registers it before it moves it to its
  // place: a file still linked whose entry is not there when looked for after it was found is none.
  const base::UniqueFd dir(open_registry(registry, false));
  struct stat entry {};
  if ((dir.get() < 0 || ::fstatat(dir.get(), entry_name(st.st_dev, st.st_ino, path).c_str(),
                                  &entry, AT_SYMLINK_NOFOLLOW) != 0) &&
      (::fstat(found, &st) != 0 || st.st_nlink > 0)) {
    return std::nullopt;
  }
  auto claimed = claim_placeholder(registry, path, content, root, use);
  if (!claimed || *claimed) return claimed;
  return failf("cannot keep {} in place for the run: it was replaced while the run started",
               path);
}

size_t sweep_left_placeholders(const std::string& registry, std::span<const HeldRoot> roots) {
  base::UniqueFd fd(roots.empty() ? -1 : open_registry(registry, false));
  const base::DirHandle list(fd.get() >= 0 ? ::fdopendir(fd.get()) : nullptr);
  if (!list) return 0;
  (void)fd.release();  // the listing's now
  // Every name looked at; sweep_entry passes over those of no entry (a note, a new file).
  std::vector<std::string> names;
  for (const dirent* e = ::readdir(list.get()); e && names.size() < kSweepNames;
       e = ::readdir(list.get())) {
    names.emplace_back(e->d_name);
  }
  return static_cast<size_t>(std::ranges::count_if(names, [&](const std::string& name) {
    return sweep_entry(::dirfd(list.get()), name, roots);
  }));
}

}  // namespace vesk::sandbox
