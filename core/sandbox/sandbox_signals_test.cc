// How the launcher passes a signal on to the sandbox's first process: itself, through
// its pipe, never as a signal a command could forge; and what the first process takes.

#include "core/sandbox/sandbox_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/base/send_signal.h"

namespace vesk::sandbox {
namespace {

using Sent = base::RecordedSignals::Sent;

// A pipe standing in for the launcher's, and processes that are not there: the view
// says which children a backend has and whether they catch a signal, and the recording
// stands in for every signal, so that nothing reaches a real process.
class PassSignalOnTest : public ::testing::Test {
 protected:
  PassSignalOnTest() {
    EXPECT_EQ(::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK), 0);
  }
  ~PassSignalOnTest() override {
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }

  // Every process has the child 4242, which catches every signal when `ready`.
  ProcessView view(bool ready) {
    return ProcessView{[this](pid_t parent) {
                         asked_.push_back(parent);
                         return std::vector<pid_t>{4242};
                       },
                       [ready](pid_t, int) { return ready; }};
  }

  std::vector<PassedSignal> passed() {
    bool gone = false;
    return take_passed_on(pipe_[0], gone);
  }

  int pipe_[2] = {-1, -1};
  std::vector<pid_t> asked_;
  const base::RecordedSignals recorded_;
};

// Once the first process is there, the signal goes through the pipe, marked when a
// terminal's key sent it, and no signal is sent to any process: the first process
// signals the program itself.
TEST_F(PassSignalOnTest, TheSignalGoesThroughThePipeOnceTheFirstProcessIsThere) {
  const std::vector<PassedSignal> signals = {
      {SIGINT, true}, {SIGINT, false}, {SIGTERM, false}, {SIGHUP, false}, {SIGQUIT, true}};
  for (const PassedSignal& s : signals) EXPECT_FALSE(pass_signal_on(4000, s, pipe_[1], view(true)));
  EXPECT_EQ(passed(), signals);
  EXPECT_TRUE(recorded_.sent().empty());
  EXPECT_EQ(asked_, (std::vector<pid_t>(signals.size(), 4000)));
}

// Before the first process catches the signal, or when the pipe takes no more (the first
// process no longer reads it), the backend is killed: the user's signal always ends the
// run.
TEST_F(PassSignalOnTest, WhereThePipeCannotCarryItTheBackendIsKilled) {
  EXPECT_TRUE(pass_signal_on(4000, {SIGTERM}, pipe_[1], view(false)));
  // A terminal's press too: the program may not be there yet to take it itself.
  EXPECT_TRUE(pass_signal_on(4002, {SIGINT, true}, pipe_[1], view(false)));
  EXPECT_TRUE(passed().empty());
  const char fill[4096] = {};
  while (::write(pipe_[1], fill, sizeof fill) > 0) {
  }
  EXPECT_TRUE(pass_signal_on(4001, {SIGINT}, pipe_[1], view(true)));
  EXPECT_EQ(recorded_.sent(),
            (std::vector<Sent>{{4000, SIGKILL}, {4002, SIGKILL}, {4001, SIGKILL}}));
}

// A backend number of 1 or less is no backend: passing a signal on to it looks at no
// process's children (0 is the parent of init and of the kernel's threads, 1 of every
// orphan) and sends and writes nothing.
TEST_F(PassSignalOnTest, NoSignalIsPassedOnToANumberThatIsNoBackend) {
  for (const pid_t id : {-2, -1, 0, 1}) {
    for (const bool ready : {false, true}) {
      for (const int sig : {SIGINT, SIGTERM}) EXPECT_FALSE(pass_signal_on(id, {sig}, pipe_[1], view(ready)));
    }
  }
  EXPECT_TRUE(asked_.empty());
  EXPECT_TRUE(passed().empty());
  EXPECT_TRUE(recorded_.sent().empty());
}

// The first process takes from the pipe only terminating signals, in the order they
// came, with the mark of a terminal's key (0x80), and sees the launcher gone once its
// end is closed and all was read.
TEST(FirstProcessTest, TakesOnlyTerminatingSignalsAndSeesTheLauncherGone) {
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC | O_NONBLOCK), 0);
  const unsigned char bytes[] = {SIGTERM, 0,       SIGKILL, SIGINT,  200,    SIGUSR1,
                                 SIGHUP,  0x80 | SIGINT, 0x80 | SIGUSR1, 0x80, SIGQUIT};
  ASSERT_EQ(::write(pipe[1], bytes, sizeof bytes), static_cast<ssize_t>(sizeof bytes));
  bool gone = false;
  EXPECT_EQ(take_passed_on(pipe[0], gone),
            (std::vector<PassedSignal>{
                {SIGTERM}, {SIGINT}, {SIGHUP}, {SIGINT, true}, {SIGQUIT}}));
  EXPECT_FALSE(gone);
  EXPECT_FALSE(launcher_gone(pipe[0]));
  ASSERT_EQ(::write(pipe[1], bytes, 1), 1);
  ::close(pipe[1]);
  // A signal passed on just before the launcher went is still taken.
  EXPECT_TRUE(launcher_gone(pipe[0]));
  EXPECT_EQ(take_passed_on(pipe[0], gone), (std::vector<PassedSignal>{{SIGTERM}}));
  EXPECT_TRUE(gone);
  ::close(pipe[0]);
}

// The launcher hands its pipe's read end on (kept open across exec, named in the
// environment), and the first process finds it there: what the launcher passes on
// arrives, and the launcher's end is its own (closed at exec).
TEST(FirstProcessTest, WhatTheLauncherPassesOnReachesTheFirstProcess) {
  const base::RecordedSignals recorded;
  auto signals = LauncherSignals::block();
  ASSERT_TRUE(signals) << signals.error().full();
  std::vector<int> inherited;
  ASSERT_TRUE(signals->hand_on(inherited));
  ASSERT_EQ(inherited.size(), 1u);
  EXPECT_EQ(::fcntl(inherited[0], F_GETFD), 0);
  EXPECT_EQ(::fcntl(signals->pass_on_fd(), F_GETFD), FD_CLOEXEC);
  const ProcessView ready{[](pid_t) { return std::vector<pid_t>{4242}; },
                          [](pid_t, int) { return true; }};
  EXPECT_FALSE(pass_signal_on(4000, {SIGTERM}, signals->pass_on_fd(), ready));
  const int fd = take_launcher_fd();
  EXPECT_EQ(std::getenv(kLauncherFdVar), nullptr);
  ASSERT_EQ(fd, inherited[0]);
  EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC);
  bool gone = false;
  EXPECT_EQ(take_passed_on(fd, gone), (std::vector<PassedSignal>{{SIGTERM}}));
  EXPECT_FALSE(gone);
  EXPECT_TRUE(recorded.sent().empty());
  // Without the variable there is no pipe.
  EXPECT_EQ(take_launcher_fd(), -1);
  ::setenv(kLauncherFdVar, "2", 1);  // standard error is never the launcher's
  EXPECT_EQ(take_launcher_fd(), -1);
}

// The terminating signals the user had the launcher ignore reach the sandboxed program
// by name (only terminating ones), once.
TEST(LauncherSignalsTest, IgnoredSignalsAreNamedForTheSandboxedProgram) {
  sigset_t ignored;
  sigemptyset(&ignored);
  sigaddset(&ignored, SIGHUP);
  sigaddset(&ignored, SIGQUIT);
  sigaddset(&ignored, SIGUSR1);
  name_ignored_signals(ignored);
  EXPECT_STREQ(std::getenv(kIgnoredSignalsVar), "1,3");
  sigset_t taken = take_ignored_signals();
  EXPECT_EQ(std::getenv(kIgnoredSignalsVar), nullptr);
  for (int sig = 1; sig < 32; ++sig) {
    EXPECT_EQ(sigismember(&taken, sig) == 1, sig == SIGHUP || sig == SIGQUIT) << sig;
  }
  ::setenv(kIgnoredSignalsVar, "10,x,15,9", 1);  // SIGUSR1 and SIGKILL are not kept
  taken = take_ignored_signals();
  for (int sig = 1; sig < 32; ++sig) EXPECT_EQ(sigismember(&taken, sig) == 1, sig == SIGTERM) << sig;
  sigemptyset(&ignored);
  name_ignored_signals(ignored);
  EXPECT_EQ(std::getenv(kIgnoredSignalsVar), nullptr);
}

// The launcher tells a terminal's key from a send by the code the kernel gives the
// signal (which no other process can give one it sends): a SIGINT queued with any
// other code, or sent with kill, is a process's.
TEST(LauncherSignalsTest, ASignalIsMarkedAsATerminalsKeyByItsCodeAlone) {
  auto signals = LauncherSignals::block();
  ASSERT_TRUE(signals) << signals.error().full();
  ASSERT_TRUE(base::queue_signal_to_self(SIGINT, SI_KERNEL));
  EXPECT_EQ(signals->take(), (std::vector<PassedSignal>{{SIGINT, true}}));
  ASSERT_TRUE(base::queue_signal_to_self(SIGINT, SI_QUEUE));
  ASSERT_TRUE(base::queue_signal_to_self(SIGQUIT, SI_USER));
  EXPECT_EQ(signals->take(), (std::vector<PassedSignal>{{SIGINT}, {SIGQUIT}}));
}

// A press the first process passes on to the program only while it has caught none
// itself: after one, the program is in the terminal's process group and takes each
// press itself. A SIGINT a process sent, and every other signal, is always passed on.
TEST(FirstProcessTest, APressIsPassedOnOnlyUntilThePressesReachTheProgram) {
  struct Case {
    PassedSignal passed;
    bool caught_a_press;
    bool copied;
  };
  const Case cases[] = {
      {{SIGINT, true}, false, true},   {{SIGINT, true}, true, false},
      {{SIGINT, false}, true, true},   {{SIGQUIT, true}, true, true},
      {{SIGTERM, false}, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(copy_needed(c.passed, c.caught_a_press), c.copied)
        << c.passed.sig << " " << c.passed.from_terminal << " " << c.caught_a_press;
  }
}

}  // namespace
}  // namespace vesk::sandbox
