#include "core/runtime/session_ref.h"

#include <gtest/gtest.h>

#include "core/base/fileops.h"
#include "core/session/metadata.h"
#include "tests/support/files.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"

namespace vesk::runtime {
namespace {

namespace fs = std::filesystem;
using session::SessionLayout;

class SessionRefTest : public ::testing::Test {
 protected:
  // A session with a session.json and a message in the home layout.
  void make_session(const std::string& id, std::optional<std::string> alias = std::nullopt) {
    auto paths = session::build_session_paths(home(), home(), id, SessionLayout::Home);
    fs::create_directories(paths.dir);
    auto ops = base::real_file_ops();
    auto meta = session::prepare_session_metadata(*ops, paths, id, home(), alias, std::nullopt,
                                                  std::nullopt, "2026-01-01T00:00:00Z", base::SecretMask());
    ASSERT_TRUE(meta) << meta.error().full();
    test_support::write_file(paths.conversation_path,
                             "{\"content\":\"hi\",\"role\":\"user\"}\n");
  }
  Result<ResolvedSession> resolve(SessionReference ref) {
    return resolve_runtime_session(ref, home(), home(), SessionLayout::Home);
  }
  fs::path home() const { return tmp_.path(); }
  test_support::TempDir tmp_{"vesk-ref"};
};

TEST_F(SessionRefTest, ReferencesResolveAsTheKindSays) {
  auto fresh = resolve(SessionReference::fresh());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->session_ref, fresh->id);
  EXPECT_FALSE(fresh->alias);

  // Nothing listed: most recent starts a fresh session, and says so.
  auto none = resolve(SessionReference::most_recent());
  ASSERT_TRUE(none);
  EXPECT_FALSE(fs::exists(none->paths.dir));
  EXPECT_EQ(none->warnings, std::vector<std::string>{std::string(kNoSessionToContinue)});

  make_session("20260101-000000-00000001", "alpha");
  auto by_alias = resolve(SessionReference::existing("  alpha "));
  ASSERT_TRUE(by_alias) << by_alias.error().full();
  EXPECT_EQ(by_alias->id, "20260101-000000-00000001");
  EXPECT_EQ(by_alias->session_ref, "alpha");
  auto recent = resolve(SessionReference::most_recent());
  ASSERT_TRUE(recent);
  EXPECT_EQ(recent->id, "20260101-000000-00000001");

  EXPECT_EQ(test_support::error_of(resolve(SessionReference::existing("  "))).message(),
            "invalid empty session reference");
  EXPECT_EQ(test_support::error_of(resolve(SessionReference::existing("ghost"))).message(),
            "session not found: ghost");
  auto blank_named = resolve(SessionReference::named_or_new(" "));
  ASSERT_TRUE(blank_named);
  EXPECT_FALSE(blank_named->alias);

  // A new name: outside the project layout the id is the name, in its safe form.
  auto named = resolve(SessionReference::named_or_new(" my task "));
  ASSERT_TRUE(named) << named.error().full();
  EXPECT_EQ(named->id, "my-task");
  EXPECT_EQ(named->alias, "my task");
  EXPECT_EQ(named->session_ref, "my task");
  // A refused name comes with the rule, also one that holds control characters (the
  // terminal would show it otherwise than it is), whether it is looked up or new.
  const std::string rule =
      "; a session name may hold printable characters other than \"/\" and \"\\\", may not "
      "hold \"..\" or be \".\", and needs at least one ASCII letter, digit, \".\" or \"_\"";
  for (const std::string name : {"a/b", "../x", ".", "a\\b", "--", "new\x1b[2Jname", "tab\tname",
                                 "bidi\u202ename"}) {
    SCOPED_TRACE(name);
    auto refused = resolve(SessionReference::named_or_new(name));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "invalid session name: " + name + rule);
  }
  make_session("20260101-000000-00000002", "bell\x07");
  EXPECT_EQ(test_support::error_of(resolve(SessionReference::existing("bell\x07"))).message(),
            "invalid session name: bell\x07" + rule);

  auto project = resolve_runtime_session(SessionReference::named_or_new("feature"), home(), home(),
                                         SessionLayout::Project);
  ASSERT_TRUE(project);
  EXPECT_NE(project->id, "feature");  // a fresh time id
  EXPECT_EQ(project->alias, "feature");

  // What start-up is told about the directory to make: only a new session has none yet,
  // and only a generated id may be replaced by another.
  EXPECT_TRUE(fresh->is_new && fresh->generated_id);
  EXPECT_TRUE(project->is_new && project->generated_id);
  EXPECT_TRUE(named->is_new && !named->generated_id);
  EXPECT_FALSE(by_alias->is_new || recent->is_new);
  ResolvedSession renewed = *project;
  renew_session_id(renewed, home(), home(), SessionLayout::Project);
  EXPECT_EQ(renewed.paths.dir.parent_path(), project->paths.dir.parent_path());
  EXPECT_EQ(renewed.paths.dir.filename(), renewed.id);
  EXPECT_EQ(renewed.alias, "feature");
  EXPECT_EQ(renewed.session_ref, "feature");
}

TEST_F(SessionRefTest, TheMostRecentSessionLeavesCopiesOutAndRefusesAnAmbiguousId) {
  make_session("20260101-000000-00000001");
  const fs::path dir = home() / ".vesk" / "sessions";
  fs::copy(dir / "20260101-000000-00000001", dir / "20260101-000000-00000001.snap",
           fs::copy_options::recursive);
  auto recent = resolve(SessionReference::most_recent());
  ASSERT_TRUE(recent) << recent.error().full();
  EXPECT_EQ(recent->paths.dir, dir / "20260101-000000-00000001");
  ASSERT_EQ(recent->warnings.size(), 1u);
  EXPECT_NE(recent->warnings[0].find("20260101-000000-00000001.snap"), std::string::npos);

  // Neither directory is named after the id: --continue cannot tell which is the session.
  fs::rename(dir / "20260101-000000-00000001", dir / "old");
  auto ambiguous = resolve(SessionReference::most_recent());
  ASSERT_FALSE(ambiguous);
  EXPECT_TRUE(ambiguous.error().message().starts_with(
      "session identity '20260101-000000-00000001' is ambiguous across: "))
      << ambiguous.error().message();
}

}  // namespace
}  // namespace vesk::runtime
