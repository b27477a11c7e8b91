#include "core/sandbox/sandbox_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <filesystem>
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
  char text[std::max(CheckFailure::kMaxText, kAnswerLinesMax + 64)] = {};
};
constexpr size_t kAnswerHead = offsetof(Answer, text);

void send_answer(int fd, uint32_t number, const std::optional<CheckFailure>& failed,
                 const std::vector<std::string>& lines) {
  Answer answer{.number = number, .failed = failed.has_value()};
  size_t size = 0;
  if (failed) {
    // Never empty: an empty text would read as a passed check.
    const std::string_view text = failed->text().empty() ? "no reason given" : failed->text();
    size = text.copy(answer.text, text.size());
  } else {
    // As many whole lines as fit, then how many more there are.
    size_t taken = 0;
    for (; taken < lines.size(); ++taken) {
      const std::string_view cut = text::prefix_bytes(lines[taken], kAnswerLinesMax - 1);
      if (size + cut.size() + 1 > kAnswerLinesMax) break;
      size += cut.copy(answer.text + size, cut.size());
      answer.text[size++] = '\n';
    }
    if (taken < lines.size()) {
      const auto more = fmt::format_to_n(answer.text + size, sizeof answer.text - size,
                                         "({} more lines on the terminal)\n",
                                         lines.size() - taken);
      size += std::min(static_cast<size_t>(more.size), sizeof answer.text - size);
    }
  }
  while (::send(fd, &answer, kAnswerHead + size, MSG_NOSIGNAL) < 0 && errno == EINTR) continue;
}

// The socket kGitCheckFdVar names; -1 without one.
int named_socket() {
  const char* named = std::getenv(kGitCheckFdVar);
  const std::optional<int> fd = named ? descriptor_number(named) : std::nullopt;
  struct stat st {};
  return fd && ::fstat(*fd, &st) == 0 && S_ISSOCK(st.st_mode) ? *fd : -1;
}

}  // namespace

CheckFailure::CheckFailure(std::string_view text) noexcept : size_(text.copy(text_, kMaxText)) {}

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
    : launcher_fd_(other.launcher_fd_.release()), program_fd_(other.program_fd_.release()) {}

bool CheckChannel::serve(const CheckLines& check,
                         const std::function<void(bool answered)>& starts) {
  // The program's end stays open here while the backend starts; once it has the descriptor, this
  // process needs its copy no more, and the program's end going away reads as the channel's end.
  if (program_fd_.get() >= 0) ::close(program_fd_.release());
  // Every request waiting, a packet of another size passed over: whether any came, and the
  // number of the last that wants an answer.
  std::optional<uint32_t> last;
  for (bool asked = false;;) {
    uint32_t number = 0;
    const ssize_t n = ::recv(launcher_fd_.get(), &number, sizeof number, MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(sizeof number)) {
      asked = true;
      if (number != kBackgroundRequest) last = number;
    } else if (n == 0 || (n < 0 && errno != EINTR)) {
      // None came: false at the end of the channel.
      if (!asked) return n != 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      break;
    }
  }
  if (starts) starts(last.has_value());
  std::vector<std::string> lines;
  const std::optional<CheckFailure> failed = run_check([&] { lines = check(); });
  if (last) send_answer(launcher_fd_.get(), *last, failed, lines);
  return true;
}

std::shared_ptr<LauncherCheck> LauncherCheck::take_from_environment() {
  const int fd = named_socket();
  ::unsetenv(kGitCheckFdVar);  // commands do not inherit it
  if (fd < 0) return nullptr;
  (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  auto check = std::make_shared<LauncherCheck>(fd, kCheckAnswerBound);
  const char* named = std::getenv(kWalledFdVar);
  const base::UniqueFd walled_fd(named ? descriptor_number(named).value_or(-1) : -1);
  ::unsetenv(kWalledFdVar);
  if (walled_fd.get() >= 0) {
    // Sealed by the launcher; read from its start whatever a copy's offset says.
    if (auto text = read_handed_over(walled_fd.get(), "the walled paths")) {
      if (auto walled = decode_walled(*text)) check->walled_ = std::move(*walled);
    }
  }
  return check;
}

std::vector<std::string> LauncherCheck::standing_facts() const {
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
  const auto above = tools::repository_above(std::filesystem::path(normal_text(cwd)));
  const std::string top = above ? normal_text(above->top.native()) : normal_text(cwd);
  return top != normal_text(cwd) ? top : std::string();
}

std::string read_only_cwd_line(std::string_view dir) {
  return fmt::format("the working directory {} is read-only in this sandboxed run (the home "
                     "directory, and any directory holding it, stays read-only), so nothing can "
                     "be written here: to have files written, start vesk in a project directory, "
                     "or name one in write_dirs under [sandbox] in the settings",
                     dir);
}

std::vector<std::string> walled_start_lines(const Walled& walled) {
  std::vector<std::string> out;
  if (!walled.read_only_cwd.empty()) out.push_back(read_only_cwd_line(walled.read_only_cwd));
  if (!walled.git_unseen.empty()) {
    out.push_back(fmt::format(
        "git cannot see the repository at {} from inside this sandboxed run (its git "
        "directory lies where the sandbox cannot show it): git commands here say \"not a git "
        "repository\"; do not run git init here, the repository exists",
        walled.git_unseen));
  }
  if (walled.repositories > 0) {
    out.push_back(read_only_git_line(walled.repositories));
    if (!walled.enclosing.empty()) {
      out.back() += fmt::format(
          "; the working directory lies in the repository at {}, whose git directory is among them",
          walled.enclosing);
    }
  }
  return out;
}

// The record's text: the number of repositories, then each path behind the letter of its
// kind, each ended by a NUL. The kinds, by their letters in kKinds: the lists (read-only, in
// place, the sandbox's own, a settings file), then the single paths, written when set (the
// enclosing repository's top, the read-only working directory, the repository git cannot see).
constexpr std::string_view kKinds = "rposecu";
constexpr std::vector<std::string> Walled::*kLists[] = {&Walled::read_only, &Walled::in_place,
                                                        &Walled::own, &Walled::settings};
constexpr std::string Walled::*kPaths[] = {&Walled::enclosing, &Walled::read_only_cwd,
                                           &Walled::git_unseen};

std::string encode_walled(const Walled& walled) {
  std::string out = std::to_string(walled.repositories) + '\0';
  for (size_t kind = 0; kind < std::size(kLists); ++kind) {
    for (const std::string& path : walled.*kLists[kind]) out += kKinds[kind] + path + '\0';
  }
  for (size_t kind = std::size(kLists); kind < kKinds.size(); ++kind) {
    const std::string& path = walled.*kPaths[kind - std::size(kLists)];
    if (!path.empty()) out += kKinds[kind] + path + '\0';
  }
  return out;
}

Result<Walled> decode_walled(std::string_view text) {
  if (text.empty()) return fail("the record of the walled paths is empty");
  Walled out;
  for (bool first = true; !text.empty(); first = false) {
    const size_t end = text.find('\0');
    if (end == std::string_view::npos) return fail("the record of the walled paths is cut short");
    const std::string_view record = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (first) {
      const auto [at, error] =
          std::from_chars(record.data(), record.data() + record.size(), out.repositories);
      if (error != std::errc() || at != record.data() + record.size()) {
        return fail("the record of the walled paths holds no count of repositories");
      }
      continue;
    }
    const std::string_view path = record.substr(std::min<size_t>(record.size(), 1));
    if (path.empty()) return fail("the record of the walled paths holds an empty entry");
    const size_t kind = kKinds.find(record[0]);
    if (kind == std::string_view::npos) {
      return fail("the record of the walled paths holds an entry of no known kind");
    } else if (kind < std::size(kLists)) {
      (out.*kLists[kind]).emplace_back(path);
    } else {
      out.*kPaths[kind - std::size(kLists)] = path;
    }
  }
  return out;
}

std::vector<std::string> enclosing_read_only_git(const std::vector<SandboxMount>& mounts,
                                                 std::string_view cwd) {
  const auto above = tools::repository_above(std::filesystem::path(normal_text(cwd)));
  if (!above) return {};
  // Shown read-only inside: a read-only mount covers it (one no mount covers is not
  // there at all, and one a writable mount covers is the record's to count).
  const auto read_only = [&](const std::string& path) {
    const SandboxMount* cover = covering_mount(mounts, path);
    return cover && !cover->writable;
  };
  const std::string git_dir = normal_text(above->git_dir.native());
  if (!read_only(git_dir)) return {};
  std::vector<std::string> out{git_dir};
  if (const auto common =
          tools::git_pointer_target(above->git_dir / "commondir", tools::GitPointer::CommonDir)) {
    const std::string common_dir = normal_text(common->native());
    if (read_only(common_dir) && !is_within(common_dir, git_dir)) out.push_back(common_dir);
  }
  return out;
}

// One request while it waits: filled by whichever thread reads its answer.
struct LauncherCheck::Waiter {
  uint32_t number = 0;
  std::optional<Result<std::vector<std::string>>> outcome{};
};

bool LauncherCheck::read_answer(std::unique_lock<std::mutex>& lock,
                                std::chrono::steady_clock::time_point deadline) const {
  Answer got;
  ssize_t n = -1;
  int error = 0;  // a failure of the socket itself
  lock.unlock();
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{fd_.get(), POLLIN, 0};
    const int polled = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) error = errno;
    if (polled <= 0) break;
    n = ::recv(fd_.get(), &got, sizeof got, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) error = errno;
    break;
  }
  lock.lock();
  const bool answered = n >= static_cast<ssize_t>(kAnswerHead);
  if (n != 0 && error == 0 && !answered) return false;
  const std::string_view text(got.text, answered ? static_cast<size_t>(n) - kAnswerHead : 0);
  Result<std::vector<std::string>> outcome =
      n == 0       ? fail("the launcher is gone")
      : error != 0 ? fail(Error::from_errno("cannot ask the launcher", error))
      : got.failed ? failf("the launcher's check failed: {}", text)
                   : Result<std::vector<std::string>>();
  for (size_t at = 0, end = 0; outcome && at < text.size(); at = end + 1) {
    end = std::min(text.find('\n', at), text.size());
    outcome->emplace_back(text.substr(at, end - at));
  }
  // The launcher gone, or the socket failed: every request waiting. An answer: every request
  // up to the one it names; an answer to requests given up on reaches none (their threads are
  // gone from the list).
  std::erase_if(waiting_, [&](Waiter* w) {
    // Sent after the one it names (numbers wrap around).
    if (answered && static_cast<int32_t>(w->number - got.number) > 0) return false;
    w->outcome = outcome;
    return true;
  });
  return true;
}

Result<std::vector<std::string>> LauncherCheck::after_command() const {
  std::unique_lock lock(mutex_);
  Waiter me{.number = ++asked_};
  if (me.number == kBackgroundRequest) me.number = ++asked_;
  // Sent while the lock is held: the requests reach the launcher in the order of their numbers.
  while (::send(fd_.get(), &me.number, sizeof me.number, MSG_NOSIGNAL) < 0) {
    if (errno == EINTR) continue;
    ++failures_;
    if (errno == EPIPE || errno == ECONNRESET) return fail("the launcher is gone");
    return fail(Error::from_errno("cannot ask the launcher", errno));
  }
  waiting_.push_back(&me);
  const auto deadline = std::chrono::steady_clock::now() + bound_;
  while (!me.outcome) {
    bool in_time = true;
    if (!std::exchange(reading_, true)) {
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
    } else if (const auto now = world.now(); now >= next_look) {
      if (world.others_running()) world.ask();
      next_look = now + kBackgroundCheckEvery;
    } else {
      world.wait(std::chrono::duration_cast<std::chrono::nanoseconds>(next_look - now));
    }
  }
}

}  // namespace vesk::sandbox
