#include "cli/listings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <nlohmann/json.hpp>

#include "core/base/fileops.h"
#include "core/session/metadata.h"
#include "core/session/paths.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vesk::cli {
namespace {

namespace fs = std::filesystem;

class SessionTableTest : public ::testing::Test {
 protected:
  // A project-layout session whose events.jsonl was last written at `mtime`.
  session::SessionPaths make(const std::string& id, std::optional<std::string> alias,
                             std::optional<std::string> title, time_t mtime) {
    auto paths = session::build_session_paths(home(), home(), id, session::SessionLayout::Project);
    fs::create_directories(paths.dir);
    auto meta = session::prepare_session_metadata(*base::real_file_ops(), paths, id, home(), alias,
                                                  title, std::nullopt, "2026-01-01T00:00:00Z");
    EXPECT_TRUE(meta) << meta.error().full();
    test_support::write_file(paths.events_path, "");
    struct utimbuf times {mtime, mtime};
    utime(paths.events_path.c_str(), &times);
    return paths;
  }
  fs::path home() const { return tmp_.path(); }
  test_support::TempDir tmp_{"vesk-table"};
};

TEST_F(SessionTableTest, NewestFirstWithCutColumnsAndDerivedTitles) {
  EXPECT_EQ(*session_table(home(), home()), "No sessions found.\n");

  const std::string long_alias(25, 'a');
  const std::string long_title(40, 't');
  make("old", long_alias, long_title, 1735787099);  // 2025-01-02 03:04:59 UTC
  auto untitled = make("new", std::nullopt, std::nullopt, 1735787099 + 3600);
  test_support::write_file(untitled.conversation_path,
                           R"({"content":"  \n first \u001b[2Jask\nmore","role":"user"})" "\n");
  const std::string table = *session_table(home(), home());
  const std::string expected =
      "ALIAS                TITLE                            UPDATED          ID\n"
      "-                    first ask                        2025-01-02 04:04 new\n" +
      std::string(17, 'a') + "... " + std::string(29, 't') + "... 2025-01-02 03:04 old\n";
  EXPECT_EQ(table, expected);
  // The derived title was stored.
  const auto meta = nlohmann::json::parse(test_support::read_file(untitled.metadata_path));
  EXPECT_EQ(meta["title"], "first \x1b[2Jask");
}

TEST_F(SessionTableTest, SkillsListingShowsTheBuiltInSkills) {
  const std::string listing = skills_listing(home(), home());
  EXPECT_TRUE(listing.starts_with("SKILLS\n" + std::string(60, '-') + "\n")) << listing;
  EXPECT_NE(listing.find(" [built-in] - "), std::string::npos) << listing;
  EXPECT_TRUE(listing.ends_with("Use --skill NAME or Read skill://NAME to load.\n"));
}

}  // namespace
}  // namespace vesk::cli
