#include "core/sandbox/refusal_lines.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <optional>
#include <ranges>
#include <set>
#include <span>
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

bool blank(char c) { return c == ' ' || c == '\t'; }

// The character a backslash escape of bash's $'...' quoting stands for, from `at` (just past
// the backslash) in `s`; `at` is moved past it.
char ansi_c_escape(std::string_view s, size_t& at) {
  // Up to `most` digits in `base` (none: 0), the low byte of their value.
  const auto digits = [&](int base, size_t most) {
    unsigned value = 0;
    const char* const end = s.data() + std::min(s.size(), at + most);
    at = static_cast<size_t>(std::from_chars(s.data() + at, end, value, base).ptr - s.data());
    return static_cast<char>(value & 0xff);
  };
  if (at >= s.size()) return '\\';
  const char c = s[at];
  if (c >= '0' && c <= '7') return digits(8, 3);
  ++at;
  if (c == 'x') return digits(16, 2);
  // \\ \' \" \? and any other character stand for themselves.
  const size_t letter = std::string_view("abeEfnrtv").find(c);
  return letter == std::string_view::npos ? c : "\a\b\x1b\x1b\f\n\r\t\v"[letter];
}

// The word a shell's quoting spells from `at` in `line`, as coreutils quotes a name in a
// locale that cannot show it ('/tmp/c dir '$'\303\251''/x'): '...' pieces as they stand,
// $'...' pieces with their escapes read, "..." pieces, and backslash-escaped characters
// between them; it ends at anything else. `end`, when given, is set past what it read. Nothing
// when a quote is left open.
std::optional<std::string> shell_quoted(std::string_view line, size_t at, size_t* end = nullptr) {
  std::string out;
  while (at < line.size()) {
    if (line[at] == '\'') {
      const size_t close = line.find('\'', at + 1);
      if (close == std::string_view::npos) return std::nullopt;
      out.append(line.substr(at + 1, close - at - 1));
      at = close + 1;
    } else if (line.substr(at).starts_with("$'")) {
      for (at += 2; at < line.size() && line[at] != '\'';) {
        out += line[at] == '\\' ? ansi_c_escape(line, ++at) : line[at++];
      }
      if (at++ >= line.size()) return std::nullopt;
    } else if (line[at] == '"') {
      for (++at; at < line.size() && line[at] != '"'; ++at) {
        // Within "...", a backslash escapes only these.
        if (line[at] == '\\' && at + 1 < line.size() &&
            std::string_view("\\\"$`").find(line[at + 1]) != std::string_view::npos) {
          ++at;
        }
        out += line[at];
      }
      if (at++ >= line.size()) return std::nullopt;
    } else if (line[at] == '\\' && at + 1 < line.size() && !blank(line[at + 1])) {
      out += line[at + 1];
      at += 2;
    } else {
      break;
    }
  }
  if (end) *end = at;
  return out;
}

// The words of `line` that may name a path, of the first kWordsLooked words: what a shell's
// quoting spells ('x', "x", '/a '$'\303\251'), what stands between other quotes (`x`, or the
// typographic ones a UTF-8 locale gives: "‘x’"), and each word with the quotes and the colon
// or comma at its ends taken off. Of these, those that read as a path: quoted, holding a "/",
// or starting with "." (a word of no path is not named on a guess).
std::vector<std::string> named_paths(std::string_view line) {
  std::vector<std::string> out;
  size_t words = 0;
  const auto add = [&](std::string_view text, bool quoted) {
    if (text.empty() || words >= kWordsLooked) return;
    ++words;
    if (quoted || text.starts_with('.') || text.contains('/')) out.emplace_back(text);
  };
  // A shell's quoting starts a word (after a blank, "(" or "="): an apostrophe inside
  // one ("couldn't") starts none.
  for (size_t at = 0, end = 0; at < line.size() && words < kWordsLooked; at = end) {
    const bool opens = line[at] == '\'' || line[at] == '"' || line.substr(at).starts_with("$'");
    end = at + 1;  // past the word, when one starts here
    if (opens && (at == 0 || std::string_view(" \t(=").contains(line[at - 1]))) {
      if (auto word = shell_quoted(line, at, &end)) add(*word, true);
    }
  }
  constexpr std::pair<std::string_view, std::string_view> kQuotes[] = {
      {"`", "`"}, {"\u2018", "\u2019"}, {"\u201c", "\u201d"}};
  for (const auto& [open, close] : kQuotes) {
    for (size_t at = line.find(open), end = 0; at != std::string_view::npos;
         at = line.find(open, end + close.size())) {
      end = line.find(close, at + open.size());
      if (end == std::string_view::npos) break;
      add(line.substr(at + open.size(), end - at - open.size()), true);
    }
  }
  constexpr std::string_view kTrimmed[] = {"'",      "\"",     "`",      ":",     ",",
                                           "\u2018", "\u2019", "\u201c", "\u201d"};
  for (size_t begin = line.find_first_not_of(" \t"), end = 0;
       begin != std::string_view::npos && words < kWordsLooked;
       begin = line.find_first_not_of(" \t", end)) {
    end = std::min(line.find_first_of(" \t", begin), line.size());
    std::string_view word = line.substr(begin, end - begin);
    for (size_t before = 0; before != word.size();) {
      before = word.size();
      for (const std::string_view t : kTrimmed) {
        if (word.starts_with(t)) word.remove_prefix(t.size());
        if (word.ends_with(t)) word.remove_suffix(t.size());
      }
    }
    add(word, false);
  }
  return out;
}

// Whether `line` is git's own ("error: ...", "fatal: ...").
bool git_line(std::string_view line) {
  return line.starts_with("fatal: ") || line.starts_with("error: ");
}

// What one line of output reports.
enum class Refusal { None, ReadOnly, Busy, Git };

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
    // A write refused: "Read-only file system"; "Device or resource busy"; or git's own words
    // for a write in its directory that failed, which name no errno ("cannot lock ref",
    // "unable to create directory for").
    const Refusal refusal = line.contains("Read-only file system")     ? Refusal::ReadOnly
                            : line.contains("Device or resource busy") ? Refusal::Busy
                            : git_line(line) && (line.contains("cannot lock ref ") ||
                                                 line.contains("unable to create directory for "))
                                ? Refusal::Git
                                : Refusal::None;
    if (refusal == Refusal::None) continue;
    ++refusals;
    if (fn(line, refusal)) return true;
  }
  return false;
}

// The names of a relative `path` ("a/./b" gives "a", "b"), leaving out "..", "." and empty ones.
std::vector<std::string_view> path_names(std::string_view path) {
  std::vector<std::string_view> out;
  for (const auto piece : std::views::split(path, '/')) {
    const std::string_view name(piece.begin(), piece.end());
    if (!name.empty() && name != "." && name != "..") out.push_back(name);
  }
  return out;
}

// Whether the relative path whose names are `names` may lie in the walled path whose
// names are `tail`, from some directory: its leading names are the walled path's last
// ones (all of them for one held in place, which is itself the walled path).
bool may_lie_in(const std::vector<std::string_view>& names,
                const std::vector<std::string_view>& tail, bool in_place) {
  for (size_t k = in_place ? names.size() : 1; k <= names.size() && k <= tail.size(); ++k) {
    if (std::ranges::equal(std::span(names).first(k), std::span(tail).last(k))) return true;
  }
  return false;
}

// Whether the word `name` stands in `text` as a word of its own (not inside a longer name).
bool names_word(std::string_view text, std::string_view name) {
  const auto name_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  };
  for (size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
    const size_t end = at + name.size();
    if ((at == 0 || !name_char(text[at - 1])) && (end == text.size() || !name_char(text[end]))) {
      return true;
    }
  }
  return false;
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
  return read ? std::optional(std::move(*read)) : std::nullopt;
}

// Whether the git directory `candidate` is a copy of the git directory `held`: the same
// HEAD, and the same index, or with none, the same configuration (as it was, when the
// check has set the copy's aside).
bool copies_git_dir(const std::filesystem::path& held, const std::filesystem::path& candidate) {
  const auto head = small_file(held / "HEAD");
  if (!head || small_file(candidate / "HEAD") != head) return false;
  if (auto index = small_file(held / "index")) return small_file(candidate / "index") == index;
  const auto config = small_file(held / "config");
  return config && (small_file(candidate / "config") == config ||
                    small_file(candidate / "config.vesk-set-aside") == config);
}

// Whether the repository top `top`, whose git directory `git_dir` is held read-only, holds
// nothing now that a command could have removed: each of its entries is walled (the git
// directory itself, a name held read-only or in place). Read through a descriptor opened
// with no link at its name; a top with more than kTopEntriesRead entries holds files.
// The directory `path` open to be read, opened with no link at its name; null when it cannot be.
base::DirHandle open_dir(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  base::DirHandle dir(fd < 0 ? nullptr : ::fdopendir(fd));
  if (fd >= 0 && !dir) ::close(fd);
  return dir;
}

bool emptied_top(const std::string& top, const Walled& walled) {
  const base::DirHandle dir = open_dir(top);
  if (!dir) return false;
  size_t seen = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    const std::string path = joined_path(top, name);
    if (++seen > kTopEntriesRead ||
        (!list_contains(walled.read_only, path) && !list_contains(walled.in_place, path))) {
      return false;
    }
  }
  return true;
}

// The top of a repository the run made that holds a copy of the held git directory
// `git_dir` (a directory of the same name whose git directory copies_git_dir takes for
// one, not walled: it did not exist at the start), found by a walk breadth first, following
// no link, entering no git directory, kCopySearchDirs directories at most, from each of: the
// call's directory `cwd`, the writable directory the repository's top lies in (above the
// highest directory held in place on its way), and the run's private /tmp. Empty when none
// is found.
std::string find_copy(const std::string& git_dir, std::string_view cwd, const Walled& walled) {
  const std::filesystem::path held(git_dir);
  std::filesystem::path above = held.parent_path().parent_path();
  for (std::filesystem::path at = above; at.native().size() > 1; at = at.parent_path()) {
    if (list_contains(walled.in_place, at.native())) above = at.parent_path();
  }
  // Each once: none lies in another.
  std::deque<std::string> queue{normal_text(cwd)};
  for (const std::string& root : {above.string(), walled.private_tmp}) {
    if (!root.empty() &&
        std::ranges::none_of(queue, [&](const std::string& r) { return is_within(root, r); })) {
      queue.push_back(root);
    }
  }
  std::set<std::string> seen(queue.begin(), queue.end());
  const std::string name = held.filename().string();
  for (size_t walked = 0; !queue.empty() && walked < kCopySearchDirs; ++walked) {
    const std::string dir_path = std::move(queue.front());
    queue.pop_front();
    const base::DirHandle dir = open_dir(dir_path);
    if (!dir) continue;
    while (const dirent* entry = ::readdir(dir.get())) {
      const std::string_view entry_name(entry->d_name);
      if (entry_name == "." || entry_name == "..") continue;
      struct stat st {};
      if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISDIR(st.st_mode)) {
        continue;
      }
      const std::string path = joined_path(dir_path, entry_name);
      const bool walled_dir = list_contains(walled.read_only, path);
      if (entry_name == name && path != git_dir && !walled_dir && copies_git_dir(git_dir, path)) {
        return dir_path;
      }
      if (entry_name == name || entry_name == ".git" || walled_dir) continue;
      if (seen.insert(path).second) queue.push_back(path);
    }
  }
  return {};
}

}  // namespace

std::optional<RefusedAt> walled_at(std::string_view named, std::string_view cwd,
                                   const Walled& walled) {
  // The home directory holds no walled tree; a word of no path is no path.
  if (named.empty() || named.starts_with('~')) return std::nullopt;
  const std::string path = absolute_from(named, cwd);
  if (list_contains(walled.settings, path)) return RefusedAt{.path = path, .settings = true};
  const std::string* within = nullptr;
  for (const std::string& w : walled.read_only) {
    if (is_within(path, w) && (!within || w.size() > within->size())) within = &w;
  }
  if (within) return RefusedAt{.path = *within};
  if (list_contains(walled.in_place, path)) return RefusedAt{.path = path, .in_place = true};
  return std::nullopt;
}

std::vector<RefusedAt> refused_walled_paths(std::string_view output, std::string_view command,
                                            std::string_view cwd, const Walled& walled) {
  std::vector<RefusedAt> out;
  const auto add = [&](RefusedAt at) {
    if (std::find(out.begin(), out.end(), at) == out.end()) out.push_back(std::move(at));
  };
  // Whether the command's text leaves the directory it, and each program it runs, works in as
  // it is: no "cd", "pushd" or "popd", no "-C" (git, make, tar), no git option naming its
  // directories. A program that changes directory on its own says nothing of it here.
  constexpr std::string_view kChangesDirectory[] = {
      "cd", "pushd", "popd", "-C", "--git-dir", "--work-tree", "--directory", "chdir"};
  const bool cwd_kept = std::ranges::none_of(
      kChangesDirectory, [&](std::string_view word) { return names_word(command, word); });
  // git names a path from the top of the repository it runs in: found when first needed.
  std::string git_top;
  // The walled paths' names, taken apart once, when first needed.
  std::vector<std::pair<const std::string*, std::vector<std::string_view>>> walled_names;
  // A path the output named: an absolute one by the walled path it lies in; a relative one
  // with the walled path it reaches from where the call ran, when the command changed no
  // directory, else with those it may reach.
  const auto named_at = [&](const std::string& named, bool from_git) -> std::optional<RefusedAt> {
    if (named.starts_with('/')) return walled_at(named, "/", walled);
    if (cwd_kept && from_git && git_top.empty()) {
      git_top = enclosing_top(cwd);
      if (git_top.empty()) git_top = normal_text(cwd);
    }
    if (auto at = cwd_kept ? walled_at(named, from_git ? git_top : std::string(cwd), walled)
                           : std::nullopt) {
      // git's own path is its repository's, whatever directory the command was in.
      if (at->settings || from_git) return at;
      at->held = {std::exchange(at->path, named)};
      at->as_named = at->definite = true;
      return at;
    }
    const std::vector<std::string_view> names = path_names(named);
    if (names.empty()) return std::nullopt;
    if (walled_names.empty()) {
      for (const std::vector<std::string>* list : {&walled.read_only, &walled.in_place}) {
        for (const std::string& w : *list) walled_names.emplace_back(&w, path_names(w));
      }
    }
    std::vector<std::string> held;
    for (const auto& [w, tail] : walled_names) {
      if (may_lie_in(names, tail, list_contains(walled.in_place, *w))) held.push_back(*w);
    }
    // The sandbox's own files (placeholders, exclude copies) only where nothing else is.
    const auto own = [&](const std::string& w) { return list_contains(walled.own, w); };
    if (!std::ranges::all_of(held, own)) std::erase_if(held, own);
    if (held.empty()) return std::nullopt;
    return RefusedAt{.path = named, .as_named = true, .held = std::move(held)};
  };
  // A temporary file renamed over a held file (refused: that is a mount point): the held
  // files of the directory it lies in, those the command names first, else all of them.
  const auto renamed_over = [&](std::string_view named) {
    // The directory as named, with its "/" ("" for none: npos + 1 is 0), and as it stands.
    const std::string_view dir_named = named.substr(0, named.rfind('/') + 1);
    const std::string dir = absolute_from(dir_named, cwd);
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
        if (names_word(command, std::string_view(w).substr(last + 1))) {
          if (named_held.size() < kListedMost) named_held.emplace_back(&w, in_place);
        } else if (!list_contains(walled.own, w)) {
          held.emplace_back(&w, in_place);
        }
      }
    }
    if (named_held.empty() && held.size() <= kListedMost) named_held = std::move(held);
    for (const auto& [w, in_place] : named_held) {
      if (list_contains(walled.settings, *w)) {
        add(RefusedAt{.path = *w, .settings = true});
      } else if (named.starts_with('/')) {
        add(RefusedAt{.path = *w, .in_place = in_place});
      } else {
        // Relative: the held file as the output would have named it, in the directory named.
        add(RefusedAt{.path = std::string(dir_named) + w->substr(w->rfind('/') + 1),
                      .as_named = true,
                      .definite = cwd_kept,
                      .held = {*w}});
      }
    }
  };
  std::vector<std::string> removed;  // what mv could not remove
  (void)any_refusal_line(output, [&](std::string_view line, Refusal refusal) {
    const std::vector<std::string> paths = named_paths(line);
    // mv removing what it copied: read from the tree below, once every line is in.
    if (line.starts_with("mv: cannot remove ")) {
      if (!paths.empty()) removed.push_back(paths.front());
      return false;
    }
    const bool from_git = git_line(line);
    // The ref git could not lock is no path.
    const size_t lock = from_git ? line.find("cannot lock ref ") : std::string_view::npos;
    const std::string ref =
        lock == std::string_view::npos ? "" : shell_quoted(line, lock + 16).value_or("");
    const size_t before = out.size();
    std::optional<std::string> first;  // the first path taken
    for (const std::string& named : paths) {
      // The home directory holds no walled tree.
      if (named.starts_with('~') || (!ref.empty() && named == ref)) continue;
      if (!first) first = named;
      if (auto at = named_at(named, from_git)) add(std::move(*at));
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
    if (list_contains(walled.own, w)) continue;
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
    if (!emptied_top(std::filesystem::path(w).parent_path().string(), walled)) continue;
    for (const size_t i : hits) explained[i] = true;
    add(RefusedAt{.path = w, .half_moved = true, .copy = find_copy(w, cwd, walled)});
  }
  const auto unexplained = std::find(explained.begin(), explained.end(), false);
  if (unexplained == explained.end()) return out;
  if (auto at = named_at(removed[unexplained - explained.begin()], false)) add(std::move(*at));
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
    std::string held = fmt::format("{}", fmt::join(std::span(refused.held).first(shown), ", "));
    if (refused.held.size() > shown) held += fmt::format(" and {} more", refused.held.size() - shown);
    const bool below =
        std::ranges::all_of(refused.held, [&](const std::string& h) { return is_within(h, cwd); });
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
    return fmt::format(
               "half done: a move of the repository at {0} copied its files and then deleted "
               "them there, all but its git directory {1}, which this sandboxed run holds "
               "read-only (the user's git reads it). First put the files back: `tar -C {2} "
               "--exclude=./{3} --exclude=./{3}.vesk-set-aside -cf - . | tar -C {4} -xkf -`",
               top, refused.path, shell_quote(refused.copy.empty() ? "COPY" : refused.copy),
               held.filename().string(), shell_quote(top)) +
           (refused.copy.empty()
                ? fmt::format(", with COPY where the command moved it; if no copy is left, the "
                              "user can have git restore the committed files in their own "
                              "terminal (`git -C {} checkout -- .`: {} holds nothing else)",
                              shell_quote(top), top)
                : fmt::format(". Then the copy at {0} (a repository this run made) is to go: "
                              "`rm -rf -- {1}` in this run; once the run has ended the user "
                              "removes it in their own terminal, as every later run holds its "
                              "git directory read-only",
                              refused.copy, shell_quote(refused.copy)));
  }
  return fmt::format("{} is held read-only in this sandboxed run (the user's git reads it), so "
                     "the write was refused; the user can make that change in their own terminal",
                     refused.path);
}

bool git_refused_unnamed(std::string_view output) {
  return any_refusal_line(output, [](std::string_view line, Refusal refusal) {
    return refusal != Refusal::Busy && git_line(line) && named_paths(line).empty();
  });
}

std::optional<std::string> read_only_repository_line(std::string_view cwd) {
  const auto above = tools::repository_above(std::filesystem::path(normal_text(cwd)));
  // A read-only mount answers EROFS whatever the file's own permissions say.
  if (!above || ::access(above->git_dir.c_str(), W_OK) == 0 || errno != EROFS) return std::nullopt;
  return fmt::format("the git directory {} of the repository this call started in is read-only "
                     "in this sandboxed run, and git fails there on a write it needs, at times "
                     "without a word (git stash exits 1 and says nothing); the user can run the "
                     "command in their own terminal",
                     normal_text(above->git_dir.native()));
}

std::optional<std::string> read_only_cwd_refusal_line(std::string_view output,
                                                      std::string_view cwd,
                                                      const Walled& walled) {
  if (walled.read_only_cwd.empty() || !is_within(normal_text(cwd), walled.read_only_cwd) ||
      !any_refusal_line(
          output, [](std::string_view, Refusal refusal) { return refusal == Refusal::ReadOnly; })) {
    return std::nullopt;
  }
  return "the write was refused: " + read_only_cwd_line(walled.read_only_cwd);
}

}  // namespace vesk::sandbox
