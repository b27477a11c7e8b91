// The session the sandbox launcher settles before it starts the sandboxed copy, and
// how the copy takes it.

#include "cli/sandbox_session.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "core/base/fileops.h"
#include "core/session/metadata.h"
#include "core/session/name_lock.h"
#include "core/session/new_session.h"
#include "core/session/session_lock.h"
#include "tests/support/files.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vesk::cli {
namespace {

namespace fs = std::filesystem;
using config::SessionSelection;
using session::SessionLayout;

class SandboxSessionTest : public ::testing::Test {
 protected:
  SandboxSessionTest() { fs::create_directories(start_); }

  Result<std::optional<SettledSession>> settle(const SessionSelection& selection) {
    return settle_sandbox_session(selection, home_, start_, SessionLayout::Project);
  }
  SettledSession settled(const SessionSelection& selection) {
    auto s = settle(selection);
    EXPECT_TRUE(s) << s.error().full();
    EXPECT_TRUE(s && *s);
    return s && *s ? std::move(**s) : SettledSession{};
  }
  session::SessionMetadata metadata(const fs::path& dir) const {
    auto meta = session::read_session_metadata(*base::real_file_ops(), dir / "session.json");
    EXPECT_TRUE(meta && *meta) << dir;
    return meta && *meta ? **meta : session::SessionMetadata{};
  }
  fs::path root() const { return session::session_root_dir(home_, start_, SessionLayout::Project); }

  test_support::TempDir tmp_{"vesk-sandbox-session"};
  fs::path home_ = fs::canonical(tmp_.path()) / "home";
  fs::path start_ = fs::canonical(tmp_.path()) / "project";
};

// A new session is made up to its session.json, as the sandboxed copy would make it; a
// named one carries its alias and is found again by its name, under a lock released
// once it is made; --continue takes the most recent one.
TEST_F(SandboxSessionTest, NewSessionsAreMadeAndExistingOnesFound) {
  const SettledSession first = settled(SessionSelection::new_session());
  EXPECT_TRUE(first.made);
  // Its lock stays held for the sandboxed copy to take over.
  EXPECT_EQ(first.lock.path(), first.dir / "session.lock");
  EXPECT_FALSE(session::lock_session_dir(first.dir, "first"));
  EXPECT_EQ(first.dir.parent_path(), root());
  EXPECT_EQ(fs::status(first.dir).permissions() & fs::perms::all, fs::perms::owner_all);
  const session::SessionMetadata meta = metadata(first.dir);
  EXPECT_EQ(meta.id, first.dir.filename().string());
  EXPECT_EQ(meta.cwd, start_.string());
  EXPECT_FALSE(meta.alias);
  EXPECT_FALSE(meta.title);
  EXPECT_NE(settled(SessionSelection::new_session()).dir, first.dir);

  const SettledSession named = settled(SessionSelection::named(" my task "));
  EXPECT_TRUE(named.made);
  EXPECT_EQ(metadata(named.dir).alias, "my task");
  EXPECT_FALSE(fs::exists(session::session_name_lock_path(root(), "my task")));
  // Its run stores its first message (one without is cleared by the next look).
  test_support::write_file(named.dir / "conversation.jsonl",
                           "{\"content\":\"hi\",\"role\":\"user\"}\n");
  const SettledSession again = settled(SessionSelection::named("my task"));
  EXPECT_FALSE(again.made);
  EXPECT_EQ(again.dir, named.dir);

  const SettledSession recent = settled(SessionSelection::most_recent());
  EXPECT_FALSE(recent.made);
  EXPECT_EQ(recent.dir, named.dir);
}

// A selection that does not resolve fails as it would outside, and makes nothing.
TEST_F(SandboxSessionTest, ASelectionThatDoesNotResolveMakesNothing) {
  auto s = settle(SessionSelection::named("a/b"));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("invalid session name: a/b; ")) << s.error().full();
  EXPECT_TRUE(!fs::exists(root()) || fs::is_empty(root()));
}

// A session made for a run that stored no message in it goes again (never started, or
// started and its prompt not stored); one with a message, or found, stays.
TEST_F(SandboxSessionTest, AnUnstartedSessionIsDroppedAfterTheRun) {
  SettledSession unstarted = settled(SessionSelection::new_session());
  SettledSession unstored = settled(SessionSelection::new_session());
  SettledSession started = settled(SessionSelection::new_session());
  test_support::write_file(unstored.dir / "events.jsonl", "{}\n");
  test_support::write_file(unstored.dir / "conversation.jsonl", "");
  test_support::write_file(started.dir / "events.jsonl", "{}\n");
  test_support::write_file(started.dir / "conversation.jsonl",
                           "{\"content\":\"hi\",\"role\":\"user\"}\n");
  // Each still under the lock it was made with, which the launcher lets go of first.
  for (SettledSession* s : {&unstarted, &unstored, &started}) drop_unstarted_session(*s);
  EXPECT_FALSE(fs::exists(unstarted.dir));
  EXPECT_FALSE(fs::exists(unstored.dir));
  EXPECT_TRUE(fs::exists(started.dir / "session.json"));
  // One the launcher found rather than made is never its to remove.
  fs::remove(started.dir / "conversation.jsonl");
  SettledSession found{started.dir, false, {}};
  drop_unstarted_session(found);
  EXPECT_TRUE(fs::exists(started.dir / "session.json"));
}

// Only the sandboxed copy takes the directory; every process removes the variables.
TEST(SandboxSessionVariableTest, OnlyTheSandboxedCopyTakesTheSettledSession) {
  for (const bool sandboxed : {true, false}) {
    SCOPED_TRACE(sandboxed);
    test_support::ScopedEnv marked("VESK_SANDBOXED",
                                   sandboxed ? std::optional<std::string>("1") : std::nullopt);
    test_support::ScopedEnv named(kSandboxSessionVar, "/store/session");
    test_support::ScopedEnv lock(kSandboxSessionLockVar, std::nullopt);
    const auto taken = take_settled_session();
    ASSERT_TRUE(taken) << taken.error().full();
    EXPECT_EQ(taken->has_value(), sandboxed);
    if (*taken) {
      EXPECT_EQ((*taken)->dir, "/store/session");
      EXPECT_EQ((*taken)->lock, nullptr);
    }
    EXPECT_EQ(std::getenv(kSandboxSessionVar), nullptr);
  }
}

// The launcher's lock is taken over only through a descriptor open on that session's
// own lock file, and stays held once the launcher lets go of its own: nothing clears the
// session, which holds no message yet. A number naming anything else is refused, and
// that descriptor left alone.
TEST_F(SandboxSessionTest, TheCopyTakesOverOnlyTheLockOfItsSession) {
  test_support::ScopedEnv marked("VESK_SANDBOXED", "1");
  SettledSession made = settled(SessionSelection::new_session());
  const SettledSession other = settled(SessionSelection::new_session());
  test_support::write_file(tmp_.path() / "plain", "");
  const int plain = ::open((tmp_.path() / "plain").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(plain, 0);
  for (const int refused : {other.lock.fd(), plain, 2, -1}) {
    SCOPED_TRACE(refused);
    test_support::ScopedEnv named(kSandboxSessionVar, made.dir.string());
    test_support::ScopedEnv lock(kSandboxSessionLockVar,
                                 refused < 0 ? "x" : std::to_string(refused));
    const auto taken = take_settled_session();
    ASSERT_FALSE(taken);
    EXPECT_NE(taken.error().full().find("is not the lock file"), std::string::npos)
        << taken.error().full();
    EXPECT_EQ(std::getenv(kSandboxSessionLockVar), nullptr);
  }
  EXPECT_GE(::fcntl(plain, F_GETFD), 0);
  EXPECT_GE(::fcntl(other.lock.fd(), F_GETFD), 0);
  ::close(plain);

  // The copy's descriptor: another of the launcher's open file, as the child inherits it.
  const int inherited = ::dup(made.lock.fd());
  ASSERT_GE(inherited, 0);
  test_support::ScopedEnv named(kSandboxSessionVar, made.dir.string());
  test_support::ScopedEnv lock(kSandboxSessionLockVar, std::to_string(inherited));
  auto taken = take_settled_session();
  ASSERT_TRUE(taken) << taken.error().full();
  ASSERT_TRUE(*taken && (*taken)->lock);
  EXPECT_EQ((*taken)->lock->fd(), inherited);
  EXPECT_EQ(::fcntl(inherited, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  made.lock.release();
  EXPECT_FALSE(session::clear_session_leftover(made.dir, session::Leftover::NoMessage));
  EXPECT_TRUE(fs::exists(made.dir / "session.json"));
  EXPECT_FALSE(session::lock_session_dir(made.dir, "made"));
  // Once the copy has let go too, the session is free again.
  (*taken)->lock->release();
  EXPECT_TRUE(session::lock_session_dir(made.dir, "made"));
}

}  // namespace
}  // namespace vesk::cli
