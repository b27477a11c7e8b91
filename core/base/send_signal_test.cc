#include "core/base/send_signal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace vesk::base {
namespace {

using Sent = RecordedSignals::Sent;

// -1 (every process), 0 (the sender's own group), 1 (init) and every number below -1
// (kill() takes -2 for the process group 2) are refused, to a process and to a group
// alike, and nothing is sent; the recording stands in for kill(), so a guard that let
// one through would be seen here, not felt by the machine.
TEST(SendSignalTest, NoNumberButOneOfAProcessIsSignalled) {
  const RecordedSignals recorded;
  for (const pid_t id : {std::numeric_limits<pid_t>::min(), -2, -1, 0, 1}) {
    SCOPED_TRACE(id);
    errno = 0;
    EXPECT_FALSE(send_signal(id, SIGKILL));
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_FALSE(send_group_signal(id, SIGKILL));
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_TRUE(recorded.sent().empty());
  // A process's own number goes through: to it, and to the group it leads, negated.
  EXPECT_TRUE(send_signal(::getpid(), SIGKILL));
  EXPECT_TRUE(send_group_signal(::getpid(), SIGTERM));
  EXPECT_EQ(recorded.sent(), (std::vector<Sent>{{::getpid(), SIGKILL}, {-::getpid(), SIGTERM}}));
}

// Without a recording the signal is sent: 0 asks whether the process is there.
TEST(SendSignalTest, WithoutARecordingTheSignalIsSent) {
  EXPECT_TRUE(send_signal(::getpid(), 0));
}

}  // namespace
}  // namespace vesk::base
