#include "core/tools/git_dir.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <system_error>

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

}  // namespace vesk::tools
