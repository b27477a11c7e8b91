#include "core/tools/git_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/tools/git_config.h"

namespace vesk::tools {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kGitFilePrefix = "gitdir: ";

// A hexadecimal digit as git reads an object name: of either case.
bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether something git can search stands at `path` (access(2) with X_OK, as git asks).
bool searchable(const fs::path& path) { return ::access(path.c_str(), X_OK) == 0; }

}  // namespace

std::optional<fs::path> git_pointer_target(const fs::path& file, GitPointer kind) {
  const std::optional<std::string> content = read_git_file(file, kGitPointerMax, true);
  if (!content) return std::nullopt;
  std::optional<std::string> text = git_pointer_text(*content);
  if (!text) return std::nullopt;
  std::string_view path = *text;
  if (kind == GitPointer::GitFile) {
    if (!path.starts_with(kGitFilePrefix)) return std::nullopt;
    path.remove_prefix(kGitFilePrefix.size());
  }
  if (path.empty()) return std::nullopt;
  fs::path target = (file.parent_path() / path).lexically_normal();
  // "a/b/.." is "a/" lexically: the directory, named without the slash.
  if (!target.has_filename() && target != target.root_path()) target = target.parent_path();
  return target;
}

std::optional<fs::path> git_dir_of(const fs::path& dot_git) {
  std::error_code ec;
  const fs::file_status status = fs::status(dot_git, ec);
  if (fs::is_directory(status)) return dot_git.lexically_normal();
  if (fs::is_regular_file(status)) return git_pointer_target(dot_git, GitPointer::GitFile);
  return std::nullopt;
}

bool is_git_head_text(std::string_view content) {
  if (content.starts_with("ref:")) {
    content.remove_prefix(4);
    while (!content.empty() && std::string_view(" \t\n\r\f\v").find(content.front()) !=
                                   std::string_view::npos) {
      content.remove_prefix(1);
    }
    return content.starts_with("refs/");
  }
  // An object name: 40 (or, in a repository of the newer format, 64) hexadecimal digits.
  const size_t digits = static_cast<size_t>(
      std::find_if_not(content.begin(), content.end(), is_hex) - content.begin());
  return digits >= 40;
}

bool is_git_directory(const fs::path& dir) {
  const fs::path head = dir / "HEAD";
  std::error_code ec;
  bool valid_head = false;
  if (fs::is_symlink(fs::symlink_status(head, ec))) {
    const fs::path to = fs::read_symlink(head, ec);
    valid_head = !ec && to.native().starts_with("refs/");
  } else if (const auto text = read_git_file(head, kGitPointerMax)) {
    valid_head = is_git_head_text(*text);
  }
  if (!valid_head) return false;
  const fs::path common =
      git_pointer_target(dir / "commondir", GitPointer::CommonDir).value_or(dir);
  return searchable(common / "objects") && searchable(common / "refs");
}

namespace {

// The number `bytes` bytes of `data` from `at` hold, big-endian.
uint32_t big_endian(std::string_view data, size_t at, size_t bytes) {
  uint32_t out = 0;
  for (size_t i = 0; i < bytes; ++i) out = (out << 8) | static_cast<unsigned char>(data[at + i]);
  return out;
}

// The length of an object name in the repository whose git directory is `git_dir`.
size_t object_name_length(const fs::path& git_dir) {
  std::vector<fs::path> configs = {git_dir / "config"};
  if (auto common = git_pointer_target(git_dir / "commondir", GitPointer::CommonDir)) {
    configs.push_back(*common / "config");
  }
  for (const fs::path& file : configs) {
    const auto entries = read_git_config(file);
    if (!entries) continue;
    for (const GitConfigEntry& e : *entries) {
      if (e.section == "extensions" && e.key == "objectformat" && e.value &&
          *e.value == "sha256") {
        return 32;
      }
    }
  }
  return 20;
}

}  // namespace

namespace {

// How a walk of an index ended.
enum class IndexWalk {
  Unreadable,  // no index, or one that does not read as one of versions 2 to 4
  Stopped,     // `each` returned true
  Done,        // every entry seen
  Split,       // every entry seen, but the index is split: more lie in a shared one
};

// Calls `each(name, mode)` for each entry of the index `data` (object names of
// `hash_length` bytes), in order, until it returns true. Where the index is split, its
// "link" extension's data is left in `link`.
template <typename Each>
IndexWalk walk_index(std::string_view data, size_t hash_length, Each&& each,
                     std::string_view* link = nullptr) {
  if (data.size() < 12 || data.compare(0, 4, "DIRC") != 0) return IndexWalk::Unreadable;
  const uint32_t version = big_endian(data, 4, 4);
  if (version < 2 || version > 4) return IndexWalk::Unreadable;
  const uint32_t count = big_endian(data, 8, 4);
  // The stat data (40 bytes, the mode at 24), the object name, the flags; then the name.
  const size_t fixed = 40 + hash_length + 2;
  std::string name;
  size_t at = 12;
  for (uint32_t i = 0; i < count; ++i) {
    if (data.size() < at + fixed) return IndexWalk::Unreadable;
    const uint32_t mode = big_endian(data, at + 24, 4);
    const uint32_t flags = big_endian(data, at + fixed - 2, 2);
    size_t name_at = at + fixed + ((flags & 0x4000) && version >= 3 ? 2 : 0);
    if (version == 4) {
      // The name is the previous one less as many bytes as a varint says, then what
      // follows up to a NUL.
      size_t strip = 0;
      for (;;) {
        if (name_at >= data.size()) return IndexWalk::Unreadable;
        const auto c = static_cast<unsigned char>(data[name_at++]);
        strip = (strip << 7) | (c & 0x7f);
        if (!(c & 0x80)) break;
        ++strip;
        if (strip > name.size()) return IndexWalk::Unreadable;
      }
      if (strip > name.size()) return IndexWalk::Unreadable;
      const size_t end = data.find('\0', name_at);
      if (end == std::string_view::npos) return IndexWalk::Unreadable;
      name.resize(name.size() - strip);
      name.append(data.substr(name_at, end - name_at));
      at = end + 1;
    } else {
      const size_t end = data.find('\0', name_at);
      if (end == std::string_view::npos) return IndexWalk::Unreadable;
      name.assign(data.substr(name_at, end - name_at));
      // Padded with one to eight NULs to a multiple of eight bytes from the entry's start.
      at += ((end - at) + 8) & ~size_t{7};
    }
    if (each(std::string_view(name), mode)) return IndexWalk::Stopped;
  }
  // The extensions follow the entries, each a signature and a size, then the checksum.
  // A split index ("link") keeps most entries in a shared index.
  while (at + 8 + hash_length <= data.size()) {
    const std::string_view signature = data.substr(at, 4);
    const size_t size = big_endian(data, at + 4, 4);
    if (signature == "link") {
      if (link) *link = data.substr(at + 8, std::min(size, data.size() - at - 8));
      return IndexWalk::Split;
    }
    at += 8 + size;
  }
  return IndexWalk::Done;
}

// Calls `each(name, mode)` for each entry of the index of the git directory `git_dir`,
// in order, until it returns true.
template <typename Each>
IndexWalk for_each_index_entry(const fs::path& git_dir, Each&& each) {
  const std::optional<std::string> index = read_git_file(git_dir / "index", kGitIndexMax, true);
  if (!index) return IndexWalk::Unreadable;
  return walk_index(*index, object_name_length(git_dir), each);
}

// The index file `name` in the directory held as `dir_fd`, of at most `max` bytes, read
// with no link at its name and never blocking on a FIFO. Reading stops at the first
// bytes when they are not an index's signature (git reads nothing from such a file
// either; `index.bytes_read` counts what was read). A file
// that is there but cannot be read whole (a link, no regular file, past `max`, a read
// error) has `index.unread` name it and why.
std::optional<std::string> read_index_in_dir(int dir_fd, const std::string& name, size_t max,
                                             GitIndexGitlinks& index) {
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) {
      index.unread = name + (errno == ELOOP ? " is a link" : " cannot be opened");
    }
    return std::nullopt;
  }
  std::optional<std::string> out;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    index.unread = name + " is no regular file";
  } else if (static_cast<uint64_t>(st.st_size) > max) {
    index.unread = name + " is larger than the sandbox reads";
  } else {
    out.emplace();
    char buffer[65536];
    while (out->size() <= max) {
      const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, max + 1 - out->size()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        index.unread = name + " cannot be read";
        out.reset();
        break;
      }
      if (n == 0) break;
      out->append(buffer, static_cast<size_t>(n));
      index.bytes_read += static_cast<size_t>(n);
      if (out->size() >= 4 && out->compare(0, 4, "DIRC") != 0) {
        out.reset();
        break;
      }
    }
    if (out && out->size() > max) {
      index.unread = name + " is larger than the sandbox reads";
      out.reset();
    }
  }
  ::close(fd);
  return out;
}

// The positions of the first `wanted` bits set in the EWAH bitmap at the start of
// `data` (git's compressed bitmap: 64-bit words, each run-length word saying how many
// words of one bit follow, then how many literal words); `data` is left past it.
// Nothing when it does not read as one.
std::optional<std::vector<uint64_t>> ewah_positions(std::string_view& data, size_t wanted) {
  if (data.size() < 8) return std::nullopt;
  const uint64_t words = big_endian(data, 4, 4);
  if ((data.size() - 8) / 8 < words || data.size() - 8 - 8 * words < 4) return std::nullopt;
  const std::string_view body = data.substr(8, 8 * words);
  data.remove_prefix(8 + 8 * words + 4);
  const auto word = [&](uint64_t i) {
    return (uint64_t{big_endian(body, 8 * i, 4)} << 32) | big_endian(body, 8 * i + 4, 4);
  };
  std::vector<uint64_t> out;
  uint64_t position = 0;
  for (uint64_t i = 0; i < words && out.size() < wanted;) {
    const uint64_t marker = word(i++);
    const uint64_t run = (marker >> 1) & 0xffffffffu;
    const uint64_t literals = marker >> 33;
    if (marker & 1) {
      for (uint64_t b = 0; b < run * 64 && out.size() < wanted; ++b) out.push_back(position + b);
    }
    position += run * 64;
    for (uint64_t l = 0; l < literals && i < words; ++l, position += 64) {
      const uint64_t bits = word(i++);
      for (uint64_t b = 0; b < 64 && out.size() < wanted; ++b) {
        if ((bits >> b) & 1) out.push_back(position + b);
      }
    }
  }
  return out;
}

// `result` with `name` named as unread: its gitlinks are not known whole.
GitIndexGitlinks unread(GitIndexGitlinks& result, std::string_view name) {
  result.unread = std::string(name) + " does not read as a split index";
  return std::move(result);
}

}  // namespace

std::optional<bool> git_index_tracks(const fs::path& git_dir, std::string_view path) {
  switch (for_each_index_entry(git_dir, [&](std::string_view name, uint32_t) {
    // A sparse index holds a directory it leaves out as one entry, its name ended by
    // "/": what lies below is tracked.
    return name == path || (name.ends_with('/') && path.starts_with(name));
  })) {
    case IndexWalk::Stopped:
      return true;
    case IndexWalk::Done:
      return false;
    case IndexWalk::Unreadable:
    case IndexWalk::Split:
      // A split index keeps most entries in a shared index, which may drop what the
      // index itself holds: whether the path is tracked is not known.
      break;
  }
  return std::nullopt;
}

GitIndexGitlinks git_index_gitlinks(int git_dir_fd, const fs::path& git_dir, size_t max) {
  const auto is_gitlink = [](uint32_t mode) { return (mode & 0170000) == 0160000; };
  const size_t hash_length = object_name_length(git_dir);
  GitIndexGitlinks result;
  std::vector<std::string>& out = result.paths;
  std::unordered_set<std::string> seen;
  const auto add = [&](std::string_view name) {
    if (seen.emplace(name).second) out.emplace_back(name);
    return out.size() > max;
  };
  // A split index holds the entries changed since its shared index was written: those
  // that replace one there have no name of their own (the shared entry's is theirs).
  std::string shared_name;
  std::vector<size_t> replacing;  // the gitlinks among those, by their order
  {
    const std::optional<std::string> index =
        read_index_in_dir(git_dir_fd, "index", kGitIndexMax, result);
    if (!index) return result;  // none, or one git reads nothing from either
    std::string_view link;
    size_t unnamed = 0;
    const IndexWalk walk = walk_index(
        *index, hash_length,
        [&](std::string_view name, uint32_t mode) {
          if (name.empty()) {
            if (is_gitlink(mode)) replacing.push_back(unnamed);
            ++unnamed;
            return false;
          }
          return is_gitlink(mode) && add(name);
        },
        &link);
    // One git cannot parse makes it fail: it registers nothing.
    if (walk == IndexWalk::Unreadable) {
      out.clear();
      return result;
    }
    if (walk != IndexWalk::Split) return result;
    if (link.size() < hash_length) return unread(result, "index");
    static constexpr char kHex[] = "0123456789abcdef";
    for (const char c : link.substr(0, hash_length)) {
      shared_name += kHex[static_cast<unsigned char>(c) >> 4];
      shared_name += kHex[static_cast<unsigned char>(c) & 15];
    }
    // A null name links no shared index.
    if (shared_name.find_first_not_of('0') == std::string::npos) return result;
    shared_name = "sharedindex." + shared_name;
    // The bitmaps of the shared entries deleted, then of those replaced: the entries
    // replaced are taken whole whether deleted or not (a path held more is harmless).
    if (!replacing.empty()) {
      std::string_view bitmaps = link.substr(hash_length);
      if (!ewah_positions(bitmaps, 0)) return unread(result, "index");
      const auto replaced = ewah_positions(bitmaps, replacing.back() + 1);
      if (!replaced || replaced->size() <= replacing.back()) return unread(result, "index");
      for (size_t& r : replacing) r = static_cast<size_t>((*replaced)[r]);
    }
  }
  std::sort(replacing.begin(), replacing.end());
  const std::optional<std::string> shared =
      read_index_in_dir(git_dir_fd, shared_name, kGitIndexMax, result);
  if (!shared) {
    // A split index whose shared one is missing or no index fails git too.
    if (result.unread.empty()) out.clear();
    return result;
  }
  size_t position = 0;
  const IndexWalk walk = walk_index(*shared, hash_length, [&](std::string_view name, uint32_t mode) {
    const bool replaced = std::binary_search(replacing.begin(), replacing.end(), position++);
    return (is_gitlink(mode) || replaced) && add(name);
  });
  if (walk == IndexWalk::Unreadable || walk == IndexWalk::Split) out.clear();
  return result;
}

std::optional<RepositoryAbove> repository_above(const fs::path& dir) {
  for (fs::path at = dir.lexically_normal();; at = at.parent_path()) {
    if (!at.has_filename() && at != at.root_path()) at = at.parent_path();
    struct stat st {};
    const fs::path dot_git = at / ".git";
    if (::lstat(dot_git.c_str(), &st) == 0) {
      if (const auto to = git_dir_of(dot_git); to && is_git_directory(*to)) {
        return RepositoryAbove{at, *to};
      }
    }
    if (is_git_directory(at)) return RepositoryAbove{at, at};
    if (!at.has_relative_path()) return std::nullopt;
  }
}

}  // namespace vesk::tools
