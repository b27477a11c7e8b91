#include "core/sandbox/sandbox_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/base/fileops.h"
#include "core/base/text.h"
#include "core/sandbox/sandbox_mount_check.h"
#include "core/sandbox/sandbox_mounts.h"
#include "core/tools/git_dir.h"

namespace vesk::sandbox {

namespace {

// How long the program waits for an answer: far beyond a check of the largest tree walked.
constexpr std::chrono::seconds kCheckAnswerBound{60};

// The number of a request that wants no answer (the first process's).
constexpr uint32_t kBackgroundRequest = 0;

// An answer, one packet: the number of the last request answered, whether the check failed, then
// the text of the failure, or the check's lines one after the other (each ended by a line break).
struct Answer {
  uint32_t number = 0;
  uint8_t failed = 0;
  char text[std::max(CheckFailure::kMaxText, kAnswerLinesMax + 64)];
};
constexpr size_t kAnswerHead = offsetof(Answer, text);

// Whether request `a` was sent no later than `b` (numbers wrap around).
bool not_after(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) <= 0; }

// Reads every request waiting on `fd`: whether any came, and the number of the last that wants an
// answer in `last` (left alone when none does). `closed` at the end of the channel.
bool take_requests(int fd, std::optional<uint32_t>& last, bool& closed) {
  bool asked = false;
  for (;;) {
    uint32_t number = 0;
    const ssize_t n = ::recv(fd, &number, sizeof number, MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(sizeof number)) {
      asked = true;
      if (number != kBackgroundRequest) last = number;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) continue;  // not a request: passed over
    closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    return asked;
  }
}

void send_answer(int fd, uint32_t number, const std::optional<CheckFailure>& failed,
                 const std::vector<std::string>& lines) {
  Answer answer;
  answer.number = number;
  size_t size = 0;
  if (failed) {
    // Never empty: an empty text would read as a passed check.
    const std::string_view text = failed->text().empty() ? "no reason given" : failed->text();
    std::memcpy(answer.text, text.data(), text.size());
    size = text.size();
    answer.failed = 1;
  } else {
    // As many whole lines as fit, then how many more there are.
    size_t taken = 0;
    for (const std::string& line : lines) {
      const std::string_view cut = text::prefix_bytes(line, kAnswerLinesMax - 1);
      if (size + cut.size() + 1 > kAnswerLinesMax) break;
      std::memcpy(answer.text + size, cut.data(), cut.size());
      size += cut.size();
      answer.text[size++] = '\n';
      ++taken;
    }
    if (taken < lines.size()) {
      const auto more = fmt::format_to_n(answer.text + size, sizeof answer.text - size,
                                         "({} more lines on the terminal)\n",
                                         lines.size() - taken);
      size += std::min(static_cast<size_t>(more.size), sizeof answer.text - size);
    }
  }
  while (::send(fd, &answer, kAnswerHead + size, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// The directory at or above `cwd` holding the nearest ".git"; nothing when none does.
std::optional<std::filesystem::path> nearest_dot_git(std::string_view cwd) {
  for (std::filesystem::path at = normal_text(cwd);; at = at.parent_path()) {
    struct stat st {};
    if (::lstat((at / ".git").c_str(), &st) == 0) return at;
    if (!at.has_relative_path()) return std::nullopt;
  }
}

// The socket kGitCheckFdVar names; -1 without one.
int named_socket() {
  const char* named = std::getenv(kGitCheckFdVar);
  const std::optional<int> fd = named ? descriptor_number(named) : std::nullopt;
  struct stat st {};
  return fd && ::fstat(*fd, &st) == 0 && S_ISSOCK(st.st_mode) ? *fd : -1;
}

// At most this many lines reporting a refusal are looked at in one output.
constexpr size_t kRefusalLinesLooked = 64;

// The record's text: the number of repositories, then each path behind the letter of
// its kind ('r' read-only, 'p' in place, 'e' the enclosing repository's top, 'c' the
// read-only working directory, 'u' the repository git cannot see), each ended by a NUL.

// At most this many words of one refusal line are taken for paths, and at most this
// many walled paths are listed in a line.
constexpr size_t kWordsLooked = 32;
constexpr size_t kListedMost = 8;
// At most this many held files of a directory are taken for what a temporary file was renamed over.
constexpr size_t kHeldLooked = 64;

// A word of a line that may name a path, and whether it stood between quotes.
struct NamedPath {
  std::string_view text;
  bool quoted = false;
};

// The words of `line` that may name a path: what stands between quotes (ASCII, or the
// typographic ones a UTF-8 locale gives: "‘x’"), and each word with the quotes and the
// colon or comma at its ends taken off; at most kWordsLooked of them.
std::vector<NamedPath> named_paths(std::string_view line) {
  std::vector<NamedPath> out;
  const auto add = [&](std::string_view text, bool quoted) {
    if (!text.empty() && out.size() < kWordsLooked) out.push_back({text, quoted});
  };
  constexpr std::pair<std::string_view, std::string_view> kQuotes[] = {
      {"'", "'"}, {"\"", "\""}, {"`", "`"}, {"\u2018", "\u2019"}, {"\u201c", "\u201d"}};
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
  return word.quoted || word.text.starts_with('.') || word.text.find('/') != std::string_view::npos;
}

// Whether `fn(line, busy)` holds for one of the first kRefusalLinesLooked lines of
// `output` that report a write refused: "Read-only file system", or, with `busy_too`,
// "Device or resource busy" (`busy`). A command refused over and over (a removal of a
// whole tree) says it on every line: the first lines that say it tell enough.
template <typename Fn>
bool any_refusal_line(std::string_view output, bool busy_too, const Fn& fn) {
  for (size_t refusals = 0; !output.empty() && refusals < kRefusalLinesLooked;) {
    const size_t end = output.find('\n');
    const std::string_view line = output.substr(0, end);
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    const bool busy = busy_too && line.find("Device or resource busy") != std::string_view::npos;
    if (!busy && line.find("Read-only file system") == std::string_view::npos) continue;
    ++refusals;
    if (fn(line, busy)) return true;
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

}  // namespace

CheckFailure::CheckFailure(std::string_view text) noexcept
    : size_(std::min(text.size(), kMaxText)) {
  std::memcpy(text_, text.data(), size_);
}

std::optional<CheckFailure> run_check(const std::function<void()>& check) noexcept {
  try {
    check();
    return std::nullopt;
  } catch (const std::exception& e) {
    return CheckFailure(e.what());
  } catch (...) {
    return CheckFailure("unknown exception");
  }
}

Result<CheckChannel> CheckChannel::open(std::vector<int>& inherited_fds) {
  const auto failed = [](int error) {
    return fail(Error::from_errno("cannot open the channel of the check after each command",
                                  error));
  };
  // Each request and answer is one packet: a read never takes half of one.
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return failed(errno);
  CheckChannel channel(ends[0], ends[1]);
  if (::fcntl(ends[1], F_SETFD, 0) != 0 || ::fcntl(ends[0], F_SETFL, O_NONBLOCK) != 0 ||
      ::setenv(kGitCheckFdVar, std::to_string(ends[1]).c_str(), 1) != 0) {
    return failed(errno);
  }
  inherited_fds.push_back(ends[1]);
  return channel;
}

CheckChannel::CheckChannel(CheckChannel&& other) noexcept
    : launcher_fd_(std::exchange(other.launcher_fd_, -1)),
      program_fd_(std::exchange(other.program_fd_, -1)) {}

CheckChannel::~CheckChannel() {
  if (launcher_fd_ >= 0) ::close(launcher_fd_);
  if (program_fd_ >= 0) ::close(program_fd_);
}

bool CheckChannel::serve(const CheckLines& check,
                         const std::function<void(bool answered)>& starts) {
  // The program's end stays open here while the backend starts; once it has the descriptor, this
  // process needs its copy no more, and the program's end going away reads as the channel's end.
  if (program_fd_ >= 0) {
    ::close(program_fd_);
    program_fd_ = -1;
  }
  std::optional<uint32_t> last;
  bool closed = false;
  if (!take_requests(launcher_fd_, last, closed)) return !closed;
  if (starts) starts(last.has_value());
  std::vector<std::string> lines;
  const std::optional<CheckFailure> failed = run_check([&] { lines = check(); });
  if (last) send_answer(launcher_fd_, *last, failed, lines);
  return true;
}

std::shared_ptr<LauncherCheck> LauncherCheck::take_from_environment() {
  const int fd = named_socket();
  ::unsetenv(kGitCheckFdVar);  // commands do not inherit it
  if (fd < 0) return nullptr;
  (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  auto check = std::make_shared<LauncherCheck>(fd, kCheckAnswerBound);
  if (const char* named = std::getenv(kWalledFdVar)) {
    const std::optional<int> walled_fd = descriptor_number(named);
    ::unsetenv(kWalledFdVar);
    if (walled_fd) {
      // Sealed by the launcher; read from its start whatever a copy's offset says.
      const base::UniqueFd owned(*walled_fd);
      if (auto text = read_handed_over(owned.get(), "the walled paths")) {
        if (auto walled = decode_walled(*text)) check->walled_ = std::move(*walled);
      }
    }
  }
  return check;
}

std::vector<std::string> LauncherCheck::start_lines() const {
  if (start_said_.load()) return {};
  std::vector<std::string> out = walled_start_lines(walled_);
  out.emplace_back(kPrivateTmpLine);
  return out;
}

std::string read_only_git_line(size_t repositories) {
  return fmt::format("the git directories of {} {} read-only in this sandboxed run: commits, "
                     "branches and stashes are the user's to make",
                     repositories, repositories == 1 ? "repository are" : "repositories are");
}

std::string enclosing_top(std::string_view cwd) {
  const auto top = nearest_dot_git(cwd);
  return top && *top != normal_text(cwd) ? top->string() : std::string();
}

std::vector<std::string> walled_start_lines(const Walled& walled) {
  std::vector<std::string> out;
  if (!walled.read_only_cwd.empty()) {
    out.push_back(fmt::format(
        "the working directory {} is read-only in this sandboxed run (the home directory, and "
        "any directory holding it, stays read-only), so nothing can be written here: to have "
        "files written, start vesk in a project directory, or name one in write_dirs under "
        "[sandbox] in the settings",
        walled.read_only_cwd));
  }
  if (!walled.git_unseen.empty()) {
    out.push_back(fmt::format(
        "git cannot see the repository at {} from inside this sandboxed run (its git "
        "directory lies where the sandbox cannot show it): git commands here say \"not a git "
        "repository\"; do not run git init here, the repository exists",
        walled.git_unseen));
  }
  if (walled.repositories > 0) {
    std::string line = read_only_git_line(walled.repositories);
    if (!walled.enclosing.empty()) {
      line += fmt::format("; the working directory lies in the repository at {}, whose git "
                          "directory is among them",
                          walled.enclosing);
    }
    out.push_back(std::move(line));
  }
  return out;
}

std::string encode_walled(const Walled& walled) {
  std::string out = std::to_string(walled.repositories);
  out += '\0';
  const auto add = [&](char kind, const std::string& path) {
    out += kind;
    out += path;
    out += '\0';
  };
  for (const std::string& path : walled.read_only) add('r', path);
  for (const std::string& path : walled.in_place) add('p', path);
  if (!walled.enclosing.empty()) add('e', walled.enclosing);
  if (!walled.read_only_cwd.empty()) add('c', walled.read_only_cwd);
  if (!walled.git_unseen.empty()) add('u', walled.git_unseen);
  return out;
}

Result<Walled> decode_walled(std::string_view text) {
  Walled out;
  bool first = true;
  while (!text.empty()) {
    const size_t end = text.find('\0');
    if (end == std::string_view::npos) return fail("the record of the walled paths is cut short");
    const std::string_view record = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (first) {
      first = false;
      const auto [at, error] =
          std::from_chars(record.data(), record.data() + record.size(), out.repositories);
      if (error != std::errc() || at != record.data() + record.size()) {
        return fail("the record of the walled paths holds no count of repositories");
      }
      continue;
    }
    const std::string_view path = record.substr(std::min<size_t>(record.size(), 1));
    if (path.empty()) return fail("the record of the walled paths holds an empty entry");
    switch (record[0]) {
      case 'r': out.read_only.emplace_back(path); break;
      case 'p': out.in_place.emplace_back(path); break;
      case 'e': out.enclosing = path; break;
      case 'c': out.read_only_cwd = path; break;
      case 'u': out.git_unseen = path; break;
      default: return fail("the record of the walled paths holds an entry of no known kind");
    }
  }
  if (first) return fail("the record of the walled paths is empty");
  return out;
}

Result<int> walled_descriptor(const Walled& walled) {
  return sealed_text("vesk-walled", encode_walled(walled), "the walled paths");
}

std::vector<std::string> enclosing_read_only_git(const std::vector<SandboxMount>& mounts,
                                                 std::string_view cwd) {
  const auto above = tools::repository_above(std::filesystem::path(normal_text(cwd)));
  if (!above) return {};
  const std::optional<std::filesystem::path> dir = above->git_dir;
  // Shown read-only inside: a read-only mount covers it (one no mount covers is not
  // there at all, and one a writable mount covers is the record's to count).
  const auto read_only = [&](const std::string& path) {
    const SandboxMount* cover = covering_mount(mounts, path);
    return cover && !cover->writable;
  };
  const std::string git_dir = normal_text(dir->native());
  if (!read_only(git_dir)) return {};
  std::vector<std::string> out{git_dir};
  if (const auto common =
          tools::git_pointer_target(*dir / "commondir", tools::GitPointer::CommonDir)) {
    const std::string common_dir = normal_text(common->native());
    if (read_only(common_dir) && !is_within(common_dir, git_dir)) out.push_back(common_dir);
  }
  return out;
}

std::optional<RefusedAt> walled_at(std::string_view named, std::string_view cwd,
                                   const Walled& walled) {
  // The home directory holds no walled tree; a word of no path is no path.
  if (named.empty() || named.starts_with('~')) return std::nullopt;
  const std::string path =
      named.starts_with('/') ? normal_text(named) : normal_text(joined_path(cwd, named));
  const std::string* within = nullptr;
  for (const std::string& w : walled.read_only) {
    if (is_within(path, w) && (!within || w.size() > within->size())) within = &w;
  }
  if (within) return RefusedAt{*within, false};
  for (const std::string& w : walled.in_place) {
    if (path == w) return RefusedAt{w, true};
  }
  return std::nullopt;
}

std::vector<RefusedAt> refused_walled_paths(std::string_view output, std::string_view command,
                                            std::string_view cwd, const Walled& walled) {
  std::vector<RefusedAt> out;
  const auto add = [&](RefusedAt at) {
    if (std::find(out.begin(), out.end(), at) == out.end()) out.push_back(std::move(at));
  };
  // A relative path: whether it may lie in a walled path from some directory. The
  // walled paths' names are taken apart once, when first needed.
  std::vector<std::pair<std::vector<std::string_view>, bool>> walled_names;
  const auto may_be_walled = [&](std::string_view named) {
    if (walled_at(named, cwd, walled)) return true;
    const std::vector<std::string_view> names = path_names(named);
    if (names.empty()) return false;
    if (walled_names.empty()) {
      for (const auto& [list, in_place] : {std::pair{&walled.read_only, false},
                                           std::pair{&walled.in_place, true}}) {
        for (const std::string& w : *list) walled_names.emplace_back(path_names(w), in_place);
      }
    }
    return std::any_of(walled_names.begin(), walled_names.end(), [&](const auto& w) {
      return may_lie_in(names, w.first, w.second);
    });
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
    for (const auto& [list, in_place] : {std::pair{&walled.read_only, false},
                                         std::pair{&walled.in_place, true}}) {
      for (const std::string& w : *list) {
        const size_t last = w.rfind('/');
        if (held.size() < kHeldLooked && last != std::string::npos &&
            std::string_view(w).substr(0, std::max<size_t>(last, 1)) == dir) {
          held.emplace_back(&w, in_place);
        }
      }
    }
    std::vector<std::pair<const std::string*, bool>> named_held;
    for (const auto& h : held) {
      if (named_held.size() < kListedMost &&
          names_word(command, std::filesystem::path(*h.first).filename().native())) {
        named_held.push_back(h);
      }
    }
    if (named_held.empty() && held.size() <= kListedMost) named_held = std::move(held);
    for (const auto& [w, in_place] : named_held) {
      if (named.starts_with('/')) {
        add(RefusedAt{*w, in_place});
      } else {
        // Relative: the held file as the output would have named it.
        const std::string name = std::filesystem::path(*w).filename().native();
        add(RefusedAt{dir_named.empty() ? name : std::string(dir_named) + "/" + name, false,
                      true});
      }
    }
  };
  (void)any_refusal_line(output, true, [&](std::string_view line, bool busy) {
    // mv removing what it copied: the rename was refused across the held directories
    // (EXDEV), so mv copied the tree and deleted the source up to the walled path.
    if (line.starts_with("mv: cannot remove ")) {
      for (const NamedPath& named : named_paths(line)) {
        std::optional<RefusedAt> at = walled_at(named.text, cwd, walled);
        if (!at || at->in_place) continue;
        at->half_moved = true;
        add(std::move(*at));
        return false;
      }
    }
    const size_t before = out.size();
    std::optional<std::string_view> first;  // the first word that reads as a path
    for (const NamedPath& named : named_paths(line)) {
      // The home directory holds no walled tree.
      if (named.text.starts_with('~')) continue;
      if (named.text.starts_with('/')) {
        if (!first) first = named.text;
        if (auto at = walled_at(named.text, "/", walled)) add(std::move(*at));
        continue;
      }
      if (!reads_as_path(named)) continue;  // a word of no path is not named on a guess
      if (!first) first = named.text;
      if (may_be_walled(named.text)) add(RefusedAt{std::string(named.text), false, true});
    }
    // A rename refused that named nothing walled: a temporary file renamed over one.
    if (busy && out.size() == before && first) renamed_over(*first);
    return false;
  });
  return out;
}

std::string refused_write_line(const RefusedAt& refused, const Walled& walled,
                               std::string_view cwd) {
  if (refused.as_named) {
    // What is walled here, for the model to see which it may have been.
    std::string here;
    size_t count = 0;
    for (const std::vector<std::string>* list : {&walled.read_only, &walled.in_place}) {
      for (const std::string& w : *list) {
        if (!is_within(w, cwd)) continue;
        if (count++ < kListedMost) here += (here.empty() ? "" : ", ") + w;
      }
    }
    if (count > kListedMost) here += fmt::format(" and {} more", count - kListedMost);
    return fmt::format("the write to {} (a path from the directory the command was in) was "
                       "refused: it may lie in what this sandboxed run holds read-only or in "
                       "place, what the user's git reads{}; the user can make that change in "
                       "their own terminal",
                       refused.path,
                       count == 0 ? std::string()
                                  : fmt::format(" (held at or below {}: {})", cwd, here));
  }
  if (refused.in_place) {
    return fmt::format("{} is held in place in this sandboxed run (it leads to what the user's "
                       "git or the next start reads), so it cannot be moved or removed; the user "
                       "can do that in their own terminal",
                       refused.path);
  }
  if (refused.half_moved) {
    // What stays is left out of the copy back, and so is the name the check sets a
    // copied .git file aside under: the user's own stays in place.
    const std::filesystem::path held(refused.path);
    return fmt::format(
        "{0} is held read-only in this sandboxed run (the user's git reads it), and the move "
        "of a directory holding it was half done: the rename was refused across the directories "
        "this run holds, so mv copied the files to the destination and then deleted them at "
        "the source, all but {0}, which stays. To undo it, copy the files back from the "
        "destination leaving {2} out (`tar -C DEST --exclude=./{2} --exclude=./{2}.vesk-set-aside "
        "-cf - . | tar -C {1} -xf -`), or have the user run `git -C {1} checkout -- .` in their "
        "own terminal (the tracked files only); then remove the copy at the destination",
        refused.path, held.parent_path().string(), held.filename().string());
  }
  return fmt::format("{} is held read-only in this sandboxed run (the user's git reads it), so "
                     "the write was refused; the user can make that change in their own terminal",
                     refused.path);
}

bool refused_unnamed(std::string_view output) {
  return any_refusal_line(output, false, [](std::string_view line, bool) {
    const std::vector<NamedPath> words = named_paths(line);
    return std::none_of(words.begin(), words.end(), reads_as_path);
  });
}

std::optional<std::string> read_only_repository_line(std::string_view cwd) {
  const auto top = nearest_dot_git(cwd);
  const auto dir = top ? tools::git_dir_of(*top / ".git") : std::nullopt;
  // A read-only mount answers EROFS whatever the file's own permissions say.
  if (!dir || ::access(dir->c_str(), W_OK) == 0 || errno != EROFS) return std::nullopt;
  return fmt::format("the git directory {} of the repository this call started in is read-only "
                     "in this sandboxed run, and git fails there on a write it needs, at times "
                     "without a word (git stash exits 1 and says nothing); the user can run the "
                     "command in their own terminal",
                     normal_text(dir->native()));
}

LauncherCheck::~LauncherCheck() { ::close(fd_); }

// One request while it waits: filled by whichever thread reads its answer.
struct LauncherCheck::Waiter {
  uint32_t number = 0;
  std::optional<Result<std::vector<std::string>>> outcome;
};

bool LauncherCheck::read_answer(std::unique_lock<std::mutex>& lock,
                                std::chrono::steady_clock::time_point deadline) const {
  const auto to_all = [&](Result<std::vector<std::string>> outcome) {
    for (Waiter* w : waiting_) w->outcome = outcome;
    waiting_.clear();
    return true;
  };
  Answer got;
  ssize_t n = -1;
  int error = 0;  // a failure of the socket itself
  lock.unlock();
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{fd_, POLLIN, 0};
    const int polled = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) error = errno;
    if (polled <= 0) break;
    n = ::recv(fd_, &got, sizeof got, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) error = errno;
    break;
  }
  lock.lock();
  if (n == 0) return to_all(fail("the launcher is gone"));
  if (error != 0) return to_all(fail(Error::from_errno("cannot ask the launcher", error)));
  if (n < static_cast<ssize_t>(kAnswerHead)) return false;
  const std::string_view text(got.text, static_cast<size_t>(n) - kAnswerHead);
  Result<std::vector<std::string>> outcome;
  if (got.failed) {
    outcome = failf("the launcher's check failed: {}", text);
  } else {
    std::vector<std::string> lines;
    for (std::string_view rest = text; !rest.empty();) {
      const size_t end = std::min(rest.find('\n'), rest.size());
      lines.emplace_back(rest.substr(0, end));
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    outcome = std::move(lines);
  }
  // Every request up to the one it names; an answer to requests given up on reaches
  // none (their threads are gone from the list).
  std::erase_if(waiting_, [&](Waiter* w) {
    if (!not_after(w->number, got.number)) return false;
    w->outcome = outcome;
    return true;
  });
  return true;
}

Result<std::vector<std::string>> LauncherCheck::after_command() const {
  std::unique_lock lock(mutex_);
  Waiter me;
  me.number = ++asked_;
  if (me.number == kBackgroundRequest) me.number = ++asked_;
  // Sent while the lock is held: the requests reach the launcher in the order of their numbers.
  while (::send(fd_, &me.number, sizeof me.number, MSG_NOSIGNAL) < 0) {
    if (errno == EINTR) continue;
    ++failures_;
    if (errno == EPIPE || errno == ECONNRESET) return fail("the launcher is gone");
    return fail(Error::from_errno("cannot ask the launcher", errno));
  }
  waiting_.push_back(&me);
  const auto deadline = std::chrono::steady_clock::now() + bound_;
  while (!me.outcome) {
    bool in_time = true;
    if (!reading_) {
      reading_ = true;
      in_time = read_answer(lock, deadline);
      reading_ = false;
      answered_.notify_all();  // a thread still waiting reads next
    } else {
      in_time = answered_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    }
    if (!me.outcome && !in_time && std::chrono::steady_clock::now() >= deadline) {
      std::erase(waiting_, &me);
      me.outcome = failf("the launcher did not answer within {} seconds",
                         std::chrono::duration_cast<std::chrono::seconds>(bound_).count());
    }
  }
  if (!*me.outcome) ++failures_;
  return std::move(*me.outcome);
}

size_t LauncherCheck::waiting() const {
  const std::lock_guard lock(mutex_);
  return waiting_.size();
}

int background_check_fd() {
  const int fd = named_socket();
  // The first process runs no program; what it starts (the program) takes its own.
  return fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
}

void ask_in_background(int fd) noexcept {
  if (fd < 0) return;
  const uint32_t number = kBackgroundRequest;
  while (::send(fd, &number, sizeof number, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EINTR) {
  }
}

bool others_running(int program) {
  const base::DirHandle proc(::opendir("/proc"));
  if (!proc) return true;
  const long self = ::getpid();
  while (const dirent* entry = ::readdir(proc.get())) {
    const std::string_view name(entry->d_name);
    long pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error == std::errc() && end == name.data() + name.size() && pid != self &&
        pid != program) {
      return true;
    }
  }
  return false;
}

int first_process_loop(FirstProcessWorld& world, bool checking) {
  auto next_look = world.now() + kBackgroundCheckEvery;
  for (;;) {
    bool left_ended = false;
    if (const std::optional<int> status = world.reap(left_ended)) return *status;
    world.pass_on();
    if (left_ended && checking) world.ask();
    if (!checking) {
      world.wait(std::nullopt);
      continue;
    }
    const auto now = world.now();
    if (now >= next_look) {
      if (world.others_running()) world.ask();
      next_look = now + kBackgroundCheckEvery;
      continue;
    }
    world.wait(std::chrono::duration_cast<std::chrono::nanoseconds>(next_look - now));
  }
}

}  // namespace vesk::sandbox
