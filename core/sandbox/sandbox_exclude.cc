#include "core/sandbox/sandbox_exclude.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/base/fileops.h"
#include "core/tools/git_config.h"
#include "core/tools/git_dir.h"
#include "core/sandbox/sandbox_hold.h"
#include "core/sandbox/sandbox_placeholder.h"

namespace vesk::sandbox {
namespace {

namespace fs = std::filesystem;

// An exclude file longer than this is left as it is.
constexpr size_t kExcludeMax = size_t{1} << 20;

// The git directory that the ".git" at `dot_git` is or names, when it holds a "HEAD"
// that is no directory (an empty ".git", or a placeholder "HEAD", makes none).
std::optional<fs::path> git_dir_at(const fs::path& dot_git) {
  struct stat st {};
  if (::lstat(dot_git.c_str(), &st) != 0) return std::nullopt;
  fs::path dir;
  if (S_ISDIR(st.st_mode)) {
    dir = dot_git;
  } else if (S_ISREG(st.st_mode)) {
    std::optional<fs::path> to = tools::git_pointer_target(dot_git, tools::GitPointer::GitFile);
    if (!to) return std::nullopt;
    dir = std::move(*to);
  } else {
    return std::nullopt;
  }
  struct stat head {};
  if (::lstat((dir / "HEAD").c_str(), &head) != 0 || S_ISDIR(head.st_mode)) return std::nullopt;
  return dir.lexically_normal();
}

// `name` as a pattern matches it and nothing else: a backslash before each character
// that a pattern reads otherwise (a space too, which would end it at the line's end).
std::string escaped(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if (std::string_view("\\*?[]! #").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// A descriptor (not closed at exec: the backend reads it) of a file in memory holding
// `text`, read from its start; an error when it cannot be made.
Result<int> memory_file(const std::string& text) {
  const int fd = ::memfd_create("vesk-git-exclude", 0);
  if (fd < 0) return failf("{}", std::strerror(errno));
  Status written = base::real_file_ops()->write_all(fd, text);
  if (written && ::lseek(fd, 0, SEEK_SET) != 0) written = failf("{}", std::strerror(errno));
  if (!written) {
    ::close(fd);
    return fail(std::move(written.error()));
  }
  return fd;
}

}  // namespace

std::optional<GitExcludeLine> git_exclude_line(const std::string& path, bool directory) {
  const fs::path file = fs::path(path).lexically_normal();
  for (fs::path tree = file.parent_path();; tree = tree.parent_path()) {
    if (const std::optional<fs::path> git_dir = git_dir_at(tree / ".git")) {
      const fs::path rel = file.lexically_relative(tree);
      for (const fs::path& part : rel) {
        if (part == ".git") return std::nullopt;
      }
      if (rel.empty() || path.find_first_of("\n\r") != std::string::npos) return std::nullopt;
      fs::path common = tools::git_pointer_target(*git_dir / "commondir", tools::GitPointer::CommonDir)
                            .value_or(*git_dir);
      // Where it lies: the copy is bound there, and nothing is read through a link.
      std::error_code ec;
      common = fs::canonical(common, ec);
      if (ec) return std::nullopt;
      return GitExcludeLine{(common / "info" / "exclude").string(),
                            "/" + escaped(rel.string()) + (directory ? "/" : "")};
    }
    if (tree == tree.parent_path() || tree.empty()) return std::nullopt;
  }
}

Status hide_placeholders_from_git(const std::vector<SandboxMount>& mounts, SandboxHost& host) {
  std::erase_if(host.git_mounts, [](const SandboxMount& m) {
    if (m.data_fd >= 0) ::close(m.data_fd);
    return m.data_fd >= 0;
  });
  std::map<std::string, std::set<std::string>> lines;  // by exclude file
  for (const Placeholder& p : host.placeholders) {
    const std::optional<GitExcludeLine> found = git_exclude_line(p.path(), false);
    if (!found || !covering_mount(mounts, found->exclude_file)) continue;
    lines[found->exclude_file].insert(found->line);
  }
  for (const auto& [exclude, added] : lines) {
    const fs::path file(exclude);
    // A missing one, one in no real "info" directory, a link, no regular file, or one too long:
    // left as it is (the copy needs a file to cover; nothing is made in a git directory).
    struct stat info {};
    if (::lstat(file.parent_path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    std::optional<std::string> text = tools::read_git_file(file, kExcludeMax);
    if (!text) continue;
    if (!text->empty() && !text->ends_with('\n')) *text += '\n';
    *text += "# Files the sandbox keeps in place for this run\n";
    for (const std::string& line : added) *text += line + "\n";
    auto fd = memory_file(*text);
    if (!fd) return failf("cannot keep {} out of git's sight: {}", exclude, fd.error().message());
    SandboxMount copy{exclude, false};
    copy.data_fd = *fd;
    host.git_mounts.push_back(std::move(copy));
  }
  return {};
}

}  // namespace vesk::sandbox
