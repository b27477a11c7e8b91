#include "core/resources/skill.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/prompt/inputs.h"
#include "core/resources/resource_fixture.h"
#include "tests/support/files.h"

namespace vesk::resources {
namespace {

namespace fs = std::filesystem;
using capabilities::SkillExposure;
using capabilities::SkillRecord;
using capabilities::SkillScope;
using test_support::write_file;

class SkillResourceTest : public ResourceFixture {
 protected:
  // Lays out the files the tests share: a skill directory and, outside it, a file that no read may
  // reach. The capitals in "data.JSON" and the bare ".json" are there for the content type, which
  // ignores case and does not take a leading dot for the start of an extension.
  SkillResourceTest() {
    skill_dir_ = fs::canonical(root()) / "skills" / "x";
    write_file(skill_dir_ / "SKILL.md", "# X\n");
    write_file(skill_dir_ / "refs" / "data.JSON", "{}\n");
    write_file(skill_dir_ / ".json", "dot\n");
    write_file(root() / "outside.md", "secret\n");
  }

  // Stores a record and returns a reference to it, valid only until the next `add`, which may move
  // the vector's elements.
  SkillRecord& add(std::string name, SkillExposure exposure, SkillScope scope,
                   std::string location) {
    SkillRecord record;
    record.name = std::move(name);
    // Built from `record.name`, because `name` has been moved from by now.
    record.description = "about " + record.name;
    record.content = "body of " + record.name;
    record.exposure = exposure;
    record.scope = scope;
    record.source_location = std::move(location);
    record.base_dir = "<runtime>";
    // The index is taken before the push, so it is the position the new record is about to get.
    catalog_.by_name.emplace(record.name, catalog_.records.size());
    catalog_.records.push_back(record);
    if (exposure == SkillExposure::ModelDiscoverable) catalog_.discoverable.push_back(record);
    return catalog_.records.back();
  }

  // A project skill backed by `skill_dir_`.
  void add_directory_skill(std::string name) {
    // The directory is set on the stored record, after `add` has copied it to `discoverable`; the
    // copy there keeps the "<runtime>" label.
    SkillRecord& r =
        add(std::move(name), SkillExposure::ModelDiscoverable, SkillScope::Project, ".vesk/skills");
    r.base_dir = skill_dir_.string();
    r.skill_file = skill_dir_ / "SKILL.md";
  }

  // The context gets a copy in a fresh object, so a record added afterwards is not seen until the
  // next call.
  void publish() {
    auto inputs = std::make_shared<prompt::PromptContext>();
    inputs->skill_catalog = catalog_;
    ctx_.prompt_inputs = inputs;
  }

  fs::path skill_dir_;
  capabilities::SkillCatalog catalog_;
};

TEST_F(SkillResourceTest, Listings) {
  publish();
  for (const char* uri : {"skill://", "skill://list", "skill://list/", "skill://list//"}) {
    EXPECT_EQ(text(uri), "# Skills\n") << uri;
  }
  const std::string none =
      "# Skills\n\n## Discoverable\n- (none)\n\n## Addressable\n- (none)\n\n## Selected\n"
      "- (none)\n\n## Warnings\n- (none)\n";
  EXPECT_EQ(text("skill://all"), none);
  EXPECT_EQ(text("skill://list/all"), none);

  // One skill of each exposure: only the first is in the short listing, the second joins it in the
  // full one, and the host-only one must be in neither.
  add("review", SkillExposure::ModelDiscoverable, SkillScope::User, "~/.vesk/skills");
  add("deploy", SkillExposure::ModelAddressable, SkillScope::Runtime, "runtime");
  add("hidden", SkillExposure::HostOnly, SkillScope::Runtime, "runtime");
  // "hidden" has a record, so it is its exposure that keeps it out. The text "chosen" in place of
  // "about deploy" shows that the entry's own description is printed.
  catalog_.selected = {{.name = "deploy", .description = "chosen"},
                       {.name = "hidden", .description = "left out"}};
  catalog_.warnings = {{.source_id = "project-skills", .message = "bad front matter"}};
  publish();
  EXPECT_EQ(text("skill://list"), "# Skills\n- review [~/.vesk/skills]: about review\n");
  EXPECT_EQ(text("skill://all"),
            "# Skills\n\n## Discoverable\n- review [~/.vesk/skills, model-discoverable]: about "
            "review\n\n## Addressable\n- deploy [runtime, model-addressable]: about deploy\n\n"
            "## Selected\n- deploy [runtime]: chosen\n\n## Warnings\n- project-skills: bad front "
            "matter\n");
  EXPECT_EQ(error("skill:///x"), "Error: invalid skill resource: skill:///x");
}

TEST_F(SkillResourceTest, SkillTextByName) {
  add("my skill", SkillExposure::ModelAddressable, SkillScope::Runtime, "runtime");
  add("hidden", SkillExposure::HostOnly, SkillScope::Runtime, "runtime");
  publish();
  EXPECT_EQ(text("skill://my%20skill"),
            "# skill://my skill\n\nDescription: about my skill\nBase directory: <runtime>\n\n"
            "body of my skill");
  EXPECT_EQ(text("skill://my%20skill:1+1"), "# skill://my skill");
  // A "+" is not read as a space, so this name differs from "my skill".
  EXPECT_EQ(error("skill://my+skill"), "Error: skill not found: my+skill");
  EXPECT_EQ(error("skill://hidden"), "Error: skill is host-only and cannot be read: hidden");
  // In turn: a second digit missing, two characters that are no digits, and nothing after the "%".
  for (const char* bad : {"my%2", "my%zz", "my%"}) {
    EXPECT_EQ(error(std::string("skill://") + bad),
              std::string("Error: invalid percent encoding in skill resource: ") + bad);
  }
  // The escape itself is well formed, but the byte 0xFF occurs nowhere in UTF-8.
  EXPECT_EQ(error("skill://a%FF"), "Error: invalid UTF-8 percent encoding in skill resource: a%FF");
  EXPECT_EQ(decode_skill_resource_part("%c3%A9+"), "\xc3\xa9+");
}

TEST_F(SkillResourceTest, SubResources) {
  add_directory_skill("x");
  // Shares its name with a listing word; its files can still be read because the word must be the
  // whole rest of the URI.
  add_directory_skill("list");
  publish();
  // A "." component is allowed and stays in the heading as written.
  EXPECT_EQ(text("skill://x/./SKILL.md"),
            "# skill://x/./SKILL.md\n\nSource: .vesk/skills\nContent-Type: text/markdown\n\n# X\n");
  EXPECT_TRUE(text("skill://list/SKILL.md").starts_with("# skill://list/SKILL.md\n"));
  EXPECT_TRUE(text("skill://x/refs/data.JSON").find("Content-Type: application/json\n") !=
              std::string::npos);
  EXPECT_TRUE(text("skill://x/.json").find("Content-Type: text/plain\n") != std::string::npos);
  EXPECT_EQ(text("skill://x/refs%2Fdata.JSON:6"), "{}");

  // A directory can be opened, so it is the check for a regular file that refuses it.
  EXPECT_EQ(error("skill://x/refs"), "Error: skill resource is not a file: skill://x/refs");
  EXPECT_TRUE(error("skill://x/nope.md")
                  .starts_with("Error: skill resource not found: skill://x/nope.md: No such file"));
  // The path is absolute only once decoded, and the message names the decoded form.
  EXPECT_EQ(error("skill://x/%2Fetc%2Fpasswd"),
            "Error: skill resource path must be relative: /etc/passwd");
}

TEST_F(SkillResourceTest, SubResourcesNeverLeaveTheSkillDirectory) {
  add_directory_skill("x");
  // Both links lead to an existing file, one directly and one through a directory, so following
  // either would succeed and the test would see it.
  fs::create_symlink(root() / "outside.md", skill_dir_ / "link.md");
  fs::create_symlink(root(), skill_dir_ / "up");
  publish();
  // ".." is refused before the file system is looked at, even where it comes back in.
  EXPECT_EQ(error("skill://x/../x/SKILL.md"),
            "Error: skill resource path escapes skill directory: ../x/SKILL.md");
  EXPECT_EQ(error("skill://x/refs/../../../outside.md"),
            "Error: skill resource path escapes skill directory: refs/../../../outside.md");
  // The message shows the decoded "..", proof that the check runs after the decoding.
  EXPECT_EQ(error("skill://x/%2E%2E/outside.md"),
            "Error: skill resource path escapes skill directory: ../outside.md");
  // Here the message names the whole URI and not the path: the refusal comes from the open, not
  // from the check of the text.
  EXPECT_EQ(error("skill://x/link.md"),
            "Error: skill resource path escapes skill directory: skill://x/link.md");
  EXPECT_EQ(error("skill://x/up/outside.md"),
            "Error: skill resource path escapes skill directory: skill://x/up/outside.md");
  // No link is followed, not even one that stays inside: the open below the skill's
  // directory refuses any on the way, so none can be put there after a check.
  fs::create_symlink(skill_dir_ / "SKILL.md", skill_dir_ / "alias.md");
  EXPECT_EQ(error("skill://x/alias.md"),
            "Error: skill resource path escapes skill directory: skill://x/alias.md");
  // A directory of the skill swapped for a link out of it.
  fs::remove_all(skill_dir_ / "refs");
  // The new target holds an "outside.md", so a followed link would return its text rather than
  // fail as not found.
  fs::create_directory_symlink(root(), skill_dir_ / "refs");
  EXPECT_EQ(error("skill://x/refs/outside.md"),
            "Error: skill resource path escapes skill directory: skill://x/refs/outside.md");
}

TEST_F(SkillResourceTest, ANamedPipeOrASwappedSkillDirectoryIsRefused) {
  add_directory_skill("x");
  publish();
  // Opened without blocking, then refused: a read would wait for a writer forever.
  ASSERT_EQ(::mkfifo((skill_dir_ / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(error("skill://x/pipe"), "Error: skill resource is not a file: skill://x/pipe");
  // A sparse file claiming terabytes is refused before a byte of it is held.
  write_file(skill_dir_ / "huge.md", "");
  // 8 << 40 bytes are 8 TiB; resizing sets the length without writing any data.
  std::filesystem::resize_file(skill_dir_ / "huge.md", std::uintmax_t{8} << 40);
  EXPECT_EQ(error("skill://x/huge.md"),
            "Error: skill resource is larger than 16777216 bytes: skill://x/huge.md");
  // The skill's own directory replaced by a link since the catalogue was built.
  fs::rename(skill_dir_, root() / "moved");
  // The link leads to the directory with "outside.md", so a reader that followed it would find the
  // file.
  fs::create_directory_symlink(root(), skill_dir_);
  EXPECT_TRUE(error("skill://x/outside.md")
                  .starts_with("Error: skill base directory is not readable: "));
}

TEST_F(SkillResourceTest, SkillsWithoutADirectoryHaveNoSubResources) {
  // The real catalogue of an empty project: the built-in skills only.
  auto resolved = capabilities::resolve_skill_catalog(
      capabilities::build_skill_sources(capabilities::SkillDiscoveryPolicy::Defaults, {}, {}),
      {.cwd = root(), .home = root() / "home"}, {});
  ASSERT_TRUE(resolved) << resolved.error().message();
  catalog_ = std::move(*resolved);
  // Must come after the assignment above, which replaces the whole catalogue.
  add("inline", SkillExposure::ModelAddressable, SkillScope::Runtime, "runtime");
  publish();
  // Makes sure the built-in skill exists, so the error below is about its missing directory and
  // not about an unknown name.
  ASSERT_NE(catalog_.find("tdd"), nullptr);
  EXPECT_EQ(error("skill://tdd/SKILL.md"),
            "Error: skill subresources are only available for filesystem-backed skills: "
            "skill://tdd/SKILL.md");
  // Neither file exists, yet the answer is not "not found": the kind of skill is checked before
  // anything is opened.
  EXPECT_EQ(error("skill://inline/a.md"),
            "Error: skill subresources are only available for filesystem-backed skills: "
            "skill://inline/a.md");
}

}  // namespace
}  // namespace vesk::resources
