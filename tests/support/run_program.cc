/*
 * Runs a program to its end on given input and collects its output, exit status, CPU time and peak
 * memory. The program is started through a small measuring helper, which waits for it and then
 * sends one line of figures down an extra pipe. run_program feeds and drains the standard streams
 * until both outputs have ended, then hands the report pipe to wait_measured, which reads the
 * figures and reaps the helper. Each of these waits has a time limit, and the helper is killed
 * when it runs out. Children start with default signal handling, through spawn attributes here or
 * a separate call for code that forks by itself.
 */
#include "core/base/send_signal.h"
#include "tests/support/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/tools/signal_state.h"

extern char** environ;

namespace vesk::test_support {

ChildArgs::ChildArgs(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env)
    : argv_(argv) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const size_t eq = entry.find('=');
    // Only the first "=" splits an entry, so "A=b=c" is the name A with the value "b=c"; an entry
    // without one is dropped.
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : env) merged[k] = v;
  for (const auto& [k, v] : merged) env_.push_back(k + "=" + v);
  // The pointers are taken only once argv_ and env_ are complete: a later push_back could move the
  // strings and leave them dangling. Both arrays end in a null pointer, as exec requires.
  for (std::string& a : argv_) argv_ptrs_.push_back(a.data());
  argv_ptrs_.push_back(nullptr);
  for (std::string& e : env_) env_ptrs_.push_back(e.data());
  env_ptrs_.push_back(nullptr);
}

ProgramResult run_program(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env, const std::string& input,
                          const std::filesystem::path& cwd, std::chrono::milliseconds bound) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + bound;
  const ChildArgs child(measured_argv(argv), env);

  // Close-on-exec keeps the child to the copies made by dup2 below. If it inherited the write end
  // of its own input as well, it would never see that input end.
  int in[2], out[2], err[2], report[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) ||
      pipe2(report, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_adddup2(&fa, report[1], kReportFd);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid;
  const SpawnAttributes attributes;
  int rc = posix_spawn(&pid, child.argv()[0], &fa, attributes.get(), child.argv(), child.envp());
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its copies of the child's ends, or reading the outputs and the report
  // would never reach end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  close(report[1]);
  if (rc != 0) close(report[0]);
  if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));

  ProgramResult result;
  size_t written = 0;
  int in_fd = in[1];
  // With nothing to send, closing the pipe at once gives the program an immediate end of input.
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
    // poll skips a negative descriptor and leaves its revents at 0, so a finished stream is not
    // read again.
    if (!out_open) fds[0].fd = -1;
    if (!err_open) fds[1].fd = -1;
    // Rounded up, so 0.4 ms left still counts as 1 ms and not as a deadline already passed.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      // The helper's end takes the program with it (its parent-death signal).
      base::send_signal(pid, SIGKILL);
      for (int fd : {in_fd, out[0], err[0], report[0]}) {
        if (fd >= 0) close(fd);
      }
      (void)wait_for_child(pid, "the killed measuring helper");
      throw std::runtime_error(argv.front() + " did not end within " +
                               std::to_string(bound.count()) + " ms");
    }
    if (poll(fds, 3, static_cast<int>(std::min<long long>(left.count(), 1000))) < 0 &&
        errno != EINTR) {
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Once the writers are gone and the pipe is empty, poll may report POLLHUP alone; the read
      // then returns 0 and marks the stream as ended.
      if (fds[i].revents & (POLLIN | POLLHUP)) {
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          (i == 0 ? out_open : err_open) = false;
        }
      }
    }
    if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR))) {
      ssize_t n = write(in_fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if (n < 0 || written == input.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  close(out[0]);
  close(err[0]);
  // This wait is limited by kProgramBound, not by what remains of `bound`, so a program that
  // closes its outputs and runs on can outlast `bound`.
  const ChildEnd end = wait_measured(pid, report[0]);
  result.status = end.status;
  result.cpu_seconds = end.cpu_seconds;
  result.max_rss_kib = end.max_rss_kib;
  return result;
}

// {"/bin/ls", "-l"} becomes the helper, the report descriptor's number, "/bin/ls", "-l". The
// helper uses execv, which does not search PATH, so argv[0] has to be a path.
std::vector<std::string> measured_argv(const std::vector<std::string>& argv) {
  std::vector<std::string> out = {VESK_MEASURED_START, std::to_string(kReportFd)};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// Takes over report_fd and closes it on every way out. The caller must already have closed its own
// write end, since the report is read up to end of file.
ChildEnd wait_measured(pid_t pid, int report_fd) {
  std::string report;
  char buf[128];
  for (;;) {
    // The report comes once the program has ended; one that never does is killed.
    pollfd ready{report_fd, POLLIN, 0};
    int polled;
    while ((polled = poll(&ready, 1, static_cast<int>(kProgramBound.count()))) < 0 &&
           errno == EINTR) {
    }
    if (polled == 0) {
      close(report_fd);
      base::send_signal(pid, SIGKILL);
      (void)wait_for_child(pid, "the killed measuring helper");
      throw std::runtime_error("the measured program did not end within " +
                               std::to_string(kProgramBound.count()) + " ms");
    }
    const ssize_t n = read(report_fd, buf, sizeof buf);
    if (n > 0) {
      report.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(report_fd);
  (void)wait_for_child(pid, "the measuring helper");
  ChildEnd end;
  long long cpu_us = 0;
  // A helper that stopped before writing leaves the report empty, which fails here too. "0 1500000
  // 2048" reads as status 0, 1.5 CPU seconds and 2048 KiB.
  if (std::sscanf(report.c_str(), "%d %lld %ld", &end.status, &cpu_us, &end.max_rss_kib) != 3) {
    throw std::runtime_error("the measuring helper gave no report");
  }
  end.cpu_seconds = static_cast<double>(cpu_us) / 1e6;
  return end;
}

SpawnAttributes::SpawnAttributes() {
  posix_spawnattr_init(&attr_);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr_, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr_, &none);
  // Without these flags posix_spawn ignores both sets, and the child would inherit this process's
  // blocked and ignored signals across the exec.
  posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

SpawnAttributes::~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }

void take_default_signals_in_child() noexcept {
  // Dispositions come before the mask, so a signal let through by the unblocking meets its default
  // action and not a handler inherited from the parent.
  tools::reset_signal_dispositions(tools::KeptIgnored::None);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Returns the raw wait status, to be decoded with exit_code. A time-out does not throw: it records
// a test failure, kills and reaps the child, and returns that status.
int wait_for_child(pid_t pid, std::string_view what, std::chrono::milliseconds bound) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + bound;
  // Readable once the child has ended; without one (an old kernel) the wait looks again
  // every few milliseconds.
  const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    // An error other than an interruption, such as no such child, also ends the wait, with status
    // still 0.
    if (r == pid || (r < 0 && errno != EINTR)) break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << what << " did not end within " << bound.count() << " ms";
      base::send_signal(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    pollfd fd{ended, POLLIN, 0};
    (void)::poll(&fd, ended >= 0 ? 1 : 0,
                 static_cast<int>(std::min<long long>(left.count(), ended >= 0 ? 1000 : 5)));
  }
  if (ended >= 0) close(ended);
  return status;
}

// Expects the status of a child that has ended, not one that is stopped. Death by SIGKILL (9)
// gives 137.
int exit_code(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

std::string vesk_binary() { return VESK_BINARY; }

}  // namespace vesk::test_support
