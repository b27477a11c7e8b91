// The writers of the user's files as an unprivileged user writes with them: a write by a
// process without CAP_FSETID clears a file's set-user-ID and set-group-ID bits, so the
// kept bits must be set after the bytes.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "core/tools/atomic_write.h"
#include "core/tools/file_state.h"
#include "core/tools/hashline_engine.h"
#include "core/tools/snapshot.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_context.h"

namespace vesk::tools {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr int kCannotReach = 99;

// Runs `work` in a forked child that holds no privilege: as root it drops to user and
// group 65534 first, otherwise it is the caller already. The child's exit status is
// `work`'s result (kCannotReach when the dropped user cannot reach `dir`), -1 when it did
// not exit.
int run_unprivileged(const fs::path& dir, const std::function<int()>& work) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 ||
                             ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                             ::setresuid(kNobody, kNobody, kNobody) != 0)) {
      ::_exit(98);
    }
    if (::access(dir.c_str(), W_OK | X_OK) != 0) ::_exit(kCannotReach);
    ::_exit(work());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(SetIdWritersTest, AnUnprivilegedWriterKeepsTheSetIdBitsOfItsOwnFiles) {
  test_support::TempDir dir;
  const bool root = ::geteuid() == 0;
  const uid_t uid = root ? kNobody : ::geteuid();
  const gid_t gid = root ? kNobody : ::getegid();
  const fs::path written = dir.path() / "tool";
  const fs::path moved_from = dir.path() / "a.sh";
  const fs::path moved_to = dir.path() / "b.sh";
  // Programs of the writer's own, set-user-ID and set-group-ID.
  for (const fs::path& p : {written, moved_from}) {
    test_support::write_file(p, "old\n");
    ASSERT_EQ(::chown(p.c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(p.c_str(), 06755), 0);
  }
  ASSERT_EQ(::chown(dir.path().c_str(), uid, gid), 0);

  ToolContext ctx = test_support::make_tool_context(dir.path());
  ctx.file_state = std::make_shared<FileState>();
  std::string tag;
  {
    std::lock_guard lock(ctx.file_state->mu);
    tag = snapshot_history(*ctx.file_state)
              .record_snapshot(moved_from.string(), "old\n", LineSet::range(1, 1), true)
              .tag;
  }
  const int status = run_unprivileged(dir.path(), [&] {
    // Write and the replace-mode edit share this writer; the move with edits has its own.
    if (!write_file_atomically(*base::real_file_ops(), written.string(), "new\n",
                               kWriteTempTag)) {
      return 2;
    }
    auto out = run_hashline_edit(
        nlohmann::json{{"input", "[a.sh#" + tag + "]\nPUT 1:\n+new\nMV b.sh"}}, ctx);
    return out ? 0 : 3;
  });
  if (status == kCannotReach) GTEST_SKIP() << "user 65534 cannot reach " << dir.path();
  ASSERT_EQ(status, 0);
  EXPECT_EQ(test_support::read_file(written), "new\n");
  EXPECT_EQ(mode_of(written), 06755u);
  EXPECT_EQ(test_support::read_file(moved_to), "new\n");
  EXPECT_EQ(mode_of(moved_to), 06755u);
}

}  // namespace
}  // namespace vesk::tools
