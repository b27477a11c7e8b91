#include "core/sandbox/git_audit_parts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/base/fileops.h"
#include "core/base/tree_file.h"

namespace vesk::sandbox {
namespace git_audit_parts {

namespace {

// At most this many of the directories not looked at are named in a line.
constexpr size_t kNamesShown = 8;
// The file the directories a check's walk left are listed in, in the data home.
constexpr std::string_view kListFile = "git-check-not-walked.txt";

}  // namespace

std::string named(const std::vector<std::string>& dirs) {
  std::string out;
  for (size_t i = 0; i < dirs.size() && i < kNamesShown; ++i) {
    out += (i ? ", " : " ") + shown(dirs[i]);
  }
  if (dirs.size() > kNamesShown) out += fmt::format(" and {} more", dirs.size() - kNamesShown);
  return out;
}

std::string State::bound_line(std::vector<std::string> left, size_t bound) {
  // Only what commands made is named: a directory that was there before the run is
  // none of the reader's concern.
  std::erase_if(left, [&](const std::string& dir) {
    struct stat st {};
    return ::lstat(dir.c_str(), &st) == 0 && recorded_ids.contains(id_of(st));
  });
  std::string where;
  const base::UniqueFd at(list_in.empty() || left.size() <= kNamesShown
                              ? -1
                              : ::open(list_in.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (at.get() >= 0) {
    // All of them, one a line, in place of the list an earlier run left.
    std::string text;
    for (const std::string& d : left) text += shown(d) + "\n";
    const std::string temp = fmt::format("{}.{}.tmp", kListFile, ::getpid());
    ::unlinkat(at.get(), temp.c_str(), 0);
    if (write_new(at.get(), temp, text, 0600) &&
        ::renameat(at.get(), temp.c_str(), at.get(), std::string(kListFile).c_str()) == 0) {
      where = fmt::format(" (all {} are listed in {})", left.size(),
                          shown(joined_path(list_in, kListFile)));
    }
    ::unlinkat(at.get(), temp.c_str(), 0);
  }
  return fmt::format(
      "sandbox: the git check looks at {} directories after each call, and commands made "
      "more{}{}; the check at the run's end looks at every one and names each repository made "
      "there. Until then git there may run what a command left in a repository it made: do "
      "not run git there, and remove what the run made that you do not need",
      bound, left.empty() ? "" : ": it did not look in" + named(left), where);
}

}  // namespace git_audit_parts

std::optional<std::string> GitAudit::made_repositories_line() const {
  using namespace git_audit_parts;
  if (state_->made.empty()) return std::nullopt;
  std::vector<std::string> dirs;
  std::vector<std::string> aside;
  for (const std::string& dir : state_->made) {
    // The repository a ".git" directory is is its working tree.
    const std::filesystem::path p(dir);
    dirs.push_back(p.filename() == ".git" ? p.parent_path().native() : dir);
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
