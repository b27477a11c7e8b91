#include "tests/support/thread_state.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/deadline.h"

namespace vesk::test_support {

namespace {

std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

pid_t current_thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

bool thread_sleeps_in_syscall(pid_t tid, long number) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  // "pid (name) S ...": the state follows the last ')' (the name may hold anything).
  const std::string stat = first_line(task + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'S') {
    return false;
  }
  // The number of the system call the thread is blocked in, then its arguments.
  std::istringstream syscall(first_line(task + "/syscall"));
  long blocked_in = -1;
  return static_cast<bool>(syscall >> blocked_in) && blocked_in == number;
}

bool thread_sleeps_on_futex(pid_t tid) { return thread_sleeps_in_syscall(tid, SYS_futex); }

void wait_until_done_or_asleep(pid_t tid, const std::function<bool()>& done) {
  EXPECT_TRUE(wait_until([&] { return done() || thread_sleeps_on_futex(tid); }))
      << "thread " << tid << " neither finished nor went to sleep";
}

}  // namespace vesk::test_support
