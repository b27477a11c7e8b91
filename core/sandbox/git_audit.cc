#include "core/sandbox/git_audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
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

GitAudit::GitAudit(std::unique_ptr<State> state) : state_(std::move(state)) {}
GitAudit::GitAudit(GitAudit&&) noexcept = default;
GitAudit& GitAudit::operator=(GitAudit&&) noexcept = default;
GitAudit::~GitAudit() = default;

GitAuditStats GitAudit::last_stats() const { return state_->last; }
const ExistingGit& GitAudit::existing() const { return state_->existing; }
void GitAudit::list_names_in(std::string dir) { state_->list_in = std::move(dir); }
void GitAudit::set_seam(GitAuditSeam seam) { state_->scope.seam = std::move(seam); }

void GitAudit::pass_over(const HeldSet& held) {
  for (const HeldName& name : held.names()) {
    if (name.kind != HoldKind::Still) state_->walled_ids.insert(name.id);
  }
}

namespace {

// A held file whose names the walked tree does not all hold may have one in a store
// directory (the image cache), which commands can write but the walk leaves out: a write
// through that name would change the held file. Each store directory is searched
// (bounded, through descriptors, following no link); such a name refuses the start.
void refuse_names_in_store(const git_audit_parts::Scope& scope,
                           const git_audit_parts::HardLinks& links) {
  using git_audit_parts::HardLinks;
  if (std::none_of(links.wanted.begin(), links.wanted.end(),
                   [](const auto& entry) { return HardLinks::missing(entry.second); })) {
    return;
  }
  constexpr size_t kEntriesMax = 100000;
  size_t entries = 0;
  for (const std::string& store : scope.store_dirs) {
    auto top = base::open_directory_without_links(store);
    if (!top) continue;
    std::vector<std::pair<std::unique_ptr<base::UniqueFd>, std::string>> todo;
    todo.emplace_back(std::make_unique<base::UniqueFd>(*top), store);
    while (!todo.empty()) {
      const std::unique_ptr<base::UniqueFd> fd = std::move(todo.back().first);
      const std::string dir = std::move(todo.back().second);
      todo.pop_back();
      struct stat dir_st {};
      if (::fstat(fd->get(), &dir_st) != 0) continue;
      const base::UniqueFd listing(git_audit_parts::open_for_listing(fd->get()));
      if (listing.get() < 0) continue;
      git_audit_parts::read_entries(
          listing.get(), [&](std::string_view name, unsigned char type, uint64_t inode) {
            if (++entries > kEntriesMax) {
              throw std::runtime_error(fmt::format(
                  "{} holds more than {} entries to search for the other names of a held file",
                  git_audit_parts::shown(store), kEntriesMax));
            }
            const std::string path = joined_path(dir, name);
            if (type == DT_DIR) {
              const int sub = ::openat(fd->get(), std::string(name).c_str(),
                                       O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
              if (sub >= 0) todo.emplace_back(std::make_unique<base::UniqueFd>(sub), path);
              return;
            }
            if (type != DT_REG) return;
            const auto it = links.wanted.find({dir_st.st_dev, inode});
            if (it == links.wanted.end()) return;
            throw std::runtime_error(fmt::format(
                "{} has another name, {}, where commands can write and the sandbox cannot hold "
                "it: remove that name (it is a hard link), or copy the file in its place",
                git_audit_parts::shown(it->second.hook), git_audit_parts::shown(path)));
          });
    }
  }
}

}  // namespace

GitAudit GitAudit::record(const std::vector<SandboxMount>& mounts,
                          const std::vector<std::string>& store_dirs, const HeldDirs& held,
                          GitAuditLimits limits, const GitUserFiles& user) {
  auto state = std::make_unique<State>();
  Scope& scope = state->scope;
  scope.mounts = mounts;
  scope.store_dirs = store_dirs;
  scope.limits = limits;
  scope.user = user;
  std::vector<std::string> walked;
  for (const SandboxMount& m : mounts) {
    if (m.writable && scope.walked(m.path)) walked.push_back(normal_text(m.path));
  }
  std::sort(walked.begin(), walked.end());
  walked.erase(std::unique(walked.begin(), walked.end()), walked.end());
  // A copy of the descriptor the launcher holds: the check keeps its own past the
  // backend's start, when the launcher closes those it bound through.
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
  };
  for (const std::string& r : walked) {
    const bool nested = std::any_of(walked.begin(), walked.end(), [&](const std::string& o) {
      return o != r && is_within(r, o);
    });
    if (!nested) hold(r, true);
  }
  for (const std::string& s : store_dirs) {
    if (scope.writable(s)) hold(normal_text(s), false);
  }
  HardLinks links;
  WalkResult walk = walk_tree(scope, state->cache, limits.directories,
                              {.record = true, .links = &links,
                               .recorded_ids = &state->recorded_ids, .walled = nullptr});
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
  for (const Root& r : scope.roots) {
    if (r.walked) enclosing_git(r.path, walk.outside);
  }
  std::vector<std::string> wide = walked;
  for (const auto* list : {&walk.found, &walk.outside}) {
    for (const FoundGit& g : *list) wide.insert(wide.end(), g.trees.begin(), g.trees.end());
  }
  for (const FoundGit& g : walk.found) {
    if (!scope.writable(g.dir)) continue;
    existing.git_dirs.push_back(g.dir);
    if (!g.worktree) ++existing.repositories;
  }
  gather_reached(scope, existing, state->watched, links, std::move(wide), walk.found,
                 walk.outside);
  std::vector<std::string>& paths = existing.started_paths;
  // The other names of hooks the walk listed before it knew the hooks: listed again,
  // only while a hook misses some.
  size_t again = 0;
  for (const auto& [key, w] : links.wanted) {
    if (HardLinks::missing(w)) again = std::max(again, w.listed_before);
  }
  for (size_t i = 0; i < again && i < links.listed_count(); ++i) {
    const std::string_view dir = links.listed(i);
    const base::UniqueFd fd(scope.open_dir(dir));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) continue;
    const base::UniqueFd listing(open_for_listing(fd.get()));
    if (listing.get() < 0) continue;
    read_entries(listing.get(), [&](std::string_view name, unsigned char type, uint64_t inode) {
      if (type == DT_REG) links.met(st.st_dev, inode, dir, name, i, true);
    });
  }
  refuse_names_in_store(scope, links);
  for (const auto& [key, w] : links.wanted) paths.insert(paths.end(), w.names.begin(), w.names.end());
  paths.insert(paths.end(), walk.spelled.begin(), walk.spelled.end());
  // Each ".git" file or link that leads git from a working tree to its git directory: a
  // command that repointed one would have the user's git run a git directory of its own.
  for (const auto& [path, to] : walk.pointers) {
    if (fs::path(path).filename() == ".git" && scope.writable(path)) paths.push_back(path);
  }
  std::sort(existing.git_dirs.begin(), existing.git_dirs.end());
  for (std::vector<std::string>* list : {&paths, &existing.absent_paths}) {
    std::erase_if(*list, [&](const std::string& p) {
      return std::any_of(existing.git_dirs.begin(), existing.git_dirs.end(),
                         [&](const std::string& d) { return is_within(p, d); });
    });
  }
  for (std::vector<std::string>* list : {&paths, &existing.absent_paths, &state->watched}) {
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
  // The ".git" files and links there are now (and the links out of the walk) are the
  // user's; one a command changes is judged.
  // (Known as they are, however recent their times: they were there before any command.)
  for (const auto& [path, to] : walk.pointers) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      state->judged[path] = FileMark::of(st, std::numeric_limits<int64_t>::max());
      state->pointers_at_record[id_of(st)] = state->judged[path];
    }
  }
  return GitAudit(std::move(state));
}

std::vector<std::string> GitAudit::set_aside_changes(GitCheckWhen when) {
  State& s = *state_;
  const size_t bound = s.recorded_dirs + s.scope.limits.more_directories;
  WalkResult walk =
      walk_tree(s.scope, s.cache,
                when == GitCheckWhen::AtEnd ? std::numeric_limits<size_t>::max() : bound,
                {.record = false, .links = nullptr, .recorded_ids = nullptr,
                 .walled = &s.walled_ids});
  s.last = walk.stats;
  std::vector<std::string> lines;
  for (const auto& [path, to] : walk.pointers) s.judge_pointer(path, to, lines);
  for (const auto* list : {&s.existing.absent_paths, &s.watched}) {
    for (const std::string& path : *list) s.judge_absent(path, lines);
  }
  for (const FoundGit& g : walk.found) {
    if (s.scope.writable(g.dir)) s.judge_git_dir(g, lines);
  }
  std::vector<std::string> left = std::move(walk.not_walked);
  left.insert(left.end(), walk.left_git.begin(), walk.left_git.end());
  if (!left.empty() && !s.bound_said) {
    // Once a run: the list of one check, in the one file the runs replace.
    s.bound_said = true;
    lines.push_back(s.bound_line(std::move(left), bound));
  }
  // A line that a later check would give again is given once.
  std::erase_if(lines, [&](const std::string& line) { return !s.said.insert(line).second; });
  return lines;
}

}  // namespace vesk::sandbox
