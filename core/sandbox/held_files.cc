#include "core/sandbox/held_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/tree_file.h"
#include "core/sandbox/git_modules.h"
#include "core/sandbox/held_names.h"
#include "core/sandbox/sandbox_hold.h"

namespace vesk::sandbox {
namespace {

// The files found, by identity: each with the first name it was found by and its names, and how
// many of them the data home holds.
class FoundFiles {
 public:
  // `path`, the file `st`, one more name the data home holds where `here`.
  void add(std::string path, const struct stat& st, bool here) {
    const auto [it, added] = index_.try_emplace(FileId{st.st_dev, st.st_ino}, found_.size());
    if (added) found_.push_back({{std::move(path), it->first, st.st_nlink}, 0});
    if (here) ++found_[it->second].second;
  }

  std::vector<HeldFile> held() const {
    std::vector<HeldFile> out;
    for (auto [f, here] : found_) {
      // The names the data home holds besides the one given are read-only with it.
      f.names = f.names - std::min(f.names, here) + (here > 0 ? 1U : 0U);
      if (f.names > 1) out.push_back(std::move(f));
    }
    return out;
  }

 private:
  std::vector<std::pair<HeldFile, nlink_t>> found_;
  std::unordered_map<FileId, size_t, FileIdHash> index_;
};

// The data home `data` as O_PATH with no link on the way: a copy of the descriptor held for it,
// else opened below the held writable directory it lies in; -1 when it does not exist.
Result<int> open_data_home(const std::vector<SandboxMount>& mounts, const SandboxHost& host,
                           const std::string& data) {
  if (const int held = held_directory(host, data); held >= 0) {
    const int fd = ::fcntl(held, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return fail(Error::from_errno("cannot keep it open", errno));
    return fd;
  }
  const std::optional<HeldRoot> root = held_root(mounts, host, data);
  if (!root) return -1;
  const std::string below =
      std::filesystem::path(data).lexically_relative(normal_text(root->path)).native();
  auto fd = base::open_path_in_tree(root->fd, below == "." ? "" : below);
  if (!fd && fd.error().os_error() == ENOENT) return -1;
  return fd;
}

// Each regular file of more than one name below the directory held as `top` (`data`), the
// directories `skipped` left out, into `found`; what stops the listing.
Status list_data_home(int top, const std::string& data, const std::vector<FileId>& skipped,
                      FoundFiles& found) {
  std::string unread;
  const bool within = walk_below(top, data, kDataHomeEntryMax,
                                 [&](int dir_fd, const std::string& dir, std::string_view name,
                                     unsigned char type, uint64_t) {
    struct stat st {};
    if ((type != DT_REG && type != DT_DIR) ||
        ::fstatat(dir_fd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      return std::ranges::find(skipped, FileId{st.st_dev, st.st_ino}) == skipped.end();
    }
    // A file of one name has none to hold besides.
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) found.add(joined_path(dir, name), st, true);
    return false;
  }, &unread);
  if (!within) {
    return failf("it holds more than {} entries; remove old sessions from it", kDataHomeEntryMax);
  }
  if (!unread.empty()) return failf("{}: it cannot be listed", shown(unread));
  return {};
}

}  // namespace

Result<std::vector<HeldFile>> launcher_held_files(const config::SandboxConfig& config,
                                                  const SandboxHost& host) {
  FoundFiles found;
  const std::vector<SandboxMount> mounts = directory_mounts(config, host);
  if (const std::optional<std::string> data = data_home_mount(config, host)) {
    const auto failed = [&](const Error& why) {
      return failf("cannot look at the data home {} for other names of its files: {}",
                   shown(*data), why.message());
    };
    // The directories commands write (the run's session, the image cache), by identity.
    std::vector<FileId> skipped;
    for (const SandboxMount& m : mounts) {
      struct stat st {};
      const int fd = m.writable ? held_directory(host, m.path) : -1;
      if (fd >= 0 && ::fstat(fd, &st) == 0) skipped.push_back({st.st_dev, st.st_ino});
    }
    auto top = open_data_home(mounts, host, *data);
    if (!top) return failed(top.error());
    if (auto listed = *top >= 0 ? list_data_home(*top, *data, skipped, found) : Status(); !listed) {
      return failed(listed.error());
    }
  }
  // The program and the backend program: "" when unknown or not chosen, which stat finds nowhere.
  std::vector<std::string> others = host.settings_files;
  others.insert(others.end(), {host.program, host.backend});
  for (const std::string& path : others) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) found.add(path, st, false);
  }
  return found.held();
}

Status refuse_keys_shown_elsewhere(const SandboxHost& host, const std::vector<HeldName>& held) {
  for (const std::string& file : host.emptied_files) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) continue;
    for (const HeldName& name : held) {
      if (name.kind == HoldKind::ReadOnly && name.id == FileId{st.st_dev, st.st_ino} &&
          normal_text(name.path) != normal_text(file)) {
        return failf("{} holds a key and has another name, {}, where commands can read it: "
                     "remove that name (it is a hard link), or copy the file in its place",
                     shown(file), shown(name.path));
      }
    }
  }
  return {};
}

}  // namespace vesk::sandbox
