/*
 * Moves a judged file out of git's way by renaming it beside itself, or writes a copy of a text
 * under such a name. Both go through at_free_aside_name, which offers candidate names to a
 * callback until one is taken or an attempt fails. Files are reached by name relative to the
 * caller's directory descriptor; the directory's path serves only the seam, the messages and
 * set_aside_now.
 */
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

namespace vesk::sandbox::git_audit_parts {

// O_EXCL makes a name already there, even a dangling link, fail with EEXIST, which
// write_aside_copy relies on; the umask may narrow `mode`.
bool write_new(int dir_fd, const std::string& name, std::string_view text, mode_t mode) {
  const base::UniqueFd fd(::openat(dir_fd, name.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return false;
  // A write may take only part: of 10 bytes with 4 written, the next pass writes the remaining 6.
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

namespace {

// `put` (which tells whether it took the name, found it taken, or failed) tried at the
// names for `name` set aside in turn: NAME.vesk-set-aside, then with ".2" to ".100",
// then with 20 random ones. The name it took, or nothing.
template <typename Put>
std::optional<std::string> at_free_aside_name(const std::string& name, Put put) {
  std::random_device random;
  for (int i = 1; i <= 120; ++i) {
    std::string aside = name + std::string(kAsideSuffix);
    if (i > 100) {
      aside += fmt::format(".{:08x}{:08x}", random(), random());
    } else if (i > 1) {
      aside += "." + std::to_string(i);
    }
    const std::optional<bool> took = put(aside);
    // Only a taken name moves the search on; any other failure ends it at once.
    if (!took) return std::nullopt;
    if (*took) return aside;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> write_aside_copy(int dir_fd, const std::string& name,
                                            std::string_view text, mode_t mode) {
  return at_free_aside_name(name, [&](const std::string& aside) -> std::optional<bool> {
    if (write_new(dir_fd, aside, text, mode)) return true;
    if (errno == EEXIST) return false;
    return std::nullopt;
  });
}

void State::set_aside(int dir_fd, const std::string& dir, const std::string& name,
                      const FileMark& id, std::string_view why, std::vector<std::string>& lines) {
  const std::string path = joined_path(dir, name);
  if (scope.seam) scope.seam(path);
  struct stat st {};
  // Device and inode are compared without following a link, so a file swapped in under the same
  // name is not renamed on the old one's verdict.
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      st.st_dev != id.device || st.st_ino != id.inode) {
    return;  // replaced meanwhile: judged again at the next check
  }
  // Renaming needs write and search permission on the directory itself, whatever the file's own
  // mode.
  const ModeLent lent(dir_fd, S_IWUSR | S_IXUSR);
  // Stands when all 120 names were taken, since a taken name sets no error.
  std::string error = "no free name beside it";
  const auto aside = at_free_aside_name(name, [&](const std::string& to) -> std::optional<bool> {
    auto moved = base::rename_unless_taken(dir_fd, name.c_str(), dir_fd, to.c_str());
    if (!moved) error = moved.error().message();
    return moved ? std::optional<bool>(*moved) : std::nullopt;
  });
  if (aside) {
    set_aside_now.push_back(joined_path(dir, *aside));
    lines.push_back(fmt::format(
        "sandbox: {} was written while the run went on: {}; it is set aside as {}. Look at "
        "it, and move it back only if you trust it",
        shown(path), why, shown(joined_path(dir, *aside))));
    return;
  }
  lines.push_back(fmt::format(
      "sandbox: {} was written while the run went on: {}; it could not be set aside ({}): "
      "look at it before you run git there",
      shown(path), why, error));
}

}  // namespace vesk::sandbox::git_audit_parts
