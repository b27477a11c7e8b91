#include "core/sandbox/refusal_lines.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/fileops.h"
#include "core/base/regular_file.h"
#include "core/base/text.h"
#include "core/sandbox/sandbox_mounts.h"
#include "core/tools/git_dir.h"

namespace vesk::sandbox {

namespace {

// At most this many lines reporting a refusal are looked at in one output.
constexpr size_t kRefusalLinesLooked = 64;
// At most this many words of one refusal line are taken for paths.
constexpr size_t kWordsLooked = 32;
// At most this many walled paths are listed in a line.
constexpr size_t kListedMost = 5;
// At most this many held files of a directory are taken for what a temporary file was renamed over.
constexpr size_t kHeldLooked = 64;
// At most this many entries of a repository's top are read to tell whether its working
// files went, and this many directories walked for the copy a half-done move made.
constexpr size_t kTopEntriesRead = 64;
// At most this many repositories a half-done move may have emptied are looked at.
constexpr size_t kTopsLooked = 16;
constexpr size_t kCopySearchDirs = 20000;
// At most this much of a git directory's file is compared with the copy's.
constexpr size_t kComparedMax = size_t{64} << 20;

// A word of a line that may name a path, and whether it stood between quotes.
struct NamedPath {
  std::string text;
  bool quoted = false;
};

bool blank(char c) { return c == ' ' || c == '\t'; }

// The character a backslash escape of bash's $'...' quoting stands for, from `at` (just past
// the backslash) in `s`; `at` is moved past it.
char ansi_c_escape(std::string_view s, size_t& at) {
  const auto digits = [&](int base, size_t most) {
    unsigned value = 0;
    size_t n = 0;
    for (; n < most && at < s.size(); ++n, ++at) {
      const char c = s[at];
      const int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                    : base == 16 && std::isxdigit(static_cast<unsigned char>(c))
                        ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                        : 99;
      if (d >= base) break;
      value = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    }
    return static_cast<char>(value & 0xff);
  };
  if (at >= s.size()) return '\\';
  const char c = s[at];
  if (c >= '0' && c <= '7') return digits(8, 3);
  ++at;
  switch (c) {
    case 'a': return '\a';
    case 'b': return '\b';
    case 'e': case 'E': return '\x1b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'v': return '\v';
    case 'x': return digits(16, 2);
    default: return c;  // \\ \' \" \? and any other character as itself
  }
}

// The word a shell's quoting spells from `at` in `line`, as coreutils quotes a name in a
// locale that cannot show it ('/tmp/c dir '$'\303\251''/x'): '...' pieces as they stand,
// $'...' pieces with their escapes read, "..." pieces, and backslash-escaped characters
// between them; it ends at anything else. `end` is set past what it read. Nothing when a
// quote is left open.
std::optional<std::string> shell_quoted(std::string_view line, size_t at, size_t& end) {
  std::string out;
  while (at < line.size()) {
    if (line[at] == '\'') {
      const size_t close = line.find('\'', at + 1);
      if (close == std::string_view::npos) return std::nullopt;
      out.append(line.substr(at + 1, close - at - 1));
      at = close + 1;
    } else if (line.substr(at).starts_with("$'")) {
      for (at += 2;; ) {
        if (at >= line.size()) return std::nullopt;
        if (line[at] == '\'') break;
        if (line[at] == '\\') {
          ++at;
          out += ansi_c_escape(line, at);
        } else {
          out += line[at++];
        }
      }
      ++at;
    } else if (line[at] == '"') {
      for (++at;; ++at) {
        if (at >= line.size()) return std::nullopt;
        if (line[at] == '"') break;
        if (line[at] == '\\' && at + 1 < line.size() &&
            std::string_view("\\\"$`").find(line[at + 1]) != std::string_view::npos) {
          ++at;
        }
        out += line[at];
      }
      ++at;
    } else if (line[at] == '\\' && at + 1 < line.size() && !blank(line[at + 1])) {
      out += line[at + 1];
      at += 2;
    } else {
      break;
    }
  }
  end = at;
  return out;
}

// The words of `line` that may name a path: what a shell's quoting spells ('x', "x",
// '/a '$'\303\251'), what stands between other quotes (`x`, or the typographic ones a
// UTF-8 locale gives: "‘x’"), and each word with the quotes and the colon or comma at its
// ends taken off; at most kWordsLooked of them.
std::vector<NamedPath> named_paths(std::string_view line) {
  std::vector<NamedPath> out;
  const auto add = [&](std::string_view text, bool quoted) {
    if (!text.empty() && out.size() < kWordsLooked) out.push_back({std::string(text), quoted});
  };
  // A shell's quoting starts a word (after a blank, "(" or "="): an apostrophe inside
  // one ("couldn't") starts none.
  for (size_t at = 0; at < line.size() && out.size() < kWordsLooked;) {
    const bool opens = line[at] == '\'' || line[at] == '"' || line.substr(at).starts_with("$'");
    const bool starts = at == 0 || blank(line[at - 1]) || line[at - 1] == '(' ||
                        line[at - 1] == '=';
    size_t end = at;
    if (opens && starts) {
      if (auto word = shell_quoted(line, at, end)) {
        add(*word, true);
        at = end;
        continue;
      }
    }
    ++at;
  }
  constexpr std::pair<std::string_view, std::string_view> kQuotes[] = {
      {"`", "`"}, {"\u2018", "\u2019"}, {"\u201c", "\u201d"}};
  for (const auto& [open, close] : kQuotes) {
    for (size_t at = line.find(open); at != std::string_view::npos;) {
      const size_t begin = at + open.size();
      const size_t end = line.find(close, begin);
      if (end == std::string_view::npos) break;
      add(line.substr(begin, end - begin), true);
      at = line.find(open, end + close.size());
    }
  }
  constexpr std::string_view kTrimmed[] = {"'",      "\"",     "`",      ":",     ",",
                                           "\u2018", "\u2019", "\u201c", "\u201d"};
  for (size_t at = 0; at < line.size() && out.size() < kWordsLooked;) {
    const size_t begin = line.find_first_not_of(" \t", at);
    if (begin == std::string_view::npos) break;
    const size_t end = std::min(line.find_first_of(" \t", begin), line.size());
    std::string_view word = line.substr(begin, end - begin);
    for (size_t before = 0; before != word.size();) {
      before = word.size();
      for (const std::string_view t : kTrimmed) {
        if (word.starts_with(t)) word.remove_prefix(t.size());
        if (word.ends_with(t)) word.remove_suffix(t.size());
      }
    }
    add(word, false);
    at = end;
  }
  return out;
}

// Whether a word reads as a path: quoted, holding a "/", or starting with ".".
bool reads_as_path(const NamedPath& word) {
  return word.quoted || word.text.starts_with('.') || word.text.find('/') != std::string::npos;
}

// Whether `line` is git's own ("error: ...", "fatal: ...").
bool git_line(std::string_view line) {
  return line.starts_with("fatal: ") || line.starts_with("error: ");
}

// What one line of output reports.
enum class Refusal { None, ReadOnly, Busy, Git };

// A write refused: "Read-only file system"; "Device or resource busy"; or git's own words for
// a write in its directory that failed, which name no errno ("cannot lock ref", "unable to
// create directory for").
Refusal refusal_of(std::string_view line) {
  if (line.find("Read-only file system") != std::string_view::npos) return Refusal::ReadOnly;
  if (line.find("Device or resource busy") != std::string_view::npos) return Refusal::Busy;
  if (git_line(line) && (line.find("cannot lock ref ") != std::string_view::npos ||
                         line.find("unable to create directory for ") != std::string_view::npos)) {
    return Refusal::Git;
  }
  return Refusal::None;
}

// Calls `fn(line, refusal)` for each of the first kRefusalLinesLooked lines of `output`
// that report a write refused, until it returns true; whether one did. A command refused
// over and over (a removal of a whole tree) says it on every line: the first lines that
// say it tell enough.
template <typename Fn>
bool any_refusal_line(std::string_view output, const Fn& fn) {
  for (size_t refusals = 0; !output.empty() && refusals < kRefusalLinesLooked;) {
    const size_t end = output.find('\n');
    const std::string_view line = output.substr(0, end);
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    const Refusal refusal = refusal_of(line);
    if (refusal == Refusal::None) continue;
    ++refusals;
    if (fn(line, refusal)) return true;
  }
  return false;
}

// The names of a relative `path` ("a/./b" gives "a", "b"), leaving out "..", "." and empty ones.
std::vector<std::string_view> path_names(std::string_view path) {
  std::vector<std::string_view> out;
  for (size_t at = 0; at <= path.size();) {
    const size_t end = std::min(path.find('/', at), path.size());
    const std::string_view name = path.substr(at, end - at);
    if (!name.empty() && name != "." && name != "..") out.push_back(name);
    at = end + 1;
  }
  return out;
}

// Whether the relative path whose names are `names` may lie in the walled path whose
// names are `tail`, from some directory: its leading names are the walled path's last
// ones (all of them for one held in place, which is itself the walled path).
bool may_lie_in(const std::vector<std::string_view>& names,
                const std::vector<std::string_view>& tail, bool in_place) {
  for (size_t k = in_place ? names.size() : 1; k <= names.size() && k <= tail.size(); ++k) {
    if (std::equal(names.begin(), names.begin() + static_cast<ptrdiff_t>(k),
                   tail.end() - static_cast<ptrdiff_t>(k))) {
      return true;
    }
  }
  return false;
}

// Whether the word `name` stands in `text` as a word of its own (not inside a longer name).
bool names_word(std::string_view text, std::string_view name) {
  const auto name_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  };
  for (size_t at = text.find(name); at != std::string_view::npos;
       at = text.find(name, at + 1)) {
    const size_t end = at + name.size();
    if ((at == 0 || !name_char(text[at - 1])) && (end == text.size() || !name_char(text[end]))) {
      return true;
    }
  }
  return false;
}

// Whether the text of a command may change the directory it, or a program it runs, works
// in: a "cd", "pushd" or "popd", a "-C" (git, make, tar) or a git option naming its
// directories. A program that changes directory on its own says nothing of it here.
bool changes_directory(std::string_view command) {
  for (const std::string_view word :
       {"cd", "pushd", "popd", "-C", "--git-dir", "--work-tree", "--directory", "chdir"}) {
    if (names_word(command, word)) return true;
  }
  return false;
}

bool listed(const std::vector<std::string>& list, std::string_view path) {
  return std::find(list.begin(), list.end(), path) != list.end();
}

// The path `named` as it stands, absolute, taken from `dir` when relative.
std::string absolute_from(std::string_view named, std::string_view dir) {
  return named.starts_with('/') ? normal_text(named) : normal_text(joined_path(dir, named));
}

// `path` quoted for a POSIX shell: between apostrophes, each of its own written '\''.
std::string shell_quote(std::string_view path) {
  return "'" + text::replace_all(path, "'", "'\\''") + "'";
}

// The whole of the regular file `path` (no link at its name), of at most kComparedMax bytes;
// nothing when it is missing, no regular file, or larger.
std::optional<std::string> small_file(const std::filesystem::path& path) {
  auto read = base::read_regular_file(*base::real_file_ops(), path.string(), kComparedMax,
                                      base::read_only(false));
  if (!read) return std::nullopt;
  return std::move(*read);
}

// Whether the git directory `candidate` is a copy of the git directory `held`: the same
// HEAD, and the same index, or with none, the same configuration (as it was, when the
// check has set the copy's aside).
bool copies_git_dir(const std::filesystem::path& held, const std::filesystem::path& candidate) {
  const auto head = small_file(held / "HEAD");
  if (!head || small_file(candidate / "HEAD") != head) return false;
  if (const auto index = small_file(held / "index")) {
    return small_file(candidate / "index") == index;
  }
  const auto config = small_file(held / "config");
  return config && (small_file(candidate / "config") == config ||
                    small_file(candidate / "config.vesk-set-aside") == config);
}

// Whether the repository top `top`, whose git directory `git_dir` is held read-only, holds
// nothing now that a command could have removed: each of its entries is walled (the git
// directory itself, a name held read-only or in place). Read through a descriptor opened
// with no link at its name; a top with more than kTopEntriesRead entries holds files.
bool emptied_top(const std::string& top, const Walled& walled) {
  const int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const base::DirHandle dir(::fdopendir(fd));
  if (!dir) {
    ::close(fd);
    return false;
  }
  size_t seen = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (++seen > kTopEntriesRead) return false;
    const std::string path = joined_path(top, name);
    if (!listed(walled.read_only, path) && !listed(walled.in_place, path)) return false;
  }
  return true;
}

// The top of a repository the run made that holds a copy of the held git directory
// `git_dir` (a directory of the same name whose git directory copies_git_dir takes for
// one, not walled: it did not exist at the start), found by a walk breadth first from each
// of `roots`, following no link, entering no git directory, kCopySearchDirs directories at
// most. Empty when none is found.
std::string find_copy(const std::string& git_dir, const std::vector<std::string>& roots,
                      const Walled& walled) {
  const std::string name = std::filesystem::path(git_dir).filename().string();
  std::set<std::string> seen;
  std::deque<std::string> queue;
  for (const std::string& root : roots) {
    if (seen.insert(root).second) queue.push_back(root);
  }
  for (size_t walked = 0; !queue.empty() && walked < kCopySearchDirs; ++walked) {
    const std::string dir_path = std::move(queue.front());
    queue.pop_front();
    const int fd = ::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    const base::DirHandle dir(::fdopendir(fd));
    if (!dir) {
      ::close(fd);
      continue;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
      const std::string_view entry_name(entry->d_name);
      if (entry_name == "." || entry_name == "..") continue;
      struct stat st {};
      if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
        continue;
      }
      const std::string path = joined_path(dir_path, entry_name);
      if (entry_name == name) {
        if (path != git_dir && !listed(walled.read_only, path) && copies_git_dir(git_dir, path)) {
          return dir_path;
        }
        continue;
      }
      if (entry_name == ".git" || listed(walled.read_only, path)) continue;
      if (seen.insert(path).second) queue.push_back(path);
    }
  }
  return {};
}

// Where the copy of a repository whose top is `top` is looked for: the call's directory,
// the writable directory the top lies in (above the highest directory held in place on
// its way), and the run's private /tmp.
std::vector<std::string> copy_roots(std::string_view cwd, const std::string& top,
                                    const Walled& walled) {
  std::string above = std::filesystem::path(top).parent_path().string();
  for (std::string at = above; at.size() > 1; at = std::filesystem::path(at).parent_path()) {
    if (listed(walled.in_place, at)) above = std::filesystem::path(at).parent_path().string();
  }
  std::vector<std::string> roots{normal_text(cwd)};
  for (const std::string& root : {above, walled.private_tmp}) {
    if (root.empty()) continue;
    if (std::none_of(roots.begin(), roots.end(),
                     [&](const std::string& r) { return is_within(root, r); })) {
      roots.push_back(root);
    }
  }
  return roots;
}

}  // namespace

std::optional<RefusedAt> walled_at(std::string_view named, std::string_view cwd,
                                   const Walled& walled) {
  // The home directory holds no walled tree; a word of no path is no path.
  if (named.empty() || named.starts_with('~')) return std::nullopt;
  const std::string path = absolute_from(named, cwd);
  if (listed(walled.settings, path)) return RefusedAt{.path = path, .settings = true};
  const std::string* within = nullptr;
  for (const std::string& w : walled.read_only) {
    if (is_within(path, w) && (!within || w.size() > within->size())) within = &w;
  }
  if (within) return RefusedAt{.path = *within};
  for (const std::string& w : walled.in_place) {
    if (path == w) return RefusedAt{.path = w, .in_place = true};
  }
  return std::nullopt;
}

std::vector<RefusedAt> refused_walled_paths(std::string_view output, std::string_view command,
                                            std::string_view cwd, const Walled& walled) {
  std::vector<RefusedAt> out;
  const auto add = [&](RefusedAt at) {
    if (std::find(out.begin(), out.end(), at) == out.end()) out.push_back(std::move(at));
  };
  const bool cwd_kept = !changes_directory(command);
  // git names a path from the top of the repository it runs in.
  std::optional<std::string> git_top;
  const auto git_base = [&]() -> const std::string& {
    if (!git_top) {
      const auto above = tools::repository_above(std::filesystem::path(normal_text(cwd)));
      git_top = above ? normal_text(above->top.native()) : normal_text(cwd);
    }
    return *git_top;
  };
  // The walled paths' names, taken apart once, when first needed; the sandbox's own files
  // (placeholders, exclude copies) after the others.
  std::vector<std::pair<const std::string*, std::vector<std::string_view>>> walled_names;
  const auto may_lie_in_any = [&](std::string_view named) {
    std::vector<std::string> found;
    const std::vector<std::string_view> names = path_names(named);
    if (names.empty()) return found;
    if (walled_names.empty()) {
      for (const std::vector<std::string>* list : {&walled.read_only, &walled.in_place}) {
        for (const std::string& w : *list) walled_names.emplace_back(&w, path_names(w));
      }
    }
    std::vector<std::string> own;
    for (const auto& [w, tail] : walled_names) {
      if (!may_lie_in(names, tail, listed(walled.in_place, *w))) continue;
      (listed(walled.own, *w) ? own : found).push_back(*w);
    }
    return found.empty() ? own : found;
  };
  // A relative path the output named: with the walled path it reaches from where the call
  // ran, when the command changed no directory, else with those it may reach.
  const auto relative = [&](const std::string& named, bool from_git) -> std::optional<RefusedAt> {
    if (cwd_kept) {
      if (auto at = walled_at(named, from_git ? git_base() : std::string(cwd), walled)) {
        // git's own path is its repository's, whatever directory the command was in.
        if (at->settings || from_git) return at;
        return RefusedAt{.path = named,
                         .in_place = at->in_place,
                         .as_named = true,
                         .definite = true,
                         .held = {at->path}};
      }
    }
    std::vector<std::string> held = may_lie_in_any(named);
    if (held.empty()) return std::nullopt;
    return RefusedAt{.path = named, .as_named = true, .held = std::move(held)};
  };
  // A temporary file renamed over a held file (refused: that is a mount point): the held
  // files of the directory it lies in, those the command names first, else all of them.
  const auto renamed_over = [&](std::string_view named) {
    const size_t slash = named.rfind('/');
    const std::string_view dir_named = slash == std::string_view::npos ? "" : named.substr(0, slash);
    const std::string dir = named.starts_with('/') ? normal_text(dir_named.empty() ? "/" : dir_named)
                                                   : normal_text(joined_path(cwd, dir_named));
    // A few: each is looked for in the command's text.
    std::vector<std::pair<const std::string*, bool>> held;
    std::vector<std::pair<const std::string*, bool>> named_held;
    for (const auto& [list, in_place] : {std::pair{&walled.read_only, false},
                                         std::pair{&walled.in_place, true},
                                         std::pair{&walled.settings, false}}) {
      for (const std::string& w : *list) {
        const size_t last = w.rfind('/');
        if (held.size() >= kHeldLooked || last == std::string::npos ||
            std::string_view(w).substr(0, std::max<size_t>(last, 1)) != dir) {
          continue;
        }
        const bool mine = listed(walled.own, w);
        if (names_word(command, std::filesystem::path(w).filename().native())) {
          if (named_held.size() < kListedMost) named_held.emplace_back(&w, in_place);
        } else if (!mine) {
          held.emplace_back(&w, in_place);
        }
      }
    }
    if (named_held.empty() && held.size() <= kListedMost) named_held = std::move(held);
    for (const auto& [w, in_place] : named_held) {
      if (listed(walled.settings, *w)) {
        add(RefusedAt{.path = *w, .settings = true});
      } else if (named.starts_with('/')) {
        add(RefusedAt{.path = *w, .in_place = in_place});
      } else {
        // Relative: the held file as the output would have named it.
        const std::string name = std::filesystem::path(*w).filename().native();
        add(RefusedAt{.path = dir_named.empty() ? name : std::string(dir_named) + "/" + name,
                      .as_named = true,
                      .definite = cwd_kept,
                      .held = {*w}});
      }
    }
  };
  std::vector<std::string> removed;  // what mv could not remove
  (void)any_refusal_line(output, [&](std::string_view line, Refusal refusal) {
    // mv removing what it copied: read from the tree below, once every line is in.
    if (line.starts_with("mv: cannot remove ")) {
      for (const NamedPath& named : named_paths(line)) {
        if (reads_as_path(named)) {
          removed.push_back(named.text);
          break;
        }
      }
      return false;
    }
    const bool from_git = git_line(line);
    // The ref git could not lock is no path.
    std::string ref;
    if (const size_t lock = line.find("cannot lock ref "); from_git && lock != std::string_view::npos) {
      size_t end = 0;
      ref = shell_quoted(line, lock + 16, end).value_or("");
    }
    const size_t before = out.size();
    std::optional<std::string> first;  // the first word that reads as a path
    for (const NamedPath& named : named_paths(line)) {
      // The home directory holds no walled tree.
      if (named.text.starts_with('~') || (!ref.empty() && named.text == ref)) continue;
      if (named.text.starts_with('/')) {
        if (!first) first = named.text;
        if (auto at = walled_at(named.text, "/", walled)) add(std::move(*at));
        continue;
      }
      if (!reads_as_path(named)) continue;  // a word of no path is not named on a guess
      if (!first) first = named.text;
      if (auto at = relative(named.text, from_git)) add(std::move(*at));
    }
    // A rename refused that named nothing walled: a temporary file renamed over one.
    if (refusal == Refusal::Busy && out.size() == before && first) renamed_over(*first);
    return false;
  });
  if (removed.empty()) return out;
  // Each held git directory mv failed to remove, by every path it named, whose repository's
  // working files all went: one line for it. The first path no such one explains gets the
  // line any refusal there would.
  std::vector<bool> explained(removed.size(), false);
  std::vector<std::vector<std::string_view>> names;
  for (const std::string& r : removed) names.push_back(path_names(r));
  size_t looked = 0;
  for (const std::string& w : walled.read_only) {
    if (listed(walled.own, w)) continue;
    const std::vector<std::string_view> tail = path_names(w);
    std::vector<size_t> hits;
    for (size_t i = 0; i < removed.size(); ++i) {
      const bool hit = removed[i].starts_with('/')
                           ? is_within(normal_text(removed[i]), w)
                           : (cwd_kept && is_within(absolute_from(removed[i], cwd), w)) ||
                                 may_lie_in(names[i], tail, false);
      if (hit) hits.push_back(i);
    }
    if (hits.empty() || ++looked > kTopsLooked) continue;
    const std::string top = std::filesystem::path(w).parent_path().string();
    if (!emptied_top(top, walled)) continue;
    for (const size_t i : hits) explained[i] = true;
    add(RefusedAt{.path = w, .half_moved = true, .copy = find_copy(w, copy_roots(cwd, top, walled),
                                                                   walled)});
  }
  for (size_t i = 0; i < removed.size(); ++i) {
    if (explained[i]) continue;
    if (removed[i].starts_with('/')) {
      if (auto at = walled_at(removed[i], "/", walled)) add(std::move(*at));
    } else if (auto at = relative(removed[i], false)) {
      add(std::move(*at));
    }
    break;
  }
  return out;
}

std::string refused_write_line(const RefusedAt& refused, std::string_view cwd) {
  if (refused.settings) {
    return fmt::format("{} is a settings file of vesk, held read-only in this sandboxed run so "
                       "that no command changes the settings the next start reads; the user can "
                       "change it in their own terminal",
                       refused.path);
  }
  if (refused.as_named) {
    const size_t shown = std::min(refused.held.size(), kListedMost);
    std::string held = fmt::format(
        "{}", fmt::join(refused.held.begin(),
                        refused.held.begin() + static_cast<ptrdiff_t>(shown), ", "));
    if (refused.held.size() > shown) held += fmt::format(" and {} more", refused.held.size() - shown);
    const bool below = std::all_of(refused.held.begin(), refused.held.end(),
                                   [&](const std::string& h) { return is_within(h, cwd); });
    return fmt::format("the write to {} (a path from the directory the command was in) was "
                       "refused: it {} what this sandboxed run holds {}, what the user's git "
                       "reads ({}: {}); the user can make that change in their own terminal",
                       refused.path, refused.definite ? "lies in" : "may lie in",
                       !refused.definite ? "read-only or in place"
                       : refused.in_place ? "in place"
                                          : "read-only",
                       below ? fmt::format("held at or below {}", cwd) : std::string("held at"),
                       held);
  }
  if (refused.in_place) {
    return fmt::format("{} is held in place in this sandboxed run (it leads to what the user's "
                       "git or the next start reads), so it cannot be moved or removed; the user "
                       "can do that in their own terminal",
                       refused.path);
  }
  if (refused.half_moved) {
    // What stays is left out of the copy back, and so is the name the check sets a copied
    // ".git" file aside under. Nothing is written over: tar's -k keeps every file that is
    // there.
    const std::filesystem::path held(refused.path);
    const std::string top = held.parent_path().string();
    const std::string name = held.filename().string();
    const std::string back = fmt::format(
        "tar -C {} --exclude=./{} --exclude=./{}.vesk-set-aside -cf - . | tar -C {} -xkf -",
        shell_quote(refused.copy.empty() ? "COPY" : refused.copy), name, name, shell_quote(top));
    std::string line = fmt::format(
        "half done: a move of the repository at {0} copied its files and then deleted them "
        "there, all but its git directory {1}, which this sandboxed run holds read-only (the "
        "user's git reads it). First put the files back: `{2}`",
        top, refused.path, back);
    if (refused.copy.empty()) {
      line += fmt::format(", with COPY where the command moved it; if no copy is left, the user "
                          "can have git restore the committed files in their own terminal "
                          "(`git -C {} checkout -- .`: {} holds nothing else)",
                          shell_quote(top), top);
    } else {
      line += fmt::format(
          ". Then the copy at {0} (a repository this run made) is to go: `rm -rf -- {1}` in this "
          "run; once the run has ended the user removes it in their own terminal, as every "
          "later run holds its git directory read-only",
          refused.copy, shell_quote(refused.copy));
    }
    return line;
  }
  return fmt::format("{} is held read-only in this sandboxed run (the user's git reads it), so "
                     "the write was refused; the user can make that change in their own terminal",
                     refused.path);
}

bool git_refused_unnamed(std::string_view output) {
  return any_refusal_line(output, [](std::string_view line, Refusal refusal) {
    if (refusal == Refusal::Busy || !git_line(line)) return false;
    const std::vector<NamedPath> words = named_paths(line);
    return std::none_of(words.begin(), words.end(), reads_as_path);
  });
}

std::optional<std::string> read_only_repository_line(std::string_view cwd) {
  const auto above = tools::repository_above(std::filesystem::path(normal_text(cwd)));
  // A read-only mount answers EROFS whatever the file's own permissions say.
  if (!above || ::access(above->git_dir.c_str(), W_OK) == 0 || errno != EROFS) {
    return std::nullopt;
  }
  return fmt::format("the git directory {} of the repository this call started in is read-only "
                     "in this sandboxed run, and git fails there on a write it needs, at times "
                     "without a word (git stash exits 1 and says nothing); the user can run the "
                     "command in their own terminal",
                     normal_text(above->git_dir.native()));
}

std::optional<std::string> read_only_cwd_refusal_line(std::string_view output,
                                                      std::string_view cwd,
                                                      const Walled& walled) {
  if (walled.read_only_cwd.empty() || !is_within(normal_text(cwd), walled.read_only_cwd)) {
    return std::nullopt;
  }
  const bool refused = any_refusal_line(
      output, [](std::string_view, Refusal refusal) { return refusal == Refusal::ReadOnly; });
  if (!refused) return std::nullopt;
  return "the write was refused: " + read_only_cwd_line(walled.read_only_cwd);
}

}  // namespace vesk::sandbox
