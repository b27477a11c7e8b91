#include "core/sandbox/git_audit_parts.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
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
#include "core/base/text.h"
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

namespace {

constexpr auto npos = std::string_view::npos;
// White space, which a word holds only where quoted.
constexpr std::string_view kSpace = " \t\n";
// The characters of a shell variable's name: "_", then digits and letters.
constexpr std::string_view kNameChars =
    "_0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Whether `word` may name a path: it holds "/" or starts with "." or "~", no option, "." or "..".
bool may_be_path(std::string_view word) {
  return !word.starts_with('-') && word != "." && word != ".." &&
         (word.find('/') != npos || word.starts_with('.') || word.starts_with('~'));
}

// Whether `word`, not looking like a path, may still name a working-tree file a program reads or
// runs ("sh fsmon.sh"): a plain name, no option, variable or pattern.
bool may_be_plain_name(std::string_view word) {
  return !word.empty() && !word.starts_with('-') && word.find_first_of("$*?[:=") == npos;
}

// Whether `word`, given to a command, may name a file the command reads: no option, number, word
// the shell expands or builds (a variable, a pattern, braces), "%" token, "host:path" or URL.
bool may_name_file(std::string_view word) {
  return !word.empty() && !word.starts_with('-') && word != "." && word != ".." &&
         word.find_first_not_of("0123456789") != npos && word.find_first_of("$`*?[]{}%:") == npos;
}

// Whether `word` is one of `words`.
bool one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// The words of a value that may name files.
struct ValueWords {
  std::vector<std::string> paths;  // look like paths (may_be_path): walled where they exist
  std::vector<std::string> plain;  // plain names (may_be_plain_name): walled where files exist
  // What a command the value gives may take as a file (its program by a path, each argument,
  // option value, assignment): held absent where missing.
  std::vector<std::string> held;
};

// How git takes a key's value.
enum class ValueUse {
  Other,    // no command: only what exists is walled
  Path,     // one path, whatever it holds (core.excludesFile, commit.template, ...)
  Program,  // one program started with no shell (gpg.program, core.askPass)
  Command,  // a command line, run through the shell
};

// How git takes `e`'s value, as git's documentation of its keys says. A key whose value git runs
// is a command (an alias with "!", core.sshCommand, a diff, merge or filter driver's, any
// "*.command" or "*.cmd", ...); one it starts as one program, a program; any other "*file",
// "*path" or "template" key, a path.
ValueUse value_use(const tools::GitConfigEntry& e) {
  // The key as git's documentation names it: "section.key", or "section.*.key" with a subsection.
  const std::string name = e.section + (e.subsection.empty() ? "." : ".*.") + e.key;
  const std::string_view key = e.key;
  if (one_of(name, {"gpg.program", "gpg.*.program", "core.askpass", "core.gitproxy"})) {
    return ValueUse::Program;
  }
  if (key.ends_with("command") || key.ends_with("cmd") || e.section == "pager" ||
      ((e.section == "alias" || name == "submodule.*.update") && e.value &&
       e.value->starts_with('!')) ||
      one_of(name, {"credential.helper", "credential.*.helper", "core.fsmonitor", "core.editor",
                    "core.pager", "sequence.editor", "diff.external", "diff.*.textconv",
                    "merge.*.driver", "filter.*.clean", "filter.*.smudge", "filter.*.process",
                    "interactive.difffilter", "uploadpack.packobjectshook", "remote.*.uploadpack",
                    "remote.*.receivepack", "instaweb.httpd", "sendemail.smtpserver"})) {
    return ValueUse::Command;
  }
  if (key.ends_with("file") || key.ends_with("path") || key == "template") return ValueUse::Path;
  return ValueUse::Other;
}

// Whether git takes a value used so as one file to start or read, whatever its words.
bool held_whole(ValueUse use, std::string_view value) {
  return use == ValueUse::Path || (use == ValueUse::Program && may_be_path(value));
}

// Whether `word` is a shell assignment, "NAME=value" with NAME a shell variable's name.
bool is_assignment(std::string_view word) {
  const std::string_view name = word.substr(0, word.find('='));
  return !name.empty() && name.size() < word.size() && (name[0] < '0' || name[0] > '9') &&
         name.find_first_not_of(kNameChars) == npos;
}

// Whether the option `word` takes a command or code as its value ("sh -c", "bash -lc", "env -S",
// "perl -e"): a word with spaces after it is a command, not a file's name.
bool takes_code(std::string_view word) {
  if (word == "--command" || word == "--eval") return true;
  return word.size() >= 2 && word[0] == '-' && word[1] != '-' &&
         std::string_view("ceES").find(word.back()) != npos;
}

// Whether `word` ends in a file's extension ("x.sh", "map.txt"): a "." inside it, then letters and
// digits holding a letter; not a revision range ("main...HEAD") or a version ("1.2").
bool has_extension(std::string_view word) {
  const size_t dot = word.rfind('.');
  if (dot == npos || dot == 0 || word.find("..") != npos) return false;
  const std::string_view ext = word.substr(dot + 1);
  return ext.find_first_not_of(kNameChars.substr(1)) == npos &&
         ext.find_first_of(kNameChars.substr(11)) != npos;
}

// Whether the option `option` ("-F", "--file", "--config=...") takes a file as its value: ssh's
// "-F" and "-i", the many tools' "-f", and a long option whose name says so.
bool takes_a_file(std::string_view option) {
  if (one_of(option, {"-F", "-i", "-f"})) return true;
  if (!option.starts_with("--")) return false;
  const std::string_view name = option.substr(2, option.find('=') - 2);
  constexpr std::string_view kParts[] = {"file", "config", "path",     "dir",
                                         "key",  "script", "template", "hook"};
  return std::ranges::any_of(kParts,
                             [&](std::string_view part) { return name.find(part) != npos; });
}

// Where the value of "NAME=value" or "--option=value" starts: past a "=" before any white space
// ("sed 's/a/ = /'" holds a script); npos where there is none.
size_t value_at(std::string_view word) {
  const size_t eq = word.find('=');
  return eq < word.find_first_of(kSpace) ? eq + 1 : npos;
}

void git_option_words(std::string_view setting, size_t depth, ValueWords& out);

// The words of `value`, split as the shell splits a command (git runs most program keys' values
// so; a fair split of any other), sorted into `out`: of "NAME=value" or "--option=value" what
// follows the "=" too, of a short option glued to its value ("-F./ssh_config") what follows the
// letter. A word holding a space is split again as a command (as "sh -c" or "env -S" runs it).
// With `command` (git runs the value), each word the command may take as a file is held: the
// program where a path names it (a plain name is looked up on PATH, not in the tree), past a
// reserved word, an assignment and a program that runs the next ("env", "exec", ...); then every
// argument, option value and assignment but a redirection's output. git's own plain arguments are
// its subcommands, options and revisions: of them only what looks like a path is held, and of a
// "-c key=value" the value as git takes that key's. A "cd DIR" before a command is followed: the
// command's relative words are held from DIR. `git_arguments`: the value is git's arguments (an
// alias without "!"), of which only each "-c" key's value is held.
void command_words(std::string_view value, bool command, size_t depth, ValueWords& out,
                   bool git_arguments = false) {
  if (depth > kCommandDepthMax) return;
  std::string word;
  enum class At { Program, Prefix, Argument } at = git_arguments ? At::Argument : At::Program;
  bool git = git_arguments;  // the command is git
  bool output = false;       // the next word is where a redirection writes
  std::string previous;      // the command's argument before this one
  bool cd = false;           // the command is "cd": its argument is where the next ones run
  std::string dir;           // where a "cd" before led, from the value's start ("" for there)
  bool script = false;       // the next plain argument is a script the command runs
  const auto sort_word = [&](std::string_view part) {
    if (may_be_path(part) || may_be_plain_name(part)) {
      (may_be_path(part) ? out.paths : out.plain).emplace_back(part);
    }
  };
  // How a word of a command is taken: as a plain argument, or as one naming a file by any name (a
  // script an interpreter runs, the value of an option that takes a file, as an environment
  // variable's set before the program: GIT_CONFIG_GLOBAL=gitcfg).
  enum class How { Argument, File };
  // A word is held where it may name a file a command reads or runs: one that looks like a path,
  // or by how it is taken, a file by any name, an argument or an assignment's value with an
  // extension ("sort < list.txt"); a glued short option's value is a file where it holds an
  // underscore ("-Fssh_config", not "less -FRX"). Plain words are left: a placeholder named "test",
  // "main" or "build" would turn "make test" and "git log main" against the user. A part holding
  // white space is a file's name where it looks like a path ("my dir/x.sh") or is a whole argument
  // given to no option that takes code (`whole`: "sh 'my x.sh'"); any other is a command, split
  // again. A relative one is held from where a "cd" led.
  const auto hold = [&](std::string_view part, How how, bool whole = false) {
    const bool a_command = part.find_first_of(kSpace) != npos && !whole && !may_be_path(part);
    if (a_command || !may_name_file(part) || part.find("...") != npos) return;
    // A plain word git is given names a file where it is spelled as one ("./x", "/x", "~/x",
    // ".git/x"): "origin/main" is a revision. Its file options' values ("--git-dir=x/.git") are
    // paths by their looks, as any command's. (git runs no script.)
    const bool absolute = part.starts_with('/') || part.starts_with('~');
    const bool path =
        git && how != How::File ? absolute || part.starts_with('.') : may_be_path(part);
    if (!path && (git || (how == How::Argument && !has_extension(part)))) return;
    out.held.push_back(dir.empty() || absolute ? std::string(part) : dir + "/" + std::string(part));
  };
  // The word as the command takes it: a program, or what a program is given.
  const auto take = [&](std::string_view w) {
    if (std::exchange(output, false)) return;
    if (at != At::Argument) {
      if (at == At::Prefix && w.starts_with('-')) return;  // env's or exec's option
      if (is_assignment(w)) {
        const std::string_view name = w.substr(0, w.find('=')), set = w.substr(w.find('=') + 1);
        hold(set, How::File);
        // less runs its input preprocessor's command line ("|-./lo.sh %s").
        if (name == "LESSOPEN" || name == "LESSCLOSE") {
          command_words(set.substr(std::min(set.find_first_not_of("|-"), set.size())), true,
                        depth + 1, out);
        }
        return;
      }
      // A shell reserved word: a program follows.
      if (at == At::Program && one_of(w, {"{", "}", "!", "if", "then", "else", "elif", "fi", "do",
                                          "done", "while", "until"})) {
        return;
      }
      // A program that runs the program following its options (and, for env, its "NAME=value"
      // words) is a prefix.
      const std::string_view name = w.substr(w.rfind('/') + 1);
      at = one_of(name, {"env", "exec", "command", "nohup", "time"}) ? At::Prefix : At::Argument;
      if (at == At::Prefix) return;
      if (may_be_path(w)) hold(w, How::Argument);
      git = name == "git";
      cd = w == "cd";
      // A program that runs its first argument as a script ("sh fsmon.sh", ". ./env").
      script = name.starts_with("python") ||
               one_of(name, {"sh", "bash", "dash", "zsh", "ksh", "fish", "perl", "ruby", "node",
                             "php", "lua", "tclsh", "deno", "bun", "source", ".", "Rscript"});
      return;
    }
    const std::string before = std::exchange(previous, std::string(w));
    if (std::exchange(cd, false)) {
      // Where the commands after it run; one no plain word names ("cd -", "cd $X") is not followed.
      if (may_name_file(w) && !w.starts_with('~')) {
        dir = w.starts_with('/') || dir.empty() ? std::string(w) : dir + "/" + std::string(w);
      }
      return;
    }
    if (git && before == "-c") git_option_words(w, depth, out);
    if (git_arguments || (git && before == "-c")) return;
    const size_t set = value_at(w);
    if (w.starts_with('-')) {
      // An option's value, after "=" or glued to a short option ("-Fssh_config": an underscore or
      // an extension tells it from a cluster of flags).
      const bool glued = set == npos && w.size() > 2 && w[1] != '-';
      const bool file =
          glued ? takes_a_file(w.substr(0, 2)) && w.find('_', 2) != npos : takes_a_file(w);
      if (glued || set != npos) hold(w.substr(glued ? 2 : set), file ? How::File : How::Argument);
      return;
    }
    // "name=path" ("ProxyCommand=./proxy.sh"): the path, and the whole where a path comes before
    // the "=".
    if (set != npos) hold(w.substr(set), How::Argument);
    if (set != npos && !may_be_path(w.substr(0, set - 1))) return;
    const bool file = takes_a_file(before) || std::exchange(script, false);
    hold(w, file ? How::File : How::Argument, !takes_code(before));
  };
  const auto end_word = [&] {
    if (word.empty()) return;
    const std::string_view w = word;
    if (const size_t eq = w.find('='); eq != npos) sort_word(w.substr(eq + 1));
    if (w.size() > 2 && w[0] == '-' && w[1] != '-') sort_word(w.substr(2));
    // A spaced word is a command where a command goes: as the program, after an option that takes
    // code or a value ("sh -c '...'", "ssh -o 'ProxyCommand ./p %h'"), or as a "NAME=value"'s
    // value; a script given to a program as its own argument ("sed 's/a b/c/'", "awk '{...}'") is
    // not.
    const bool option_before = previous.size() == 2
                                   ? previous[0] == '-'
                                   : previous.starts_with("--") && previous.find('=') == npos;
    const size_t set = value_at(w);
    const bool split = w.find_first_of(kSpace) != npos && depth < kCommandDepthMax &&
                       (!command || at != At::Argument || option_before || set != npos);
    // A command given whole, or as an option's or assignment's value ("X=ssh -F cfg").
    if (split) command_words(w.substr(set == npos ? 0 : set), command, depth + 1, out);
    if (!split || may_be_path(w)) sort_word(w);
    if (command) take(w);
    word.clear();
  };
  char quote = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quote ? c == quote : (c == '\'' || c == '"')) {
      quote = quote ? 0 : c;
      continue;
    }
    // A backslash keeps the next character (not in single quotes; in double quotes only the
    // characters it escapes there).
    const bool escaped = c == '\\' && quote != '\'' && i + 1 < value.size() &&
                         (!quote || std::string_view("\\\"$`\n").find(value[i + 1]) != npos);
    if (escaped && value[++i] == '\n') continue;  // a line continued
    if (quote || escaped) {
      word.push_back(value[i]);
    } else if (c == '#' && word.empty()) {
      // A comment, to the end of the line.
      while (i + 1 < value.size() && value[i + 1] != '\n') ++i;
    } else if (c == ' ' || c == '\t') {
      end_word();
    } else if (c == '<' || c == '>') {
      // A redirection: what follows ">" is written, not read; a number before it is a
      // descriptor, and "&" after it names one.
      end_word();
      output = c == '>';
      if (i + 1 < value.size() && value[i + 1] == '&') ++i;
    } else if (std::string_view("\n;&|()`").find(c) != npos) {
      // A separator between commands: the next word is a program.
      end_word();
      at = At::Program;
      git = output = cd = script = false;
      previous.clear();
    } else if (!(c == '!' && word.empty())) {
      word.push_back(c);
    }
  }
  end_word();
}

// Of "section[.subsection].key=value", given to git's "-c": each word of the value git may take
// as a file, as value() holds those of a configured key.
void git_option_words(std::string_view setting, size_t depth, ValueWords& out) {
  const size_t eq = setting.find('='), first = setting.find('.'), last = setting.rfind('.', eq);
  if (eq == npos || first > eq) return;
  const tools::GitConfigEntry e{
      .section = text::ascii_lower(setting.substr(0, first)),
      .subsection = std::string(last > first ? setting.substr(first + 1, last - first - 1) : ""),
      .key = text::ascii_lower(setting.substr(last + 1, eq - last - 1)),
      .value = std::string(setting.substr(eq + 1))};
  const ValueUse use = value_use(e);
  if (use == ValueUse::Command) command_words(*e.value, true, depth + 1, out);
  if (held_whole(use, *e.value)) {
    out.paths.push_back(*e.value);
    out.held.push_back(*e.value);
  }
}

// The home directory git takes for "~name/": the password database's; nothing for no such user.
std::optional<std::string> user_home(std::string_view name) {
  if (name.empty()) return std::nullopt;
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  const int error =
      ::getpwnam_r(std::string(name).c_str(), &entry, buffer.data(), buffer.size(), &found);
  if (error != 0 || !found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
  return std::string(found->pw_dir);
}

// Whether `e` is the key core.`key`.
bool is_core(const tools::GitConfigEntry& e, std::string_view key) {
  return e.section == "core" && e.subsection.empty() && e.key == key;
}

// The directories whose links git reads through.
enum class Links { GitDir, Info, Hooks };

// What git reaches by name from the existing repositories and the user's global configuration.
class Started {
 public:
  // `wide`: writable directories and working trees; naming one or what holds one walls nothing.
  Started(const Scope& scope, ExistingGit& existing, HardLinks& links,
          std::vector<std::string> wide)
      : scope_(scope), existing_(existing), links_(links), wide_(std::move(wide)) {}

  void git_dir(const FoundGit& g) {
    const std::string config_path = joined_path(g.dir, "config");
    std::vector<std::string> trees = g.trees;
    // git takes the working tree core.worktree names for relative paths too (a submodule's git
    // directory in "modules" names its working tree so).
    for (const tools::GitConfigEntry& e : read_config(config_path)) {
      if (!is_core(e, "worktree") || !e.value || e.value->empty()) continue;
      std::string tree = resolved(fs::path(g.dir) / *e.value);
      if (!list_contains(trees, tree)) trees.push_back(std::move(tree));
    }
    trees_.insert(trees.begin(), trees.end());
    // A bare repository takes relative paths from its git directory.
    const std::vector<std::string> bases = trees.empty() ? std::vector{g.dir} : trees;
    links(g.dir, Links::GitDir);
    for (const char* sub : {"info", "objects/info"}) links(joined_path(g.dir, sub), Links::Info);
    hooks(joined_path(g.dir, "hooks"));
    config(config_path, bases, 0);
    // (A linked worktree reads its common directory's configuration too: the walk gave that
    // directory the worktree's working tree as one of its own.)
    config(joined_path(g.dir, "config.worktree"), bases, 0);
    gitlinks(g.dir, trees);
  }

  // The user's global configuration, read in every repository: paths relative to each working tree.
  void global() {
    const std::vector<std::string> trees(trees_.begin(), trees_.end());
    for (const std::string& file : scope_.user.global_configs) {
      add_name(fs::path(file));
      config(file, trees, 0);
    }
  }

 private:
  // The directory `dir`: below a writable directory reached from its root with no link on the way;
  // outside them (where no command writes) by its path.
  int open_dir(const std::string& dir) const {
    return scope_.writable(dir) ? scope_.open_dir(dir)
                                : ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }

  // The entries of the configuration file `path` (read as git reads it, through links); none where
  // there is no file. One that cannot be read whole or parsed refuses the start: what it names
  // would not be held.
  std::vector<tools::GitConfigEntry> read_config(const std::string& path) const {
    const std::string real = resolved(path);
    if (auto entries = tools::read_git_config(real)) return std::move(*entries);
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return {};
    throw std::runtime_error(fmt::format(
        "the git configuration {} cannot be read whole (no regular file, larger than the "
        "sandbox reads, unreadable, or not parsed), so what git takes from it cannot be held "
        "for the run; fix or remove it, or name fewer directories in write_dirs",
        shown(path)));
  }

  // The name `path` (as spelled) in a writable directory: bound where it exists, else held absent
  // (a command could make it). A file's other names in the tree (hard links) too.
  void add_one(const std::string& path) {
    struct stat st {};
    const bool exists = ::lstat(path.c_str(), &st) == 0;
    if (exists) links_.want(path, st);
    auto& list = exists ? existing_.started_paths : existing_.absent_paths;
    if (scope_.writable(path)) list.push_back(path);
  }

  // `path` as a configuration or the user's files name it: as spelled (a link on the way kept),
  // each link at its end and what it leads to, and the whole of it resolved.
  void add_name(const fs::path& path) {
    refuse_a_way_back(path);
    fs::path at = scope_.spelled(path);
    for (int i = 0; i < 40; ++i) {
      add_one(at.native());
      // Where it is a link, on to what it leads to.
      std::error_code ec;
      const fs::path to = fs::read_symlink(at, ec);
      if (ec) break;
      at = scope_.spelled(to.is_absolute() ? to : at.parent_path() / to);
    }
    const std::string real = resolved(at);
    if (real != at.native()) add_one(real);
  }

  // The kernel takes "x/.." from wherever "x" leads: a name passing through and back out of a
  // directory a command can make a link (one in a writable directory that is no mount point, not in
  // a git directory or another name held whole, such as a hooks directory, nor on the way to one,
  // which is held still) would lead git elsewhere while the name held stays as it was. Such a name
  // refuses the start.
  void refuse_a_way_back(const fs::path& path) const {
    const auto holds = [&](const std::vector<std::string>& names, const std::string& dir) {
      return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
        return is_within(dir, name) || is_within(name, dir);
      });
    };
    if (const auto dir =
            way_back_through_writable(scope_.mounts, path.native(), [&](const std::string& d) {
              return holds(existing_.git_dirs, d) || holds(existing_.started_paths, d);
            })) {
      throw std::runtime_error(fmt::format(
          "the git configuration names {}, which passes through {} and back by \"..\": a "
          "command could make {} a link and lead git elsewhere; write the path without "
          "\"..\", or name fewer directories in write_dirs",
          shown(path.native()), shown(*dir), shown(*dir)));
    }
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

  // Where the links in the directory `dir` lead, walled or held absent: git reads through them. Of
  // a hooks directory a sample is passed over, and each hook's other names are wanted first; of a
  // git directory and its "info" and "objects/info" a link set aside is, and a git directory's
  // "hooks" link leads to the hooks.
  void links(const std::string& dir, Links in) {
    const base::UniqueFd fd(open_dir(dir));
    const auto entries = fd.get() < 0 ? std::nullopt : list_dir(fd.get());
    if (!entries) return;
    if (in == Links::Hooks) links_.want_hooks(fd.get(), dir, *entries);
    for (const Entry& e : *entries) {
      const bool passed =
          in == Links::Hooks ? e.name.ends_with(kSampleSuffix) : is_set_aside_name(e.name);
      if (e.type != DT_LNK || passed) continue;
      const fs::path link = fs::path(dir) / e.name;
      std::error_code ec;
      const fs::path to = fs::read_symlink(link, ec);
      if (!ec) add_name(to.is_absolute() ? to : link.parent_path() / to);
      if (in == Links::GitDir && e.name == "hooks") hooks(resolved(link));
    }
  }

  // A hooks directory: what each hook that is a link leads to, and each hook's other names.
  void hooks(const std::string& dir) {
    if (hooks_.insert(dir).second) links(dir, Links::Hooks);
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
          add_name(p);
          config(p.native(), bases, depth + 1);
        }
      } else if (is_core(e, "hookspath")) {
        // Relative to each working tree's own root.
        for (const fs::path& p : paths_of(*e.value, bases)) {
          add_name(p);
          hooks(resolved(p));
        }
      } else if (!is_core(e, "worktree")) {
        // (core.worktree names the working tree itself: git_dir() takes it.)
        value(e, bases);
      }
    }
  }

  // Any other value, whatever its key: each word of it (or the whole, where it may be one path)
  // naming a file or directory in a writable directory is walled. One not there yet is held absent
  // where git would start it or read it (value_use): the whole of a path key's value or of a
  // program's, each word a command may take as a file (command_words). Of any other value
  // (user.name, branch.<name>.merge, a URL) what is missing is nothing git reads.
  void value(const tools::GitConfigEntry& e, const std::vector<std::string>& bases) {
    const std::string& text = *e.value;
    const ValueUse use = value_use(e);
    ValueWords words;
    if (held_whole(use, text) || may_be_path(text)) words.paths.push_back(text);
    if (held_whole(use, text)) words.held.push_back(text);
    command_words(text, use == ValueUse::Command, 0, words);
    // An alias without "!" is git's arguments, whose "-c key=value" git takes as that key's; an
    // "ext::" URL (as a value or as what "url.<base>.insteadOf" puts for a URL) runs a command.
    if (e.section == "alias" && !text.starts_with('!')) command_words(text, true, 0, words, true);
    for (const std::string_view url : {std::string_view(text), std::string_view(e.subsection)}) {
      if (url.starts_with("ext::")) command_words(url.substr(5), true, 0, words);
    }
    // Each of the words' paths in a writable directory (not one that is or holds a writable
    // directory or a working tree) that `want` takes by where it leads, with where it leads; a URL
    // or pattern names none.
    const auto in_tree = [&](const std::vector<std::string>& list, const auto& want) {
      for (const std::string& word : list) {
        if (word.find("://") != npos || word.find('*') != npos) continue;
        for (const fs::path& p : paths_of(word, bases)) {
          const std::string to = resolved(p);
          const auto holds = [&](const std::string& w) { return is_within(w, to); };
          if (scope_.writable(to) && std::ranges::none_of(wide_, holds) && want(to)) add_name(p);
        }
      }
    };
    struct stat st {};
    // A plain name is walled where it names a file (not a directory: "log -- src" in an alias names
    // no program) in the working tree, as a program's argument may; a path where it exists; a word
    // held where it does not.
    in_tree(words.plain, [&](const std::string& real) {
      return ::stat(real.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
    });
    in_tree(words.paths, [&](const std::string& real) { return ::lstat(real.c_str(), &st) == 0; });
    in_tree(words.held, [&](const std::string& real) { return ::lstat(real.c_str(), &st) != 0; });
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
        const bool missing = ::lstat(dir.c_str(), &st) != 0;
        if (!missing && !S_ISDIR(st.st_mode)) continue;
        if (missing) existing_.absent_paths.push_back(dir.native());
        const fs::path git = dir / ".git";
        if (::lstat(git.c_str(), &st) != 0) existing_.absent_paths.push_back(git.native());
      }
    }
  }

  const Scope& scope_;
  ExistingGit& existing_;
  HardLinks& links_;
  std::vector<std::string> wide_;
  std::set<std::string> trees_;
  std::set<std::string> configs_;
  std::set<std::string> hooks_;
};

}  // namespace

void gather_reached(const Scope& scope, ExistingGit& existing, HardLinks& links,
                    std::vector<std::string> wide, const std::vector<FoundGit>& found,
                    const std::vector<FoundGit>& outside) {
  Started started(scope, existing, links, std::move(wide));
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
    return v && *v ? std::optional<std::string>(v) : std::nullopt;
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
