// The channel of the check after each command: the sandboxed program's request waits
// for the launcher's check, an answer given up on is never taken for a later request's,
// and a launcher that is gone or does not answer is said.

#include "core/sandbox/sandbox_check.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>
#include <stdexcept>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace vesk::sandbox {
namespace {

using namespace std::chrono_literals;

// The launcher's end, and the program's.
struct Ends {
  std::vector<int> inherited;
  CheckChannel channel = *CheckChannel::open(inherited);

  // The program's end as the sandboxed program holds it: a copy of its own.
  std::shared_ptr<LauncherCheck> program(std::chrono::milliseconds bound) const {
    return std::make_shared<LauncherCheck>(::dup(inherited.at(0)), bound);
  }

  // Serves `count` requests as they come, each check counted in `checks` once its work
  // is done.
  std::thread launcher(int count, std::atomic<int>& checks) {
    return std::thread([this, count, &checks] {
      for (int served = 0; served < count;) {
        pollfd asked{channel.fd(), POLLIN, 0};
        ASSERT_EQ(::poll(&asked, 1, 30000), 1);
        const int before = checks;
        ASSERT_TRUE(channel.serve([&] {
          std::this_thread::sleep_for(20ms);  // answered only after this
          ++checks;
        }));
        served += checks - before;
      }
    });
  }
};

TEST(SandboxCheckTest, EachRequestWaitsForItsCheck) {
  Ends ends;
  ASSERT_EQ(ends.inherited.size(), 1u);
  EXPECT_EQ(std::getenv(kGitCheckFdVar), std::to_string(ends.inherited[0]));
  EXPECT_EQ(::fcntl(ends.channel.fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(::fcntl(ends.inherited[0], F_GETFD) & FD_CLOEXEC, 0);
  // The program takes a copy of its own here (the channel closes the one it holds).
  ::setenv(kGitCheckFdVar, std::to_string(::dup(ends.inherited[0])).c_str(), 1);
  const std::shared_ptr<LauncherCheck> program = LauncherCheck::take_from_environment();
  ASSERT_NE(program, nullptr);
  EXPECT_EQ(std::getenv(kGitCheckFdVar), nullptr);  // commands do not inherit it
  std::atomic<int> checks = 0;
  std::thread launcher = ends.launcher(2, checks);
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(program->after_command().has_value());
    EXPECT_EQ(checks, i);
  }
  launcher.join();
}

TEST(SandboxCheckTest, AnAnswerGivenUpOnIsNotTakenForTheNextRequest) {
  Ends ends;
  // Long enough for a check under load, short enough to be waited out.
  const auto program = ends.program(2s);
  const auto silent = program->after_command();
  ASSERT_FALSE(silent.has_value());
  EXPECT_TRUE(silent.error().message().starts_with("the launcher did not answer within "))
      << silent.error().message();
  // The launcher answers the request given up on, late; the next request waits for
  // its own answer all the same.
  ASSERT_TRUE(ends.channel.serve([] {}));
  std::atomic<int> checks = 0;
  std::thread launcher = ends.launcher(1, checks);
  ASSERT_TRUE(program->after_command().has_value());
  EXPECT_EQ(checks, 1);
  launcher.join();
}

TEST(SandboxCheckTest, ALauncherThatIsGoneIsSaid) {
  Ends ends;
  const auto program = ends.program(30s);
  { const CheckChannel gone = std::move(ends.channel); }
  const auto asked = program->after_command();
  ASSERT_FALSE(asked.has_value());
  EXPECT_EQ(asked.error().message(), "the launcher is gone");
}

// A check that throws (no memory, a system, parse or file system error, or anything
// else) fails that request alone, with its reason; the launcher goes on serving, and the
// next request is checked as usual.
TEST(SandboxCheckTest, ACheckThatThrowsFailsThatRequestAlone) {
  Ends ends;
  const auto program = ends.program(30s);
  const std::string long_reason(2 * CheckFailure::kMaxText, 'r');
  struct Case {
    std::function<void()> check;
    std::string said;
  } cases[] = {
      {[] { throw std::bad_alloc(); }, std::bad_alloc().what()},
      {[] { throw std::system_error(EIO, std::generic_category(), "read"); },
       std::system_error(EIO, std::generic_category(), "read").what()},
      {[] { throw std::filesystem::filesystem_error("walk", std::make_error_code(std::errc::io_error)); },
       std::filesystem::filesystem_error("walk", std::make_error_code(std::errc::io_error)).what()},
      {[] { throw 7; }, "unknown exception"},
      {[&] { throw std::runtime_error(long_reason); }, long_reason.substr(0, CheckFailure::kMaxText)},
      {[] { throw std::runtime_error(""); }, "no reason given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    std::thread launcher([&] {
      pollfd asked{ends.channel.fd(), POLLIN, 0};
      ASSERT_EQ(::poll(&asked, 1, 30000), 1);
      EXPECT_TRUE(ends.channel.serve(c.check));
    });
    const auto answered = program->after_command();
    launcher.join();
    ASSERT_FALSE(answered.has_value());
    EXPECT_EQ(answered.error().message(), "the launcher's check failed: " + c.said);
  }
  std::atomic<int> checks = 0;
  std::thread launcher = ends.launcher(1, checks);
  EXPECT_TRUE(program->after_command().has_value());
  EXPECT_EQ(checks, 1);
  launcher.join();
}

}  // namespace
}  // namespace vesk::sandbox
