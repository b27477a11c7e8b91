#include "core/sandbox/git_audit_parts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/base/fileops.h"
#include "core/base/rename.h"
#include "core/base/tree_file.h"

namespace vesk::sandbox {
namespace git_audit_parts {

namespace fs = std::filesystem;

// The whole of `dirs`, one a line, written to the file `name` in `dir` in place of the
// one there; its path, or nothing when it could not be written.
std::optional<std::string> write_list(const std::string& dir, std::string_view name,
                                      const std::vector<std::string>& dirs) {
  const base::UniqueFd at(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (at.get() < 0) return std::nullopt;
  std::string text;
  for (const std::string& d : dirs) text += shown(d) + "\n";
  const std::string temp = fmt::format("{}.{}.tmp", name, ::getpid());
  {
    const base::UniqueFd fd(::openat(at.get(), temp.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return std::nullopt;
    std::string_view rest = text;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::unlinkat(at.get(), temp.c_str(), 0);
        return std::nullopt;
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
  if (::renameat(at.get(), temp.c_str(), at.get(), std::string(name).c_str()) != 0) {
    ::unlinkat(at.get(), temp.c_str(), 0);
    return std::nullopt;
  }
  return joined_path(dir, name);
}

// Makes the file `name` in `dir_fd` (which must not exist) holding `text`; false, with
// nothing left, when it cannot.
bool write_new(int dir_fd, const std::string& name, std::string_view text, mode_t mode) {
  const base::UniqueFd fd(::openat(dir_fd, name.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return false;
  while (!text.empty()) {
    const ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::unlinkat(dir_fd, name.c_str(), 0);
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// How many free names beside a file are tried for it set aside.
constexpr int kAsideTries = 120;

// The `i`th name (from 1) tried for `name` set aside: NAME.vesk-set-aside, then with
// ".2" to ".100", then with random ones.
std::string aside_name(const std::string& name, int i, std::random_device& random) {
  std::string aside = name + std::string(kAsideSuffix);
  if (i > 100) {
    aside += fmt::format(".{:08x}{:08x}", random(), random());
  } else if (i > 1) {
    aside += "." + std::to_string(i);
  }
  return aside;
}

// A copy of `text` (the whole of the file `name`, as judged) in `dir_fd` at the first
// free name of the set-aside ones beside it; that name, or nothing.
std::optional<std::string> write_aside_copy(int dir_fd, const std::string& name,
                                            std::string_view text, mode_t mode) {
  std::random_device random;
  for (int i = 1; i <= kAsideTries; ++i) {
    const std::string aside = aside_name(name, i, random);
    if (write_new(dir_fd, aside, text, mode)) return aside;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace git_audit_parts
}  // namespace vesk::sandbox

namespace vesk::sandbox {

// `name` in the directory `dir` (held as `dir_fd`), judged as `id`, renamed aside to a
// free name beside it; the line saying so.
std::string GitAudit::State::set_aside(int dir_fd, const std::string& dir, const std::string& name,
                                     const FileMark& id, std::string_view why) {
  const std::string path = joined_path(dir, name);
  if (scope.seam) scope.seam(path);
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      st.st_dev != id.device || st.st_ino != id.inode) {
    return {};  // replaced meanwhile: judged again at the next check
  }
  const ModeLent lent(dir_fd, S_IWUSR | S_IXUSR);
  std::random_device random;
  std::string error = "no free name beside it";
  for (int i = 1; i <= git_audit_parts::kAsideTries; ++i) {
    const std::string aside = git_audit_parts::aside_name(name, i, random);
    auto moved = base::rename_unless_taken(dir_fd, name.c_str(), dir_fd, aside.c_str());
    if (!moved) {
      error = moved.error().message();
      break;
    }
    if (*moved) {
      set_aside_now.push_back(joined_path(dir, aside));
      return fmt::format(
          "sandbox: {} was written while the run went on: {}; it is set aside as {}. Look at "
          "it, and move it back only if you trust it",
          shown(path), why, shown(joined_path(dir, aside)));
    }
  }
  return fmt::format(
      "sandbox: {} was written while the run went on: {}; it could not be set aside ({}): "
      "look at it before you run git there",
      shown(path), why, error);
}

}  // namespace vesk::sandbox
