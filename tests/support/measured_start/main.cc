// Starts a program as the child of this small process and reports, on a descriptor,
// how it ended: its status, CPU time and peak resident memory.
//
//   vesk_measured_start <report-fd> <program> [args...]
//
// The peak a parent reads for its child (wait4's ru_maxrss) includes the resident size
// of the process that executed the program, as it was at the exec; a zombie's
// /proc/<pid>/status no longer holds its high-water mark. Started from this small
// process, the program's own figure stands out. The report is one line:
// "<status> <cpu microseconds> <peak KiB>", status being the exit status or 128 + the
// signal number (127 when the program could not be started). The program dies with this
// process: a test that gives up on it kills this one.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const int report = std::atoi(argv[1]);
  const pid_t self = getpid();
  const pid_t pid = fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    close(report);
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != self) _exit(127);
    execv(argv[2], argv + 2);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return 2;
  }
  const long long cpu_us =
      (static_cast<long long>(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1000000LL +
      usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  char line[96];
  const int n = std::snprintf(line, sizeof line, "%d %lld %ld\n", code, cpu_us, usage.ru_maxrss);
  return write(report, line, static_cast<size_t>(n)) == n ? 0 : 2;
}
