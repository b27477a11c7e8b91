#include "core/sandbox/sandbox_placeholder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/async/backoff.h"
#include "core/base/fileops.h"
#include "core/base/hash.h"
#include "core/base/rename.h"
#include "core/base/text.h"
#include "core/base/tree_file.h"
#include "core/sandbox/sandbox_mounts.h"
#include "core/tools/git_dir.h"

namespace vesk::sandbox {
namespace {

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
constexpr std::string_view kNoteSuffix = ".note";
// How many registry names the sweep at start looks at, and how long a note it reads.
constexpr int kSweepNames = 4096;
constexpr size_t kNoteMax = 64 * 1024;
constexpr std::string_view kUseNames[] = {"settings", "wall"};

// The entry of the placeholder at `path` that is the file `device` and `inode` name: the path is
// part of the name (by its hash), so that an entry a killed run left for a file gone since, whose
// number another file at another place has now, marks nothing there as a placeholder.
std::string entry_name(dev_t device, ino_t inode, std::string_view path) {
  return fmt::format("{}-{}-{}", static_cast<unsigned long long>(device),
                     static_cast<unsigned long long>(inode), hash::sha256_hex(path).substr(0, 16));
}
std::string note_name(std::string_view entry) { return fmt::format("{}{}", entry, kNoteSuffix); }

void unlink_entry(int registry, const std::string& name) {
  ::unlinkat(registry, name.c_str(), 0);
  ::unlinkat(registry, note_name(name).c_str(), 0);
}

// The device and inode numbers an entry's name gives; nothing for any other name.
std::optional<std::pair<dev_t, ino_t>> parse_entry_name(std::string_view name) {
  unsigned long long numbers[2] = {};
  const char* at = name.data();
  const char* const end = name.data() + name.size();
  for (unsigned long long& n : numbers) {
    const auto [next, error] = std::from_chars(at, end, n);
    if (error != std::errc() || next == end || *next != '-') return std::nullopt;
    at = next + 1;
  }
  const std::string_view hash(at, static_cast<size_t>(end - at));
  if (hash.size() != 16 || hash.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::pair{static_cast<dev_t>(numbers[0]), static_cast<ino_t>(numbers[1])};
}

// A note: "{use}\0{path}\0{content}"; a path holds no NUL, the content (the rest) may.
struct Note {
  PlaceholderUse use;
  std::string path;
  std::string content;
};

std::string note_text(PlaceholderUse use, std::string_view path, std::string_view content) {
  std::string out(kUseNames[static_cast<int>(use)]);
  out.append(1, '\0').append(path).append(1, '\0').append(content);
  return out;
}

std::optional<Note> parse_note(std::string_view text) {
  const size_t use_end = text.find('\0');
  if (use_end == std::string_view::npos) return std::nullopt;
  const size_t path_end = text.find('\0', use_end + 1);
  if (path_end == std::string_view::npos) return std::nullopt;
  const auto use = std::find(std::begin(kUseNames), std::end(kUseNames), text.substr(0, use_end));
  if (use == std::end(kUseNames)) return std::nullopt;
  return Note{static_cast<PlaceholderUse>(use - std::begin(kUseNames)),
              std::string(text.substr(use_end + 1, path_end - use_end - 1)),
              std::string(text.substr(path_end + 1))};
}

// The entry's lock: an open file description lock on its first byte, not the
// process's (two claims of one process do not share it).
bool set_entry_lock(int entry, short type) {
  struct flock lock {
    .l_type = type, .l_whence = SEEK_SET, .l_start = 0, .l_len = 1, .l_pid = 0
  };
  return ::fcntl(entry, F_OFD_SETLK, &lock) == 0;
}
bool try_lock_entry(int entry) { return set_entry_lock(entry, F_WRLCK); }
void unlock_entry(int entry) { (void)set_entry_lock(entry, F_UNLCK); }

// Waits (up to kEntryWait) for `fn` to succeed while it fails for a lock another
// launcher holds; the errno of its last failure otherwise.
int wait_for(const std::function<bool()>& fn) {
  async::RetryWait wait;
  wait.limit = kEntryWait;
  int error = 0;
  (void)async::retry_with_backoff(
      [&] {
        if (fn()) {
          error = 0;
          return true;
        }
        error = errno;
        return error != EAGAIN && error != EACCES && error != EWOULDBLOCK;
      },
      wait);
  return error;
}

// The registry directory `dir`, made when missing; -1 when there is none to use ("",
// a link, not a directory, or one that cannot be made or opened).
int open_registry(const std::string& dir) {
  if (dir.empty()) return -1;
  if (::mkdir(dir.c_str(), kRegistryMode) != 0 && errno != EEXIST) return -1;
  return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Whether `fd` is open on a regular file holding just `content`; which file in `st`.
bool holds_just(int fd, std::string_view content, struct stat& st) {
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<size_t>(st.st_size) != content.size()) {
    return false;
  }
  std::string text(content.size() + 1, '\0');
  return ::pread(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(content.size()) &&
         std::string_view(text).substr(0, content.size()) == content;
}

// A placeholder's path split at its last separator: the directory it lies in and its
// name there. The claims make the name sure to be one (not empty, "." or "..").
std::string_view parent_of(std::string_view path) {
  return path.substr(0, std::max<size_t>(path.rfind('/'), 1));
}
std::string_view name_of(std::string_view path) { return path.substr(path.rfind('/') + 1); }

int open_in(int parent, const std::string& name) {
  return ::openat(parent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

// Whether `name` in `parent` (not followed when a link) is the file `st` describes.
bool still_at(int parent, const std::string& name, const struct stat& st) {
  struct stat now {};
  return ::fstatat(parent, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

// The directory `below` (relative to it, "" for itself) in the writable directory held as `root`,
// or, with no `root`, the one at the absolute `path`; either way opened with no link on the way.
Result<int> open_parent(int root, const std::string& below, std::string_view path) {
  return root >= 0 ? base::open_path_in_tree(root, below)
                   : base::open_directory_without_links(path);
}

// Whether the directory held as `parent` is still the one at `path` (below `root` as `below`, if
// held), reached with no link on the way: not moved away nor behind a link put on the way.
bool still_in_place(int parent, int root, const std::string& below, std::string_view path) {
  auto found = open_parent(root, below, path);
  if (!found) return false;
  const base::UniqueFd fd(*found);
  struct stat held {};
  struct stat now {};
  return ::fstat(parent, &held) == 0 && ::fstat(fd.get(), &now) == 0 &&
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

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// What one placeholder is: where (the directory it was made in, held, and the path, and the held
// writable directory it lies in with the way from there), what it holds, which file, and what for.
struct Made {
  int parent;
  int root;
  const std::string& below;
  const std::string& path;
  std::string_view content;
  dev_t device;
  ino_t inode;
  PlaceholderUse use;
  // The index's stamp (index_stamp) at the claim; nothing when not known (a killed run's).
  std::optional<std::string_view> index_seen;
};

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
bool remove_unchanged(const Made& made) {
  if (!still_in_place(made.parent, made.root, made.below, parent_of(made.path))) return false;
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
  if (made.root >= 0 && !still_in_place(made.parent, -1, std::string(), parent_of(made.path))) {
    return false;
  }
  // A settings file the index tracked when it was made (the user's file deleted), or that
  // an index it cannot read may track, goes: left there, an empty file would stand where
  // the user had none. The git wall's stays only when the index came to list it while the
  // run went on (see the header).
  const bool settings = made.use == PlaceholderUse::Settings;
  const bool index_changed =
      settings ? !made.index_seen || *made.index_seen != index_stamp(made.path)
               : made.index_seen && !made.index_seen->empty() &&
                     *made.index_seen != index_stamp(made.path);
  const auto index = index_changed ? index_of(made.path) : std::nullopt;
  if (index && tools::git_index_tracks(index->first.parent_path(), index->second) == true) {
    const std::string line = fmt::format(
        "[vesk] sandbox: {0} stays: it was made empty for the run, and the repository's "
        "index now tracks it; {1} (`git rm {0}` and commit if you did not mean to keep it)\n",
        text::strip_control_sequences(made.path, text::LineBreaks::Flatten),
        settings ? "empty, it reads as no settings"
                 : "it was the sandbox's placeholder, which git status showed untracked");
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return false;
  }
  return ::unlinkat(made.parent, name.c_str(), 0) == 0;
}

// Removes the entry open as `entry` (its name in `registry` given by `made`) and its
// note, unless it is gone already (a run that left at the same time removed it).
void remove_entry(int registry, int entry, const Made& made) {
  struct stat st {};
  if (::fstat(entry, &st) == 0 && st.st_nlink > 0) {
    unlink_entry(registry, entry_name(made.device, made.inode, made.path));
  }
}

// Leaves the placeholder of entry `entry` (in `registry`), this run's flock on it given up, as
// the header says. Runs that leave and runs that join take turns on the entry's lock, and each
// gave up its flock before it waits for its turn: whichever takes its turn when no other run
// holds a flock is the last, and removes the placeholder. One that gives up on its turn leaves
// the removal to a run still holding a flock, which leaves after it.
void leave(int registry, int entry, const Made& made) {
  if (wait_for([&] { return try_lock_entry(entry); }) != 0) return;
  struct stat st {};
  if (::fstat(entry, &st) == 0 && st.st_nlink > 0 && ::flock(entry, LOCK_EX | LOCK_NB) == 0) {
    (void)remove_unchanged(made);
    remove_entry(registry, entry, made);
    return;  // closing the entry gives up the lock and the flock
  }
  unlock_entry(entry);
}

// The note of the entry `name` in `registry`, when one whole note is there (a regular
// file, not longer than kNoteMax, read without blocking).
std::optional<Note> read_note(int registry, const std::string& name) {
  const int fd = ::openat(registry, note_name(name).c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const base::UniqueFd closed(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<size_t>(st.st_size) > kNoteMax) {
    return std::nullopt;
  }
  std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
  const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  if (n != st.st_size) return std::nullopt;
  text.resize(static_cast<size_t>(n));
  return parse_note(text);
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
  const auto numbers = parse_entry_name(name);
  if (!numbers) return false;
  const std::optional<Note> note = read_note(registry, name);
  if (!note || !note->path.starts_with('/') ||
      entry_name(numbers->first, numbers->second, note->path) != name) {
    return false;
  }
  std::string below;
  const std::string_view dir = parent_of(note->path);
  const HeldRoot* root = root_holding(roots, dir, below);
  if (!root || name_of(note->path).empty()) return false;
  const int entry =
      ::openat(registry, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (entry < 0) return false;
  const base::UniqueFd entry_closed(entry);  // gives up the lock and the flock taken below
  if (!try_lock_entry(entry)) return false;  // a launcher is joining or leaving it
  if (::flock(entry, LOCK_EX | LOCK_NB) != 0) return false;  // a run uses it
  // Its directory gone or moved: nothing to remove, and the entry marks nothing.
  const auto parent = base::open_path_in_tree(root->fd, below);
  const base::UniqueFd parent_closed(parent ? *parent : -1);
  const Made made{parent_closed.get(), root->fd,  below,     note->path,  note->content,
                  numbers->first,      numbers->second, note->use, std::nullopt};
  const bool removed = parent && remove_unchanged(made);
  remove_entry(registry, entry, made);
  return removed;
}

}  // namespace

// The claims, which alone make placeholders.
class PlaceholderClaim {
 public:
  PlaceholderClaim(const std::string& registry, const std::string& path,
                   std::string_view content, const HeldRoot& root, PlaceholderUse use)
      : registry_(open_registry(registry)), path_(path), name_(name_of(path)),
        content_(content), root_(root), use_(use) {}
  ~PlaceholderClaim() {
    if (registry_ >= 0) ::close(registry_);
    if (parent_ >= 0) ::close(parent_);
  }
  PlaceholderClaim(const PlaceholderClaim&) = delete;
  PlaceholderClaim& operator=(const PlaceholderClaim&) = delete;

  Result<std::optional<Placeholder>> claim() {
    using Claimed = std::optional<Placeholder>;
    if (!path_.starts_with('/') || name_.empty() || name_ == "." || name_ == "..") {
      errno = EINVAL;
      return Claimed();
    }
    // Everything below is done in this directory, opened once (see the header). The
    // paths given are real ones, so a link on the way is a swap a command made.
    if (root_.fd >= 0) {
      const std::filesystem::path below = std::filesystem::path(parent_of(path_))
                                              .lexically_relative(root_.path);
      if (below.empty() || *below.begin() == "..") {
        errno = EINVAL;
        return Claimed();
      }
      below_ = below == "." ? std::string() : below.native();
    }
    auto parent = open_parent(root_.fd, below_, parent_of(path_));
    if (parent) {
      struct stat st {};
      if (::fstat(*parent, &st) != 0 || !S_ISDIR(st.st_mode)) {
        ::close(*parent);
        parent = fail(Error(std::strerror(ENOTDIR), ENOTDIR));
      }
    }
    if (!parent) {
      const int error = parent.error().os_error();
      if (error == ELOOP) {
        return failf("cannot keep {} read-only: a link stands on the way to it", path_);
      }
      errno = error == ENOENT ? ENOENT : EEXIST;  // as for the placeholder itself below
      return Claimed();
    }
    parent_ = *parent;
    for (int attempt = 1; attempt <= kClaimAttempts; ++attempt) {
      const int fd = open_in(parent_, name_);
      if (fd < 0) {
        if (errno != ENOENT) {
          errno = EEXIST;  // something this run cannot use
          return Claimed();
        }
        int error = 0;
        auto made = make(attempt, error);
        if (made) return made;
        if (error != EEXIST) {
          errno = error;
          return Claimed();
        }
        continue;  // something came first: look at it
      }
      bool again = false;
      auto joined = join(fd, attempt, again);
      if (!joined || *joined || !again) return joined;
    }
    return failf("cannot keep {} read-only: it keeps being replaced", path_);
  }

 private:
  // The placeholder this claim comes back with, which takes over the directory held.
  Placeholder held(int fd, const struct stat& st, int entry, int attempt) {
    Placeholder p;
    p.path_ = path_;
    p.parent_ = std::exchange(parent_, -1);
    // Its own copy of the held writable directory, in which its directory is looked for
    // again before the removal; the launcher closes its own once the backend started.
    p.root_ = root_.fd >= 0 ? ::fcntl(root_.fd, F_DUPFD_CLOEXEC, 0) : -1;
    p.below_ = below_;
    p.content_ = std::string(content_);
    p.device_ = st.st_dev;
    p.inode_ = st.st_ino;
    p.held_ = fd;
    p.entry_ = entry;
    // Without a descriptor of the registry the entry cannot go when the run ends: it
    // stays, with the placeholder, for the next run that uses them to remove.
    p.registry_ = entry >= 0 ? ::fcntl(registry_, F_DUPFD_CLOEXEC, 0) : -1;
    p.looks_ = attempt;
    p.use_ = use_;
    // The wall's is looked at again only when the index did not list its name at the claim:
    // one it listed (a gitlink's path, a hooks path) stays git's to make.
    if (use_ == PlaceholderUse::Settings || listed_by_index(path_) == false) {
      p.index_seen_ = index_stamp(path_);
    }
    return p;
  }

  // A new placeholder at the path: made under a name of its own beside it, registered
  // with this run's flock held, then moved there unless something stands there by then.
  // Nothing, with `error` EEXIST, when something does.
  std::optional<Placeholder> make(int attempt, int& error) {
    std::string temp;
    const int fd = make_temp(parent_, name_ + ".vesk-", 0644, temp);
    if (fd < 0) {
      error = errno;
      return std::nullopt;
    }
    const auto drop = [&](int entry, const std::string& name) {
      if (entry >= 0) {
        unlink_entry(registry_, name);
        ::close(entry);
      }
      ::unlinkat(parent_, temp.c_str(), 0);
      ::close(fd);
    };
    struct stat st {};
    if (!write_all(fd, content_) || ::fstat(fd, &st) != 0) {
      error = errno;
      drop(-1, "");
      return std::nullopt;
    }
    const std::string name = entry_name(st.st_dev, st.st_ino, path_);
    const int entry = enter(name);
    auto placed = base::rename_unless_taken(parent_, temp.c_str(), parent_, name_.c_str());
    if (!placed || !*placed) {
      error = placed ? EEXIST : placed.error().os_error();
      drop(entry, name);
      return std::nullopt;
    }
    return held(fd, st, entry, attempt);
  }

  // A new file of the registry made with `mode` and holding `text` (with this run's flock
  // when `flocked`), then moved to `name` whole, over one a killed run left (it names a
  // file gone since); its descriptor, -1 when it cannot be.
  int place_in_registry(const std::string& name, mode_t mode, std::string_view text,
                        bool flocked) const {
    std::string temp;
    const int fd = make_temp(registry_, ".new-", mode, temp);
    if (fd < 0) return -1;
    if (write_all(fd, text) &&
        (!flocked || wait_for([&] { return ::flock(fd, LOCK_SH | LOCK_NB) == 0; }) == 0) &&
        ::renameat(registry_, temp.c_str(), registry_, name.c_str()) == 0) {
      return fd;
    }
    ::unlinkat(registry_, temp.c_str(), 0);
    ::close(fd);
    return -1;
  }

  // The entry `name` made for a new placeholder, this run's flock held on it; -1 when it cannot be
  // (the placeholder then stays unregistered). Its note comes first, and the entry is put at its
  // name with the flock held already: the sweep at another run's start never finds an entry of a
  // live run without its flock, nor one without a note.
  int enter(const std::string& name) const {
    if (registry_ < 0) return -1;
    const int note =
        place_in_registry(note_name(name), kNoteMode, note_text(use_, path_, content_), false);
    if (note < 0) return -1;
    ::close(note);
    const int entry = place_in_registry(name, kEntryMode, path_ + "\n", true);
    if (entry < 0) ::unlinkat(registry_, note_name(name).c_str(), 0);
    return entry;
  }

  // What `fd` is open on at the path: joined when a registered placeholder as made, nothing (errno
  // EEXIST) otherwise; `again` when it was removed or replaced meanwhile, to be looked at again.
  Result<std::optional<Placeholder>> join(int fd, int attempt, bool& again) {
    using Claimed = std::optional<Placeholder>;
    struct stat st {};
    const bool fits = holds_just(fd, content_, st);
    const int entry =
        fits && registry_ >= 0
            ? ::openat(registry_, entry_name(st.st_dev, st.st_ino, path_).c_str(),
                       O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
            : -1;
    if (entry < 0) {
      // Not a placeholder a run made, unless it is gone by now: the last run that used
      // it removed it since it was opened, and what is at the path now is another one.
      again = !still_at(parent_, name_, st);
      ::close(fd);
      errno = EEXIST;
      return Claimed();
    }
    if (const int error = wait_for([&] { return try_lock_entry(entry); }); error != 0) {
      ::close(entry);
      ::close(fd);
      if (error == EAGAIN || error == EACCES) {
        return failf("cannot keep {} read-only: another process holds a lock on it", path_);
      }
      return failf("cannot keep {} read-only: {}", path_, std::strerror(error));
    }
    // Under the lock nothing goes: registered, at the path and as made, it is this run's too.
    struct stat entry_st {};
    if (::fstat(entry, &entry_st) == 0 && entry_st.st_nlink > 0 && still_at(parent_, name_, st) &&
        holds_just(fd, content_, st) &&
        wait_for([&] { return ::flock(entry, LOCK_SH | LOCK_NB) == 0; }) == 0) {
      unlock_entry(entry);
      return Claimed(held(fd, st, entry, attempt));
    }
    // Removed or replaced meanwhile: this run leaves what it found (removing the entry
    // when no run uses it), and looks again.
    unlock_entry(entry);
    leave(registry_, entry,
          Made{parent_, root_.fd, below_, path_, content_, st.st_dev, st.st_ino, use_,
               std::nullopt});
    ::close(entry);
    ::close(fd);
    again = true;
    return Claimed();
  }

  int registry_;
  int parent_ = -1;  // the directory the placeholder lies in, once opened
  const std::string& path_;
  std::string name_;  // its name there
  std::string_view content_;
  const HeldRoot& root_;  // the held writable directory it lies in; fd -1 for none
  PlaceholderUse use_;
  std::string below_;     // the way from there to its directory ("" for the same)
};

Placeholder::Placeholder(Placeholder&& other) noexcept
    : path_(std::move(other.path_)), content_(std::move(other.content_)),
      device_(other.device_), inode_(other.inode_), held_(std::exchange(other.held_, -1)),
      parent_(std::exchange(other.parent_, -1)), root_(std::exchange(other.root_, -1)),
      below_(std::move(other.below_)), registry_(std::exchange(other.registry_, -1)),
      entry_(std::exchange(other.entry_, -1)), looks_(other.looks_), use_(other.use_),
      index_seen_(std::move(other.index_seen_)) {}

Placeholder::~Placeholder() { release(); }

void Placeholder::release() {
  if (held_ < 0) return;
  if (entry_ >= 0 && registry_ >= 0) {
    (void)::flock(entry_, LOCK_UN);
    leave(registry_, entry_,
          Made{parent_, root_, below_, path_, content_, device_, inode_, use_, index_seen_});
  }
  // The placeholder's own descriptor goes last: until then its number cannot pass to a
  // new file, which a removal above would take for this one.
  for (int* fd : {&entry_, &registry_, &root_, &parent_, &held_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

Result<std::optional<Placeholder>> claim_placeholder(const std::string& registry,
                                                     const std::string& path,
                                                     std::string_view content,
                                                     const HeldRoot& root, PlaceholderUse use) {
  return PlaceholderClaim(registry, path, content, root, use).claim();
}

Result<std::optional<Placeholder>> join_placeholder_found(const std::string& registry,
                                                          const std::string& path, int found,
                                                          std::string_view content,
                                                          const HeldRoot& root,
                                                          PlaceholderUse use) {
  using Joined = std::optional<Placeholder>;
  struct stat st {};
  if (registry.empty() || ::fstat(found, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<size_t>(st.st_size) != content.size()) {
    return Joined();
  }
  // Registered means a placeholder (the claim reads what it holds). A run that ends unlinks the
  // placeholder before its entry, and one that makes it registers it before it moves it to its
  // place: a file still linked whose entry is not there when looked for after it was found is none.
  const base::UniqueFd dir(
      ::open(registry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat entry {};
  if ((dir.get() < 0 || ::fstatat(dir.get(), entry_name(st.st_dev, st.st_ino, path).c_str(),
                                  &entry, AT_SYMLINK_NOFOLLOW) != 0) &&
      (::fstat(found, &st) != 0 || st.st_nlink > 0)) {
    return Joined();
  }
  auto claimed = claim_placeholder(registry, path, content, root, use);
  if (!claimed || *claimed) return claimed;
  return failf("cannot keep {} in place for the run: it was replaced while the run started",
               path);
}

size_t sweep_left_placeholders(const std::string& registry, std::span<const HeldRoot> roots) {
  if (registry.empty() || roots.empty()) return 0;
  const int fd = ::open(registry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  const base::DirHandle list(::fdopendir(fd));
  if (!list) {
    ::close(fd);
    return 0;
  }
  const int dir = ::dirfd(list.get());
  std::vector<std::string> names;
  int looked = 0;
  for (const dirent* e = ::readdir(list.get()); e && looked < kSweepNames;
       e = ::readdir(list.get())) {
    ++looked;
    if (parse_entry_name(e->d_name)) names.emplace_back(e->d_name);
  }
  size_t removed = 0;
  for (const std::string& name : names) removed += sweep_entry(dir, name, roots) ? 1 : 0;
  return removed;
}

}  // namespace vesk::sandbox
