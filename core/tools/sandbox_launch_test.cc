// What the launcher shows of the backend's own standard error.

#include "core/tools/sandbox_launch.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vesk::tools {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// A message without line ends longer than the piece the launcher passes on at a time,
// of three-byte characters, so that a piece ends inside one: each character arrives
// whole, and the control sequence inside none of it.
TEST(SandboxLaunchTest, TheBackendsStandardErrorArrivesWholeAndFiltered) {
  test_support::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  std::string euros;
  for (int i = 0; i < 30000; ++i) euros += "\u20ac";
  test_support::write_file(root / "message", euros + "\x1b]0;title\x07" + euros + "\n");
  const pid_t launcher = ::fork();
  ASSERT_GE(launcher, 0);
  if (launcher == 0) {
    const int shown = ::open((root / "shown").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (shown < 0 || ::dup2(shown, STDERR_FILENO) < 0) ::_exit(100);
    auto signals = LauncherSignals::block();
    if (!signals) ::_exit(101);
    auto r = run_backend("/bin/sh", Args{"sh", "-c", "cat \"$0\" >&2", (root / "message").string()},
                         {}, *signals);
    ::_exit(r ? *r : 102);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(launcher, &status, 0), launcher);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(test_support::read_file(root / "shown") == euros + euros + "\n");
}

}  // namespace
}  // namespace vesk::tools
