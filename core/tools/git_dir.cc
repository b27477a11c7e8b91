#include "core/tools/git_dir.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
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

// Calls `each(name, mode)` for each entry of the index of the git directory `git_dir`,
// in order, until it returns true.
template <typename Each>
IndexWalk for_each_index_entry(const fs::path& git_dir, Each&& each) {
  const std::optional<std::string> index = read_git_file(git_dir / "index", kGitIndexMax, true);
  if (!index || index->size() < 12 || index->compare(0, 4, "DIRC") != 0) {
    return IndexWalk::Unreadable;
  }
  const std::string_view data = *index;
  const uint32_t version = big_endian(data, 4, 4);
  if (version < 2 || version > 4) return IndexWalk::Unreadable;
  const uint32_t count = big_endian(data, 8, 4);
  // The stat data (40 bytes, the mode at 24), the object name, the flags; then the name.
  const size_t fixed = 40 + object_name_length(git_dir) + 2;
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
  // A split index ("link") keeps most entries in a shared index this does not read.
  const size_t checksum = object_name_length(git_dir);
  while (at + 8 + checksum <= data.size()) {
    const std::string_view signature = data.substr(at, 4);
    if (signature == "link") return IndexWalk::Split;
    at += 8 + big_endian(data, at + 4, 4);
  }
  return IndexWalk::Done;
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
      // A split index keeps most entries in a shared index this does not read: the path
      // may be tracked there, so it is not known.
      break;
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> git_index_gitlinks(const fs::path& git_dir,
                                                           size_t max) {
  std::vector<std::string> out;
  const IndexWalk walk = for_each_index_entry(git_dir, [&](std::string_view name, uint32_t mode) {
    if ((mode & 0170000) != 0160000) return false;
    out.emplace_back(name);
    return out.size() > max;
  });
  if (walk == IndexWalk::Unreadable || walk == IndexWalk::Split) return std::nullopt;
  return out;
}

}  // namespace vesk::tools
