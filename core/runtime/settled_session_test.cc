#include "core/runtime/settled_session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/base/fileops.h"
#include "core/session/metadata.h"
#include "tests/support/temp_dir.h"

namespace vesk::runtime {
namespace {

namespace fs = std::filesystem;
using session::SessionLayout;

// A settled directory is opened as it is, without a listing, when it lies where this
// run's store keeps sessions and holds a session.json; its reference is the name given,
// else its id. Elsewhere, through a link, or without a record it is refused.
TEST(SettledSessionTest, ADirectoryIsTakenWhereTheStoreKeepsSessions) {
  test_support::TempDir tmp("vesk-settled");
  const fs::path home = fs::canonical(tmp.path());
  const std::string id = "20260101-000000-00000001";
  const fs::path dir = session::session_root_dir(home, home, SessionLayout::Home) / id;
  fs::create_directories(dir);
  auto meta = session::prepare_session_metadata(
      *base::real_file_ops(), session::session_paths_from_dir(id, dir), id, home, "alpha",
      std::nullopt, std::nullopt, "2026-01-01T00:00:00Z", base::SecretMask());
  ASSERT_TRUE(meta) << meta.error().full();
  const auto resolve = [&](const fs::path& d, std::string_view name) {
    return resolve_settled_session(d, name, home, home, SessionLayout::Home);
  };

  auto settled = resolve(dir, "");
  ASSERT_TRUE(settled) << settled.error().full();
  EXPECT_EQ(settled->id, id);
  EXPECT_EQ(settled->paths, session::session_paths_from_dir(id, dir));
  EXPECT_EQ(settled->session_ref, id);
  EXPECT_FALSE(settled->alias);
  auto named = resolve(dir, " alpha ");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->session_ref, "alpha");

  const fs::path elsewhere = home / "elsewhere" / id;
  fs::create_directories(elsewhere);
  fs::copy_file(dir / "session.json", elsewhere / "session.json");
  const fs::path linked = dir.parent_path() / "linked";
  fs::create_directory_symlink(dir, linked);
  const fs::path bare = dir.parent_path() / "bare";
  fs::create_directories(bare);
  for (const fs::path& refused : {elsewhere, linked, bare, dir.parent_path() / "missing"}) {
    SCOPED_TRACE(refused);
    auto r = resolve(refused, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the session directory " + refused.string() +
                                       " chosen before the start is not a session of this "
                                       "directory");
  }
}

}  // namespace
}  // namespace vesk::runtime
