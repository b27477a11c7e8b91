#include "core/sandbox/git_audit_parts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/fileops.h"
#include "core/base/rename.h"
#include "core/tools/git_config.h"
#include "core/tools/git_dir.h"

namespace vesk::sandbox {
namespace git_audit_parts {

namespace fs = std::filesystem;

namespace {

// Makes the new file `name` in `dir_fd` holding `text`; false, leaving nothing, when it cannot.
bool write_new(int dir_fd, const std::string& name, std::string_view text, mode_t mode) {
  const base::UniqueFd fd(::openat(dir_fd, name.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() >= 0 && base::real_file_ops()->write_all(fd.get(), text)) return true;
  if (fd.get() >= 0) ::unlinkat(dir_fd, name.c_str(), 0);
  return false;
}

// Whether `name` in `dir_fd` is still the file `id` took.
bool still(int dir_fd, const std::string& name, const FileMark& id) {
  struct stat st {};
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         st.st_dev == id.device && st.st_ino == id.inode;
}

// `put` (telling whether it took the name, found it taken, or failed) tried at `name`'s aside names
// in turn: NAME.vesk-set-aside, with ".2" to ".100", then 20 random ones. The name taken, or none.
template <typename Put>
std::optional<std::string> at_free_aside_name(const std::string& name, Put put) {
  std::random_device random;
  for (int i = 1; i <= 120; ++i) {
    const std::string aside = name + std::string(kAsideSuffix) +
                              (i > 100 ? fmt::format(".{:08x}{:08x}", random(), random())
                               : i > 1 ? "." + std::to_string(i)
                                       : "");
    const std::optional<bool> took = put(aside);
    if (!took) return std::nullopt;
    if (*took) return aside;
  }
  return std::nullopt;
}

// `name` in the directory `dir` (held as `dir_fd`), judged as `id`, renamed aside to a free name
// beside it; the line saying so added to `lines`.
void set_aside(State& s, int dir_fd, const std::string& dir, const std::string& name,
               const FileMark& id, std::string_view why, std::vector<std::string>& lines) {
  const std::string path = joined_path(dir, name);
  if (s.scope.seam) s.scope.seam(path);
  if (!still(dir_fd, name, id)) return;  // replaced meanwhile: judged again at the next check
  const ModeLent lent(dir_fd, S_IWUSR | S_IXUSR);
  std::string error = "no free name beside it";
  const auto aside = at_free_aside_name(name, [&](const std::string& to) -> std::optional<bool> {
    auto moved = base::rename_unless_taken(dir_fd, name.c_str(), dir_fd, to.c_str());
    if (!moved) error = moved.error().message();
    return moved ? std::optional<bool>(*moved) : std::nullopt;
  });
  if (aside && s.aside_to) s.aside_to->push_back(joined_path(dir, *aside));
  lines.push_back(fmt::format(
      "sandbox: {} was written while the run went on: {}; {}", shown(path), why,
      aside
          ? fmt::format("it is set aside as {}. Look at it, and move it back only if you trust it",
                        shown(joined_path(dir, *aside)))
          : fmt::format("it could not be set aside ({}): look at it before you run git there",
                        error)));
}

// The file the directories a check's walk left are listed in, in the data home.
constexpr std::string_view kListFile = "git-check-not-walked.txt";

std::string bound_line(const State& s, std::vector<std::string> left, size_t bound) {
  // Only what commands made is named: what was there before the run is not the reader's concern.
  std::erase_if(left, [&](const std::string& dir) {
    struct stat st {};
    return ::lstat(dir.c_str(), &st) == 0 && s.recorded_ids.contains(id_of(st));
  });
  std::string where;
  const base::UniqueFd at(s.list_in.empty() || left.size() <= kNamesShown
                              ? -1
                              : ::open(s.list_in.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (at.get() >= 0) {
    // All of them, one a line, in place of the list an earlier run left.
    std::string text;
    for (const std::string& d : left) text += shown(d) + "\n";
    const std::string temp = fmt::format("{}.{}.tmp", kListFile, ::getpid());
    ::unlinkat(at.get(), temp.c_str(), 0);
    if (write_new(at.get(), temp, text, 0600) &&
        ::renameat(at.get(), temp.c_str(), at.get(), std::string(kListFile).c_str()) == 0) {
      where = fmt::format(" (all {} are listed in {})", left.size(),
                          shown(joined_path(s.list_in, kListFile)));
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

// Keys of a section, with a subsection (any) or none.
struct SectionKeys {
  std::string_view section;
  bool subsection;
  std::string_view keys[5];  // the rest left empty
};

// The keys a configuration a run made may hold: none names a program, file, directory or repository
// (core.worktree names where git checks out; a remote's URL: url_names_nothing).
constexpr SectionKeys kInertKeys[] = {
    {"core", false, {"repositoryformatversion", "filemode", "bare", "logallrefupdates"}},
    {"core", false, {"ignorecase", "precomposeunicode", "symlinks", "autocrlf", "eol"}},
    {"core", false, {"safecrlf", "sparsecheckout", "sparsecheckoutcone"}},
    {"extensions", false, {"objectformat", "worktreeconfig", "refstorage"}},
    {"remote", true, {"fetch"}},
    {"branch", true, {"merge", "rebase"}},
    {"submodule", true, {"active", "branch"}},
    {"user", false, {"name", "email"}},
    {"init", false, {"defaultbranch"}},
    {"lfs", false, {"repositoryformatversion"}},
};

// Whether the remote URL `url` names nothing on this machine: a network scheme git speaks itself or
// an scp-like "[user@]host:path". A local path, "file://", "<helper>::..." and any other
// "<scheme>://" (git runs "git-remote-<scheme>") name a repository or a program here; so does a
// host or path starting with "-".
bool url_names_nothing(std::string_view url) {
  const auto scheme_char = [](char c, bool first) {
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return alpha || (!first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
  };
  size_t n = 0;
  while (n < url.size() && scheme_char(url[n], n == 0)) ++n;
  if (url.substr(n).starts_with("::")) return false;
  std::string_view host, path;
  if (url.substr(n).starts_with("://")) {
    constexpr std::string_view kNetwork[] = {"https", "http", "ssh", "git", "git+ssh", "ssh+git"};
    if (std::ranges::find(kNetwork, url.substr(0, n)) == std::end(kNetwork)) return false;
    const std::string_view rest = url.substr(n + 3);
    host = rest.substr(0, rest.find('/'));
    path = rest.substr(host.size());
    while (path.starts_with('/')) path.remove_prefix(1);
  } else {
    const size_t colon = url.find(':');
    if (colon == std::string_view::npos || url.substr(0, colon).contains('/')) return false;
    host = url.substr(0, colon);
    path = url.substr(colon + 1);
  }
  if (const size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  return !host.empty() && !host.starts_with('-') && !path.starts_with('-');
}

bool has_control(std::string_view text) {
  return std::ranges::any_of(
      text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Whether `e` names a repository only on another machine: a remote's or submodule's URL with a
// network address, a branch's remote naming "." or such a remote.
bool names_a_remote_repository(const tools::GitConfigEntry& e,
                               const std::vector<tools::GitConfigEntry>& all) {
  if (e.subsection.empty() || !e.value || has_control(*e.value)) return false;
  if ((e.section == "remote" && (e.key == "url" || e.key == "pushurl")) ||
      (e.section == "submodule" && e.key == "url")) {
    return url_names_nothing(*e.value);
  }
  if (e.section != "branch" || e.key != "remote") return false;
  if (*e.value == "." || url_names_nothing(*e.value)) return true;
  return std::ranges::any_of(all, [&](const tools::GitConfigEntry& r) {
    return r.section == "remote" && r.subsection == *e.value && r.key == "url" && r.value &&
           url_names_nothing(*r.value);
  });
}

// Whether the directory held as `fd` is, or lies in, one the record walled (by identity, wherever
// it lies now), its parents taken through the descriptor up to the writable directory it lies in:
// no command wrote there (a worktree the user added meanwhile from their own terminal is theirs).
// A walled directory above a writable one (a read directory holding a write directory) walls
// nothing in it. No name is looked up again, so no link a command puts on the way makes its own
// directory pass for a walled one.
bool walled(const State& s, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  std::optional<base::UniqueFd> parent;
  for (size_t depth = 0; depth < 4096; ++depth) {
    if (s.walled_ids.contains(id_of(st))) return true;
    if (s.root_ids.contains(id_of(st))) return false;
    parent.emplace(::openat(parent ? parent->get() : fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat above {};
    if (parent->get() < 0 || ::fstat(parent->get(), &above) != 0) return false;
    if (above.st_dev == st.st_dev && above.st_ino == st.st_ino) return false;  // the root
    st = above;
  }
  return false;
}

// The file `name` in `dir_fd` (at `path`) where it changed since it was judged; nothing where it
// did not, nothing stands there, or the record walled it (the launcher's, or the user's).
std::optional<FileMark> changed(const State& s, int dir_fd, const std::string& name,
                                const std::string& path) {
  const int64_t at = now_ns();
  struct stat st {};
  const bool there = ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                     !s.walled_ids.contains(id_of(st));
  const FileMark id = FileMark::of(st, at);
  const auto it = s.judged.find(path);
  const bool same = it != s.judged.end() && it->second.same(id, s.scope.limits.recent_ns);
  return there && !same ? std::optional(id) : std::nullopt;
}

// The configuration `name` in `dir` (at `dir_fd`): the keys git would run or act on taken out.
void judge_config(State& s, int dir_fd, const std::string& dir, const std::string& name,
                  std::vector<std::string>& lines) {
  const std::string path = joined_path(dir, name);
  const auto id = changed(s, dir_fd, name, path);
  if (!id || S_ISDIR(id->mode)) return;
  bool replaced = false;
  const auto text =
      S_ISREG(id->mode) ? read_at(dir_fd, name, tools::kGitConfigMax, id, &replaced) : std::nullopt;
  if (replaced) return;  // judged again at the next check
  std::vector<tools::GitConfigSpan> spans;
  const auto entries = text ? tools::parse_git_config(*text, &spans) : std::nullopt;
  if (!entries) {
    return set_aside(s, dir_fd, dir, name, *id,
                     "git would read it as its configuration, and the check cannot (no "
                     "regular file, too large, or no git configuration)",
                     lines);
  }
  std::string kept;
  std::vector<std::string> keys;
  size_t from = 0;
  for (size_t i = 0; i < entries->size(); ++i) {
    const tools::GitConfigEntry& e = (*entries)[i];
    const tools::GitConfigSpan& span = spans[i];
    const bool nul = text->find('\0', span.begin) < span.end;
    if (!nul && (is_inert_git_key(e) || names_a_remote_repository(e, *entries))) continue;
    kept.append(*text, from, span.begin - from);
    from = span.end;
    // The key as written (the section and key are read without case).
    std::string key = e.subsection.empty() ? e.section : e.section + "." + e.subsection;
    key += "." + text->substr(span.begin, e.key.size());
    if (std::ranges::find(keys, key) == keys.end()) keys.push_back(std::move(key));
  }
  if (keys.empty()) {
    s.judged[path] = *id;
    return;
  }
  kept.append(*text, from);
  if (s.scope.seam) s.scope.seam(path);
  const std::string named_keys = shown(fmt::format("{}", fmt::join(keys, ", ")));
  // The whole of it as it was judged is kept beside it first; the rest is written beside it, then
  // renamed over it while it is still the file read.
  const std::string temp = name + std::string(kAsideSuffix) + ".new";
  std::optional<std::string> copy;
  {
    const ModeLent lent(dir_fd, S_IWUSR | S_IXUSR);
    copy = at_free_aside_name(name, [&](const std::string& aside) -> std::optional<bool> {
      if (write_new(dir_fd, aside, *text, id->mode & 0666)) return true;
      return errno == EEXIST ? std::optional<bool>(false) : std::nullopt;
    });
    const bool written = copy && write_new(dir_fd, temp, kept, id->mode & 0666);
    const bool same = still(dir_fd, name, *id);
    if (!written || !same || ::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) {
      ::unlinkat(dir_fd, temp.c_str(), 0);
      if (copy) ::unlinkat(dir_fd, copy->c_str(), 0);
      if (!same) return;  // replaced meanwhile: judged again at the next check
      // Nothing could go in its place (a command took the name, or no copy was kept): all aside.
      return set_aside(s, dir_fd, dir, name, *id,
                       fmt::format("git would run or act on what {} names", named_keys), lines);
    }
  }
  struct stat now {};
  if (::fstatat(dir_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0) {
    s.judged[path] = FileMark::of(now, now_ns());
  }
  if (s.aside_to) s.aside_to->push_back(joined_path(dir, *copy));
  lines.push_back(fmt::format(
      "sandbox: {} was written while the run went on; git would run or act on what {} "
      "named, so {} taken out of it (the rest is left; the whole file as it was is kept as "
      "{})",
      shown(path), named_keys, keys.size() == 1 ? "it is" : "they are",
      shown(joined_path(dir, *copy))));
}

// The entries of `sub` in the git directory `dir` (held as `dir_fd`) that git runs (hooks other
// than samples) or pushes to (remotes of old), set aside.
void judge_entries(State& s, int dir_fd, const std::string& dir, const char* sub,
                   std::string_view why, std::vector<std::string>& lines) {
  // One that is a link, or no directory, leads git elsewhere: set aside whole.
  struct stat entry {};
  if (::fstatat(dir_fd, sub, &entry, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(entry.st_mode)) {
    const auto id = changed(s, dir_fd, sub, joined_path(dir, sub));
    if (!id) return;
    return set_aside(s, dir_fd, dir, sub, *id,
                     fmt::format("it is {} where git looks for a directory: {}",
                                 S_ISLNK(id->mode) ? "a link" : "no directory", why),
                     lines);
  }
  const base::UniqueFd fd(open_subdir(dir_fd, sub));
  const auto entries = fd.get() < 0 ? std::nullopt : list_dir(fd.get());
  if (!entries) return;
  const std::string at = joined_path(dir, sub);
  for (const Entry& e : *entries) {
    const bool run =
        e.type != DT_DIR && !e.name.ends_with(kSampleSuffix) && !is_set_aside_name(e.name);
    const auto id = run ? changed(s, fd.get(), e.name, joined_path(at, e.name)) : std::nullopt;
    if (id && !S_ISDIR(id->mode)) set_aside(s, fd.get(), at, e.name, *id, why, lines);
  }
}

// A pointer (a ".git" file or link, a "commondir", a directory link) at `path` leading to `to`. A
// ".git" file or link a command wrote or changed is set aside wherever it leads, an existing git
// directory included (git's status at the top enters it), unless it is one from the record moved
// with its working tree; the others when they lead outside the walked directories.
void judge_pointer(State& s, const std::string& path, const std::string& to,
                   std::vector<std::string>& lines) {
  const fs::path p(path);
  const bool dot_git = p.filename() == ".git";
  // Whether `to`, reached with no link on the way, is or lies in an existing git directory.
  const base::UniqueFd to_fd(dot_git ? -1 : s.scope.open_dir(to));
  const bool existing_git = to_fd.get() >= 0 && walled(s, to_fd.get());
  if (!dot_git && s.scope.walked(to) && !existing_git) return;
  const base::UniqueFd dir(s.scope.open_dir(p.parent_path().native()));
  if (dir.get() < 0) return;
  if (s.scope.seam) s.scope.seam(path);
  const auto id = changed(s, dir.get(), p.filename().native(), path);
  if (!id || S_ISDIR(id->mode)) return;
  std::string leads = to;  // as the walk read it, or as the file judged holds it
  // The user's: moved with its working tree, or (below) a worktree they added.
  const auto at_record = s.pointers_at_record.find({id->device, id->inode});
  bool users = dot_git && at_record != s.pointers_at_record.end() && at_record->second.shows(*id);
  if (dot_git && !users && S_ISREG(id->mode)) {
    // Where the file judged leads, read from it (the walk's look by name may have met another one):
    // a worktree the user added meanwhile is theirs (git writes a file, never a link, for one).
    bool replaced = false;
    const auto text =
        read_at(dir.get(), p.filename().native(), tools::kGitPointerMax, id, &replaced);
    if (replaced) return;  // judged again at the next check
    const auto named = text ? tools::git_pointer_text(*text) : std::nullopt;
    if (named && named->starts_with("gitdir: ") && named->size() > 8) {
      leads = resolved((p.parent_path() / named->substr(8)).lexically_normal());
      // A worktree's git directory in a walled one whose "gitdir" names this ".git" back: a
      // worktree the user added (no command can write there), or its own ".git" written again.
      // It is reached with no link on the way, read through the descriptor judged.
      const base::UniqueFd wt(s.scope.open_dir(leads));
      const auto back = wt.get() < 0 || !walled(s, wt.get())
                            ? std::nullopt
                            : read_at(wt.get(), "gitdir", tools::kGitPointerMax);
      const auto back_text = back ? tools::git_pointer_text(*back) : std::nullopt;
      users = back_text && !back_text->empty() &&
              resolved((fs::path(leads) / *back_text).lexically_normal()) == path;
    }
  }
  if (users) {
    s.judged[path] = *id;
    return;
  }
  set_aside(s, dir.get(), p.parent_path().native(), p.filename().native(), *id,
            dot_git
                ? fmt::format("it is a .git {} a command made or changed, and it leads git to {}",
                              S_ISLNK(id->mode) ? "link" : "file", shown(leads))
                : fmt::format("it leads git to {}, {}", shown(leads),
                              existing_git ? "a git directory that was there before the run "
                                             "(git would act on it from the made repository)"
                                           : "outside the directories the check walks"),
            lines);
}

// A git directory the run made in a writable directory: named once git would take it; what git
// runs or acts on set aside.
void judge_git_dir(State& s, const FoundGit& g, std::vector<std::string>& lines) {
  if (!s.scope.writable(g.dir)) return;
  const base::UniqueFd fd(s.scope.open_dir(g.dir));
  if (fd.get() < 0) return;
  if (s.scope.seam) s.scope.seam(g.dir);
  if (walled(s, fd.get())) return;
  // A ".git" with no "HEAD" is no repository yet: what it holds is judged all the same.
  struct stat head {};
  if (::fstatat(fd.get(), "HEAD", &head, AT_SYMLINK_NOFOLLOW) == 0) s.made.insert(g.dir);
  s.aside_to = &s.aside_in[g.dir];
  for (const char* name : {"config", "config.worktree"}) {
    judge_config(s, fd.get(), g.dir, name, lines);
  }
  judge_entries(s, fd.get(), g.dir, "hooks", "git would run it as a hook", lines);
  for (const char* sub : {"remotes", "branches"}) {
    judge_entries(s, fd.get(), g.dir, sub, "git would push to and fetch from what it names", lines);
  }
  if (const auto to = tools::git_pointer_target(joined_path(g.dir, "commondir"),
                                                tools::GitPointer::CommonDir)) {
    judge_pointer(s, joined_path(g.dir, "commondir"), resolved(*to), lines);
  }
  s.aside_to = nullptr;
}

}  // namespace
}  // namespace git_audit_parts

bool is_inert_git_key(const tools::GitConfigEntry& entry) {
  using namespace git_audit_parts;
  return (!entry.value || !has_control(*entry.value)) &&
         std::ranges::any_of(kInertKeys, [&](const SectionKeys& k) {
           return k.section == entry.section && k.subsection == !entry.subsection.empty() &&
                  !entry.key.empty() && std::ranges::find(k.keys, entry.key) != std::end(k.keys);
         });
}

std::vector<std::string> GitAudit::set_aside_changes(GitCheckWhen when) {
  using namespace git_audit_parts;
  State& s = *state_;
  const size_t bound = s.recorded_dirs + s.scope.limits.more_directories;
  WalkResult walk = walk_tree(
      s.scope, s.cache, when == GitCheckWhen::AtEnd ? std::numeric_limits<size_t>::max() : bound,
      {.record = false, .walled = &s.walled_ids});
  s.last = walk.stats;
  std::vector<std::string> lines;
  for (const auto& [path, to] : walk.pointers) judge_pointer(s, path, to, lines);
  // Where an existing repository leads git (an included configuration, a hooks directory, a hook
  // link's target, a program or a file a configured command reads), absent at the record: held
  // absent by the launcher's placeholder, which the check passes over. A placeholder removed on the
  // host meanwhile (the user's `git clean -x`, another run's end) takes its bind with it; what a
  // command then makes there is set aside.
  for (const std::string& path : s.existing.absent_paths) {
    const fs::path p(path);
    const base::UniqueFd dir(s.scope.open_dir(p.parent_path().native()));
    const auto id =
        dir.get() < 0 ? std::nullopt : changed(s, dir.get(), p.filename().native(), path);
    if (!id) continue;
    set_aside(s, dir.get(), p.parent_path().native(), p.filename().native(), *id,
              "an existing repository has git read or run it, and it was not there when the "
              "run started",
              lines);
  }
  for (const FoundGit& g : walk.found) judge_git_dir(s, g, lines);
  std::vector<std::string> left = std::move(walk.not_walked);
  left.insert(left.end(), walk.left_git.begin(), walk.left_git.end());
  if (!left.empty() && !s.bound_said) {
    // Once a run: the list of one check, in the one file the runs replace.
    s.bound_said = true;
    lines.push_back(bound_line(s, std::move(left), bound));
  }
  // A line that a later check would give again is given once.
  std::erase_if(lines, [&](const std::string& line) { return !s.said.insert(line).second; });
  return lines;
}

}  // namespace vesk::sandbox
