#include "core/sandbox/git_audit_parts.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/fileops.h"
#include "core/base/tree_file.h"
#include "core/tools/git_config.h"
#include "core/tools/git_dir.h"

namespace vesk::sandbox {
namespace git_audit_parts {

namespace fs = std::filesystem;

// Includes are followed as deep as git follows them.
constexpr size_t kIncludeDepthMax = 10;
// Words holding a command (as "sh -c" takes one) are split again at most this deep.
constexpr size_t kCommandDepthMax = 4;
// At most this many names values give that do not exist yet, nor are held absent, are watched.
constexpr size_t kWatchedMax = 4096;

namespace {

// Whether `word` may name a path: it holds "/" or starts with "." or "~", no option, "." or "..".
bool may_be_path(std::string_view word) {
  return !word.starts_with('-') && word != "." && word != ".." &&
         (word.find('/') != std::string_view::npos || word.starts_with('.') ||
          word.starts_with('~'));
}

// Whether `word`, not looking like a path, may still name a working-tree file a program reads or
// runs ("sh fsmon.sh"): a plain name, no option, variable or pattern.
bool may_be_plain_name(std::string_view word) {
  return !word.empty() && !word.starts_with('-') &&
         word.find_first_of("$*?[:=") == std::string_view::npos;
}

// The words of a value that may name files.
struct ValueWords {
  std::vector<std::string> paths;    // look like paths (may_be_path)
  std::vector<std::string> plain;    // plain names (may_be_plain_name)
  std::vector<std::string> scripts;  // plain names an interpreter is given as its script
  std::vector<std::string> programs; // paths a command starts with
};

// Whether the program `word` reads its first plain argument as a script from a file.
bool is_interpreter(std::string_view word) {
  word = word.substr(word.rfind('/') + 1);
  constexpr std::string_view kNames[] = {"sh", "bash", "dash", "zsh", "ksh", "fish", "python",
                                         "python2", "python3", "perl", "ruby", "node", "php",
                                         "lua", "tclsh", "Rscript", "source", "."};
  return std::find(std::begin(kNames), std::end(kNames), word) != std::end(kNames) ||
         (word.starts_with("python3.") && word.size() > 8);
}

// The words of `value` that may be paths, split as the shell splits a command (git runs most
// program keys' values so; a fair split of any other): of "NAME=value" or "--option=value" what
// follows the "=" too, of a short option glued to its value ("-F./ssh_config") what follows the
// letter. A word holding a space is split again as a command (as "sh -c" or "env" runs it). An
// interpreter's first plain argument ("sh fsmon.sh") is a script.
void command_paths(std::string_view value, size_t depth, ValueWords& out) {
  std::string word;
  bool quoted_space = false;
  size_t position = 0;       // of the word in its command
  bool interpreter = false;  // the command's program reads a script
  const auto sort_word = [&](std::string_view part) {
    if (may_be_path(part)) {
      out.paths.emplace_back(part);
    } else if (may_be_plain_name(part)) {
      out.plain.emplace_back(part);
    }
  };
  const auto end_word = [&] {
    if (word.empty() && !quoted_space) return;
    if (const size_t eq = word.find('='); eq != std::string::npos) {
      sort_word(std::string_view(word).substr(eq + 1));
    }
    if (word.size() > 2 && word[0] == '-' && word[1] != '-') {
      sort_word(std::string_view(word).substr(2));
    }
    const bool path = may_be_path(word);
    if (position++ == 0) {
      interpreter = is_interpreter(word);
      if (path) out.programs.push_back(word);
    } else if (interpreter && !word.starts_with('-')) {
      // The script, run as a program is ("sh tools/mon.sh" as "./tools/mon.sh").
      interpreter = false;
      if (path || may_be_plain_name(word)) (path ? out.programs : out.scripts).push_back(word);
    }
    const bool command = quoted_space && depth < kCommandDepthMax;
    if (command) command_paths(word, depth + 1, out);
    if (path || !command) sort_word(word);
    word.clear();
    quoted_space = false;
  };
  char quote = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quote && c == quote) {
      quote = 0;
      continue;
    }
    if (!quote && (c == '\'' || c == '"')) {
      quote = c;
      continue;
    }
    // A backslash keeps the next character (not in single quotes; in double quotes only the
    // characters it escapes there).
    const bool escaped = c == '\\' && quote != '\'' && i + 1 < value.size() &&
                         (!quote || std::string_view("\\\"$`\n").find(value[i + 1]) !=
                                        std::string_view::npos);
    if (escaped && value[++i] == '\n') continue;  // a line continued
    if (quote || escaped) {
      quoted_space |= value[i] == ' ' || value[i] == '\t' || value[i] == '\n';
      word.push_back(value[i]);
    } else if (c == ' ' || c == '\t' || c == '<' || c == '>') {
      end_word();
    } else if (std::string_view("\n;&|()`").find(c) != std::string_view::npos) {
      // A separator between commands: the next word is a program.
      end_word();
      position = 0;
      interpreter = false;
    } else if (!(c == '!' && word.empty())) {
      word.push_back(c);
    }
  }
  end_word();
}

// The home directory git takes for "~name/": the password database's; nothing for no such user.
std::optional<std::string> user_home(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const std::string user(name);
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir || !*found->pw_dir) {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

// What git reaches by name from the existing repositories and the user's global configuration.
class Started {
 public:
  // `wide`: writable directories and working trees; naming one or what holds one walls nothing.
  Started(const Scope& scope, ExistingGit& existing, std::vector<std::string>& watched,
          HardLinks& links, std::vector<std::string> wide)
      : scope_(scope), existing_(existing), watched_(watched), links_(links),
        wide_(std::move(wide)) {}

  void git_dir(const FoundGit& g) {
    const std::string config_path = joined_path(g.dir, "config");
    std::vector<std::string> trees = g.trees;
    // git takes the working tree core.worktree names for relative paths too (a submodule's git
    // directory in "modules" names its working tree so).
    for (const tools::GitConfigEntry& e : read_config(config_path)) {
      if (e.section != "core" || !e.subsection.empty() || e.key != "worktree" || !e.value ||
          e.value->empty()) {
        continue;
      }
      std::string tree = resolved(fs::path(g.dir) / *e.value);
      if (std::find(trees.begin(), trees.end(), tree) == trees.end()) {
        trees.push_back(std::move(tree));
      }
    }
    trees_.insert(trees_.end(), trees.begin(), trees.end());
    // A bare repository takes relative paths from its git directory.
    const std::vector<std::string> bases = trees.empty() ? std::vector{g.dir} : trees;
    links_in(g.dir);
    hooks(joined_path(g.dir, "hooks"));
    config(config_path, bases, 0);
    // (A linked worktree reads its common directory's configuration too: the walk gave that
    // directory the worktree's working tree as one of its own.)
    config(joined_path(g.dir, "config.worktree"), bases, 0);
    gitlinks(g.dir, trees);
  }

  // The user's global configuration, read in every repository: paths relative to each working tree.
  void global() {
    std::sort(trees_.begin(), trees_.end());
    trees_.erase(std::unique(trees_.begin(), trees_.end()), trees_.end());
    for (const std::string& file : scope_.user.global_configs) {
      add_name(fs::path(file), true);
      config(file, trees_, 0);
    }
  }

 private:
  // The directory `dir`: below a writable directory reached from its root with no link on the way;
  // outside them (where no command writes) by its path.
  int open_dir(const std::string& dir) const {
    if (scope_.writable(dir)) return scope_.open_dir(dir);
    return ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }

  // The entries of the configuration file `path` (read as git reads it, through links); none where
  // there is no file. One that cannot be read whole or parsed refuses the start: what it names
  // would not be held.
  std::vector<tools::GitConfigEntry> read_config(const std::string& path) const {
    const std::string real = resolved(path);
    auto entries = tools::read_git_config(real);
    if (entries) return std::move(*entries);
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return {};
    throw std::runtime_error(fmt::format(
        "the git configuration {} cannot be read whole (no regular file, larger than the "
        "sandbox reads, unreadable, or not parsed), so what git takes from it cannot be held "
        "for the run; fix or remove it, or name fewer directories in write_dirs",
        shown(path)));
  }

  // The name `path` (as spelled) in a writable directory: bound where it exists, else held absent
  // where `hold` (a command could make it). A file's other names in the tree (hard links) too.
  void add_one(const std::string& path, bool hold) {
    struct stat st {};
    const bool exists = ::lstat(path.c_str(), &st) == 0;
    if (exists) links_.want(path, st);
    if (!scope_.writable(path)) return;
    if (exists) {
      existing_.started_paths.push_back(path);
    } else if (hold) {
      existing_.absent_paths.push_back(path);
    }
  }

  // `path` as a configuration or the user's files name it: as spelled (a link on the way kept),
  // each link at its end and what it leads to, and the whole of it resolved.
  void add_name(const fs::path& path, bool hold) {
    refuse_a_way_back(path);
    fs::path at = scope_.spelled(path);
    for (int i = 0; i < 40; ++i) {
      add_one(at.native(), hold);
      struct stat st {};
      if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
      std::error_code ec;
      const fs::path to = fs::read_symlink(at, ec);
      if (ec) break;
      at = scope_.spelled(to.is_absolute() ? to : at.parent_path() / to);
    }
    const std::string real = resolved(at);
    if (real != at.native()) add_one(real, hold);
  }

  // The kernel takes "x/.." from wherever "x" leads: a name passing through and back out of a
  // directory a command can make a link (one in a writable directory that is no mount point, not in
  // a git directory or another name held whole, such as a hooks directory, nor on the way to one,
  // which is held still) would lead git elsewhere while the name held stays as it was. Such a name
  // refuses the start.
  void refuse_a_way_back(const fs::path& path) const {
    fs::path at;
    for (const fs::path& part : path) {
      if (part == ".." && at.has_relative_path()) {
        const std::string dir = at.lexically_normal().native();
        const SandboxMount* cover = covering_mount(scope_.mounts, dir);
        const auto holds = [&](const std::vector<std::string>& names) {
          return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
            return is_within(dir, name) || is_within(name, dir);
          });
        };
        const bool held_whole = holds(existing_.git_dirs) || holds(existing_.started_paths);
        if (cover && cover->writable && normal_text(cover->path) != dir && !held_whole) {
          throw std::runtime_error(fmt::format(
              "the git configuration names {}, which passes through {} and back by \"..\": a "
              "command could make {} a link and lead git elsewhere; write the path without "
              "\"..\", or name fewer directories in write_dirs",
              shown(path.native()), shown(dir), shown(dir)));
        }
      }
      at /= part;
    }
  }

  // What the link `link`, in a directory held whole, leads to, as it names it.
  void add_target(const fs::path& link) {
    std::error_code ec;
    const fs::path to = fs::read_symlink(link, ec);
    if (!ec) add_name(to.is_absolute() ? to : link.parent_path() / to, true);
  }

  // A configuration's path: from "~/" and "~user/" as git expands them, absolute, or from `bases`.
  std::vector<fs::path> paths_of(std::string_view value,
                                 const std::vector<std::string>& bases) const {
    std::vector<fs::path> out;
    if (value.starts_with("~/")) {
      if (scope_.user.home) out.push_back(fs::path(*scope_.user.home) / value.substr(2));
    } else if (value.starts_with('~')) {
      const size_t slash = value.find('/');
      if (const auto home = user_home(value.substr(1, slash - 1)); home && slash != value.npos) {
        out.push_back(fs::path(*home) / value.substr(slash + 1));
      }
    } else if (value.starts_with('/')) {
      out.emplace_back(value);
    } else {
      for (const std::string& b : bases) out.push_back(fs::path(b) / value);
    }
    return out;
  }

  // Whether `path` is, or holds, a writable directory or a working tree.
  bool too_wide(const std::string& path) const {
    return std::any_of(wide_.begin(), wide_.end(),
                       [&](const std::string& w) { return is_within(w, path); });
  }

  // Each link in the git directory `dir`, its "info" and "objects/info" (in "hooks": hooks()): git
  // reads through it, so its target is walled or held absent; a "hooks" link leads to the hooks.
  void links_in(const std::string& dir) {
    for (const char* sub : {"", "info", "objects/info"}) {
      const std::string at = *sub ? joined_path(dir, sub) : dir;
      const base::UniqueFd fd(open_dir(at));
      if (fd.get() < 0) continue;
      const auto entries = list_dir(fd.get());
      if (!entries) continue;
      for (const Entry& e : *entries) {
        if (e.type != DT_LNK || is_set_aside_name(e.name)) continue;
        add_target(fs::path(at) / e.name);
        if (!*sub && e.name == "hooks") hooks(resolved(fs::path(at) / e.name));
      }
    }
  }

  // A hooks directory: what each hook that is a link leads to, and each hook's other names.
  void hooks(const std::string& dir) {
    if (!hooks_.insert(dir).second) return;
    const base::UniqueFd fd(open_dir(dir));
    if (fd.get() < 0) return;
    const auto entries = list_dir(fd.get());
    if (!entries) return;
    links_.want_hooks(fd.get(), dir, *entries);
    for (const Entry& e : *entries) {
      if (e.type != DT_LNK || e.name.ends_with(kSampleSuffix)) continue;
      add_target(fs::path(dir) / e.name);
    }
  }

  // The configuration file `path`, its relative paths taken from `bases`, and what it includes.
  void config(const std::string& path, const std::vector<std::string>& bases, size_t depth) {
    std::string key = path;
    for (const std::string& b : bases) key += "\n" + b;
    if (depth > kIncludeDepthMax || !configs_.insert(std::move(key)).second) return;
    for (const tools::GitConfigEntry& e : read_config(path)) {
      if (!e.value || e.value->empty()) continue;
      if (e.key == "path" && (e.section == "include" || e.section == "includeif")) {
        // Relative to the including file, as named; every condition taken as met.
        for (const fs::path& p : paths_of(*e.value, {fs::path(path).parent_path().native()})) {
          add_name(p, true);
          config(p.native(), bases, depth + 1);
        }
      } else if (e.section == "core" && e.subsection.empty() && e.key == "hookspath") {
        // Relative to each working tree's own root.
        for (const fs::path& p : paths_of(*e.value, bases)) {
          add_name(p, true);
          hooks(resolved(p));
        }
      } else if (!(e.section == "core" && e.subsection.empty() && e.key == "worktree")) {
        // (core.worktree names the working tree itself: git_dir() takes it.) A key taking its value
        // as one path whatever it holds: core.excludesFile, commit.template, ...
        value(*e.value, bases,
              e.key.ends_with("file") || e.key.ends_with("path") || e.key == "template");
      }
    }
  }

  // Any other value, whatever its key: each word of it (or the whole, where it may be one path)
  // naming a file or directory in a writable directory. One not there yet is held absent where git
  // would start it or read it as the value's path (a program, an interpreter's script, a path key's
  // value); any other is watched: the check sets aside the one a command makes.
  void value(const std::string& text, const std::vector<std::string>& bases, bool path_key) {
    ValueWords words;
    if (path_key) words.programs.push_back(text);
    if (path_key || may_be_path(text)) words.paths.push_back(text);
    command_paths(text, 0, words);
    // A plain name is walled where it names a file (not a directory: "log -- src" in an alias names
    // no program) in the working tree, as a program's argument may.
    for (const auto* list : {&words.plain, &words.scripts}) {
      const bool script = list == &words.scripts;
      for (const std::string& word : *list) {
        for (const fs::path& p : paths_of(word, bases)) {
          const std::string real = resolved(p);
          if (!scope_.writable(real) || too_wide(real)) continue;
          struct stat st {};
          if (::stat(real.c_str(), &st) == 0 ? !S_ISDIR(st.st_mode) : script) add_name(p, true);
        }
      }
    }
    for (const std::string& word : words.paths) {
      if (word.find("://") != std::string::npos || word.find('*') != std::string::npos) continue;
      const bool held = std::find(words.programs.begin(), words.programs.end(), word) !=
                        words.programs.end();
      for (const fs::path& p : paths_of(word, bases)) {
        const std::string real = resolved(p);
        if (!scope_.writable(real) || too_wide(real)) continue;
        struct stat st {};
        if (held || ::lstat(real.c_str(), &st) == 0) {
          add_name(p, true);
        } else if (watched_.size() < kWatchedMax) {
          watched_.push_back(real);
        }
      }
    }
  }

  // Each gitlink path the index of `git_dir` registers in `trees` with no repository made yet:
  // git's status enters it from the top, so its ".git" (and the directory, where missing) is held
  // absent. The index is read wherever it lies; one not read whole refuses the start.
  void gitlinks(const std::string& git_dir, const std::vector<std::string>& trees) {
    if (trees.empty()) return;
    const size_t max = scope_.limits.module_entries;
    const base::UniqueFd fd(open_dir(git_dir));
    if (fd.get() < 0) return;
    const tools::GitIndexGitlinks index = tools::git_index_gitlinks(fd.get(), git_dir, max);
    if (!index.unread.empty()) {
      throw std::runtime_error(fmt::format(
          "the index of {} cannot be read whole ({}), and the submodules it registers must be "
          "held for the run; replace it with a plain file (git update-index --no-split-index, "
          "or remove a link), or name fewer directories in write_dirs",
          shown(git_dir), shown(index.unread)));
    }
    if (index.paths.size() > max) {
      throw std::runtime_error(fmt::format(
          "the index of {} registers more than {} submodules, and each must be held for the "
          "run; name fewer or narrower directories in write_dirs",
          shown(git_dir), max));
    }
    for (const std::string& tree : trees) {
      for (const std::string& rel : index.paths) {
        const fs::path dir = (fs::path(tree) / rel).lexically_normal();
        if (!scope_.writable(dir.native())) continue;
        struct stat st {};
        if (::lstat(dir.c_str(), &st) != 0) {
          existing_.absent_paths.push_back(dir.native());
        } else if (!S_ISDIR(st.st_mode)) {
          continue;
        }
        if (::lstat((dir / ".git").c_str(), &st) != 0) {
          existing_.absent_paths.push_back((dir / ".git").native());
        }
      }
    }
  }

  const Scope& scope_;
  ExistingGit& existing_;
  std::vector<std::string>& watched_;
  HardLinks& links_;
  std::vector<std::string> wide_;
  std::vector<std::string> trees_;
  std::set<std::string> configs_;
  std::set<std::string> hooks_;
};

}  // namespace

void gather_reached(const Scope& scope, ExistingGit& existing, std::vector<std::string>& watched,
                    HardLinks& links, std::vector<std::string> wide,
                    const std::vector<FoundGit>& found, const std::vector<FoundGit>& outside) {
  Started started(scope, existing, watched, links, std::move(wide));
  for (const FoundGit& g : found) {
    if (scope.writable(g.dir)) started.git_dir(g);
  }
  // A repository whose git directory lies outside (the working directory is in it or a linked
  // worktree of it): git reads and runs from the tree what it names, as from one inside.
  for (const FoundGit& g : outside) started.git_dir(g);
  // Read in every repository, and by git run anywhere: walled with no repository too.
  started.global();
}

}  // namespace git_audit_parts

GitUserFiles GitUserFiles::from_process() {
  GitUserFiles user;
  const auto var = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
  };
  user.home = var("HOME");
  if (auto global = var("GIT_CONFIG_GLOBAL")) {
    user.global_configs.push_back(std::move(*global));  // git then reads no other
    return user;
  }
  if (auto xdg = var("XDG_CONFIG_HOME")) {
    user.global_configs.push_back(*xdg + "/git/config");
  } else if (user.home) {
    user.global_configs.push_back(*user.home + "/.config/git/config");
  }
  if (user.home) user.global_configs.push_back(*user.home + "/.gitconfig");
  return user;
}

}  // namespace vesk::sandbox
