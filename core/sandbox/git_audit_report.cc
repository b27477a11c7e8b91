#include "core/sandbox/git_audit_parts.h"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/text.h"

namespace vesk::sandbox {
namespace git_audit_parts {

namespace fs = std::filesystem;

// The first names of `dirs`, and how many more there are.
std::string named(const std::vector<std::string>& dirs) {
  std::string out;
  for (size_t i = 0; i < dirs.size() && i < kNamesShown; ++i) {
    out += (i ? ", " : " ") + shown(dirs[i]);
  }
  if (dirs.size() > kNamesShown) out += fmt::format(" and {} more", dirs.size() - kNamesShown);
  return out;
}

// The repository the git directory `dir` is: its working tree for a ".git" directory.
std::string repository_name(const std::string& dir) {
  const fs::path p(dir);
  return p.filename() == ".git" ? p.parent_path().native() : dir;
}

}  // namespace git_audit_parts
}  // namespace vesk::sandbox

namespace vesk::sandbox {

std::string GitAudit::State::bound_line(std::vector<std::string> left, size_t bound) {
  // Only what commands made is named: a directory that was there before the run is
  // none of the reader's concern.
  std::erase_if(left, [&](const std::string& dir) {
    struct stat st {};
    return ::lstat(dir.c_str(), &st) == 0 && recorded_ids.contains(id_of(st));
  });
  std::string where;
  if (!list_in.empty() && left.size() > kNamesShown) {
    if (const auto file = write_list(list_in, kListFile, left)) {
      where = fmt::format(" (all {} are listed in {})", left.size(), shown(*file));
    }
  }
  return fmt::format(
      "sandbox: the git check looks at {} directories after each call, and commands made "
      "more{}{}; the check at the run's end looks at every one and names each repository made "
      "there. Until then git there may run what a command left in a repository it made: do "
      "not run git there, and remove what the run made that you do not need",
      bound, left.empty() ? "" : ": it did not look in" + named(left), where);
}

std::optional<std::string> GitAudit::made_repositories_line() const {
  if (state_->made.empty()) return std::nullopt;
  std::vector<std::string> dirs;
  std::vector<std::string> aside;
  for (const std::string& dir : state_->made) {
    dirs.push_back(repository_name(dir));
    if (const auto it = state_->aside_in.find(dir); it != state_->aside_in.end()) {
      aside.insert(aside.end(), it->second.begin(), it->second.end());
    }
  }
  const size_t n = dirs.size();
  const char* them = n == 1 ? "it" : "them";
  return fmt::format(
      "sandbox: this run made the git {}{}: git acts on what commands left in {} (their "
      "index, their hooks) when you use {}. {}; remove {} where you do not need {}",
      n == 1 ? "repository" : "repositories", named(dirs), them, them,
      aside.empty() ? "Look at the config and hooks in each .git before you run git there"
                    : "Look at what the check set aside before you trust it:" + named(aside) +
                          " (a config.vesk-set-aside is the configuration as it was; a hook "
                          "set aside is not run)",
      them, them);
}

}  // namespace vesk::sandbox
