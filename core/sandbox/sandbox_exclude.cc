#include "core/sandbox/sandbox_exclude.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/base/fileops.h"
#include "core/tools/git_config.h"
#include "core/tools/git_dir.h"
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
  if (::lstat(dot_git.c_str(), &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
    return std::nullopt;
  }
  const std::optional<fs::path> dir =
      S_ISDIR(st.st_mode) ? dot_git
                          : tools::git_pointer_target(dot_git, tools::GitPointer::GitFile);
  struct stat head {};
  if (!dir || ::lstat((*dir / "HEAD").c_str(), &head) != 0 || S_ISDIR(head.st_mode)) {
    return std::nullopt;
  }
  return dir->lexically_normal();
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
  base::UniqueFd fd(::memfd_create("vesk-git-exclude", 0));
  if (fd.get() < 0) return failf("{}", std::strerror(errno));
  if (Status written = base::real_file_ops()->write_all(fd.get(), text); !written) {
    return fail(std::move(written.error()));
  }
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return failf("{}", std::strerror(errno));
  return fd.release();
}

}  // namespace

std::optional<GitExcludeLine> git_exclude_line(const std::string& path, bool directory) {
  const fs::path file = fs::path(path).lexically_normal();
  for (fs::path tree = file.parent_path();; tree = tree.parent_path()) {
    if (const std::optional<fs::path> git_dir = git_dir_at(tree / ".git")) {
      const fs::path rel = file.lexically_relative(tree);
      if (rel.empty() || std::find(rel.begin(), rel.end(), ".git") != rel.end() ||
          path.find_first_of("\n\r") != std::string::npos) {
        return std::nullopt;
      }
      // Where the common directory lies: the copy is bound there, and nothing is read through a
      // link.
      std::error_code ec;
      const fs::path common = fs::canonical(
          tools::git_pointer_target(*git_dir / "commondir", tools::GitPointer::CommonDir)
              .value_or(*git_dir),
          ec);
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
    host.git_mounts.push_back({.path = exclude, .data_fd = *fd});
  }
  return {};
}

}  // namespace vesk::sandbox
