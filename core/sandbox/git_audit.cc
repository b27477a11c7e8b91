#include "core/sandbox/git_audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/fileops.h"
#include "core/base/tree_file.h"
#include "core/sandbox/git_audit_parts.h"

namespace vesk::sandbox {

namespace fs = std::filesystem;
using namespace git_audit_parts;

GitAudit::GitAudit(std::unique_ptr<State> state) : state_(std::move(state)) {}
GitAudit::GitAudit(GitAudit&&) noexcept = default;
GitAudit& GitAudit::operator=(GitAudit&&) noexcept = default;
GitAudit::~GitAudit() = default;

std::string git_audit_parts::named(const std::vector<std::string>& dirs) {
  std::string out;
  for (size_t i = 0; i < dirs.size() && i < kNamesShown; ++i) {
    out += (i ? ", " : " ") + shown(dirs[i]);
  }
  if (dirs.size() > kNamesShown) out += fmt::format(" and {} more", dirs.size() - kNamesShown);
  return out;
}

GitAuditStats GitAudit::last_stats() const { return state_->last; }
const ExistingGit& GitAudit::existing() const { return state_->existing; }
void GitAudit::list_names_in(std::string dir) { state_->list_in = std::move(dir); }
void GitAudit::set_seam(GitAuditSeam seam) { state_->scope.seam = std::move(seam); }

void GitAudit::pass_over(const std::vector<HeldName>& held) {
  for (const HeldName& name : held) {
    if (name.kind != HoldKind::Still) state_->walled_ids.insert(name.id);
  }
}

GitAudit GitAudit::record(const std::vector<SandboxMount>& mounts,
                          const std::vector<std::string>& store_dirs, const HeldDirs& held,
                          GitAuditLimits limits, const GitUserFiles& user,
                          const std::vector<HeldFile>& files) {
  auto state = std::make_unique<State>();
  Scope& scope = state->scope;
  scope.mounts = mounts;
  scope.store_dirs = store_dirs;
  scope.limits = limits;
  scope.user = user;
  std::set<std::string> walked;
  for (const SandboxMount& m : mounts) {
    if (m.writable && scope.walked(m.path)) walked.insert(normal_text(m.path));
  }
  // A copy of the descriptor the launcher holds: the check keeps its own past the backend's start,
  // when the launcher closes those it bound through.
  const auto hold = [&](const std::string& path, bool walk) {
    const auto it = std::find_if(held.begin(), held.end(), [&](const auto& entry) {
      return !entry.second.empty() && normal_text(entry.first) == path;
    });
    if (it == held.end()) {
      throw std::runtime_error("the writable directory " + shown(path) + " is not held open");
    }
    const int fd = ::fcntl(it->second.front(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      throw std::runtime_error("cannot keep " + shown(path) + " open: " + std::strerror(errno));
    }
    scope.roots.push_back({path, fd, walk});
    struct stat st {};
    if (::fstat(fd, &st) == 0) state->root_ids.insert(id_of(st));
  };
  // Each from its own root, one inside another too (a write directory in the working
  // directory, or in a read directory in it): a walk does not enter another mount.
  for (const std::string& r : walked) hold(r, true);
  for (const std::string& s : store_dirs) {
    if (scope.writable(s)) hold(normal_text(s), false);
  }
  HardLinks links;
  // Wanted before the walk, whose listings then find their other names as they go.
  for (const HeldFile& f : files) links.want(f.path, f.id, f.names);
  WalkResult walk = walk_tree(
      scope, state->cache, limits.directories,
      {.record = true, .links = &links, .recorded_ids = &state->recorded_ids, .walled = nullptr});
  if (!walk.not_walked.empty()) {
    throw std::runtime_error(fmt::format(
        "the writable directories hold more than {} directories, and every git directory among "
        "them must be found to be kept read-only for the run; name fewer or narrower directories "
        "in write_dirs (left:{})",
        limits.directories, named(walk.not_walked)));
  }
  if (!walk.left_git.empty()) {
    throw std::runtime_error(fmt::format(
        "{} git director{} hold more submodules or worktrees, or deeper ones, than the sandbox "
        "looks at ({} entries, {} deep), and each must be kept read-only for the run; name "
        "fewer or narrower directories in write_dirs (left:{})",
        walk.left_git.size(), walk.left_git.size() == 1 ? "y" : "ies", limits.module_entries,
        kModuleDepthMax, named(walk.left_git)));
  }
  state->recorded_dirs = walk.stats.directories_walked;
  state->last = walk.stats;
  ExistingGit& existing = state->existing;
  std::vector<std::string> wide(walked.begin(), walked.end());
  for (const auto* list : {&walk.found, &walk.outside}) {
    for (const FoundGit& g : *list) wide.insert(wide.end(), g.trees.begin(), g.trees.end());
  }
  for (const FoundGit& g : walk.found) {
    if (!scope.writable(g.dir)) continue;
    existing.git_dirs.push_back(g.dir);
    if (!g.worktree) ++existing.repositories;
  }
  gather_reached(scope, existing, links, std::move(wide), walk.found, walk.outside);
  std::vector<std::string>& paths = existing.started_paths;
  find_other_names(scope, links);
  for (const auto& [key, w] : links.wanted) std::ranges::copy(w.names, std::back_inserter(paths));
  paths.insert(paths.end(), walk.spelled.begin(), walk.spelled.end());
  for (const auto& [path, to] : walk.pointers) {
    // Each ".git" file or link that leads git from a working tree to its git directory: a command
    // that repointed one would have the user's git run a git directory of its own.
    if (fs::path(path).filename() == ".git" && scope.writable(path)) paths.push_back(path);
    // The ".git" files and links there now (and links out of the walk) are the user's, known as
    // they are however recent their times (no command ran yet); one a command changes is judged.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      state->judged[path] = FileMark::of(st, std::numeric_limits<int64_t>::max());
      state->pointers_at_record[id_of(st)] = state->judged[path];
    }
  }
  std::sort(existing.git_dirs.begin(), existing.git_dirs.end());
  for (std::vector<std::string>* list : {&paths, &existing.absent_paths}) {
    std::erase_if(*list, [&](const std::string& p) {
      return std::any_of(existing.git_dirs.begin(), existing.git_dirs.end(),
                         [&](const std::string& d) { return is_within(p, d); });
    });
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  for (const auto* list : {&existing.git_dirs, &paths}) {
    for (const std::string& path : *list) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        state->walled_ids.insert(id_of(st));
      }
    }
  }
  return GitAudit(std::move(state));
}

std::optional<std::string> GitAudit::made_repositories_line() const {
  std::vector<std::string> dirs, aside;
  for (const std::string& dir : state_->made) {
    // One a later command removed (the copy a half-done move left, put back) is not named.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) continue;
    // The repository a ".git" directory is is its working tree.
    const fs::path p(dir);
    dirs.push_back(p.filename() == ".git" ? p.parent_path().native() : dir);
    if (const auto it = state_->aside_in.find(dir); it != state_->aside_in.end()) {
      aside.insert(aside.end(), it->second.begin(), it->second.end());
    }
  }
  if (dirs.empty()) return std::nullopt;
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
