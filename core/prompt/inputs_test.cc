/*
 * Runs the prompt inputs against real files, links and permissions in temporary directories. The
 * fixture lays out a project and a home side by side, and the tests then call either
 * load_instruction_files alone or the whole build. Notes and warnings are compared as complete
 * strings, so rewording a message in the loader breaks tests here. The built-in rule, the warning
 * merge and the combined fingerprint touch no files and are tested without the fixture.
 */
#include "core/prompt/inputs.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/hash.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vesk::prompt {
namespace {
namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

// cwd and home are siblings, so neither lies inside the other and a file found in one cannot pass
// for a file of the other. The test framework makes a new fixture object for each test, so files
// do not carry over between tests.
class InstructionTree : public ::testing::Test {
 protected:
  fs::path cwd() const { return tmp_.path() / "proj"; }
  fs::path home() const { return tmp_.path() / "home"; }
  void SetUp() override {
    fs::create_directories(cwd());
    fs::create_directories(home());
  }
  // Runs the complete load again on each call, so a test can edit a file and compare two contexts.
  // No sink is passed; warnings are seen only in the returned context.
  Result<std::shared_ptr<const PromptContext>> build(std::vector<std::string> selected = {}) {
    auto sources = build_skill_sources(SkillDiscoveryPolicy::Defaults, {}, {});
    return build_prompt_context(sources, cwd(), home(), selected);
  }

  TempDir tmp_;
};

TEST_F(InstructionTree, FirstRegularCandidateInEachDirectory) {
  // One directory layout and the file that must win in it. Without content, chosen is not looked
  // at.
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;  // relative to cwd
    std::vector<std::string> dirs;                           // relative to cwd
    std::optional<std::string> content;                      // nullopt: nothing found
    std::string chosen;
  };
  const Case cases[] = {
      // The candidates in their order: each one present with every later one.
      {{{"AGENTS.md", "agents"},
        {"AGENT.md", "agent"},
        {"CLAUDE.md", "claude"},
        {".claude/CLAUDE.md", "nested"}},
       {},
       "agents",
       "AGENTS.md"},
      {{{"AGENT.md", "agent"}, {"CLAUDE.md", "claude"}, {".claude/CLAUDE.md", "nested"}},
       {},
       "agent",
       "AGENT.md"},
      {{{"CLAUDE.md", "claude"}, {".claude/CLAUDE.md", "nested"}}, {}, "claude", "CLAUDE.md"},
      {{{".claude/CLAUDE.md", "nested"}}, {}, "nested", ".claude/CLAUDE.md"},
      // A blank first candidate ends the search for its directory.
      {{{"AGENTS.md", " \n\t\n"}, {"CLAUDE.md", "claude"}}, {}, std::nullopt, ""},
      // A directory is not a regular file.
      {{{"CLAUDE.md", "claude"}}, {"AGENTS.md"}, "claude", "CLAUDE.md"},
      {{}, {}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    // A new directory per case: an AGENTS.md left by an earlier case would win over the
    // lower-ranked names tested later.
    TempDir dir;
    for (const auto& [name, text] : c.files) write_file(dir.path() / name, text);
    for (const auto& name : c.dirs) fs::create_directories(dir.path() / name);
    // "nohome" is never created, so the user's pass finds nothing and adds no warning, and
    // whatever is loaded comes from the project.
    auto loaded = load_instruction_files(dir.path(), dir.path() / "nohome");
    ASSERT_TRUE(loaded) << loaded.error().full();
    if (!c.content) {
      EXPECT_TRUE(loaded->files.empty());
      // Finding nothing still gives a fingerprint, the hash of no input, and not a blank string.
      EXPECT_EQ(loaded->fingerprint, hash::sha256_hex(""));
      continue;
    }
    ASSERT_EQ(loaded->files.size(), 1u);
    const InstructionFile& file = loaded->files[0];
    EXPECT_EQ(file.content, *c.content);
    // The path includes the candidate's own subdirectory, as in .claude/CLAUDE.md, while location
    // below names only the searched directory and is "." in each of these cases.
    EXPECT_EQ(file.path, dir.path() / c.chosen);
    EXPECT_EQ(file.scope_name, "project");
    EXPECT_EQ(file.id, "project-instructions");
    EXPECT_EQ(file.label, "project instructions");
    EXPECT_EQ(file.location, ".");
    EXPECT_EQ(file.scope, SkillScope::Project);
    EXPECT_EQ(file.fingerprint, hash::sha256_hex(*c.content));
  }
}

TEST_F(InstructionTree, UserFileComesFirstFromHomeVesk) {
  write_file(home() / ".vesk" / "CLAUDE.md", "user rules");
  // A decoy with the top-ranked name: were home searched directly, this would beat the file in
  // .vesk.
  write_file(home() / "AGENTS.md", "not searched");
  write_file(cwd() / "docs" / "real.md", "project rules");
  fs::create_symlink(cwd() / "docs" / "real.md", cwd() / "AGENTS.md");  // a link counts
  auto loaded = load_instruction_files(cwd(), home());
  ASSERT_TRUE(loaded);
  // The project's file is reached through its link, and the decoy in home adds no third entry.
  ASSERT_EQ(loaded->files.size(), 2u);
  EXPECT_EQ(loaded->files[0].content, "user rules");
  EXPECT_EQ(loaded->files[0].scope_name, "global");
  EXPECT_EQ(loaded->files[0].id, "user-instructions");
  EXPECT_EQ(loaded->files[0].location, "~/.vesk");
  EXPECT_EQ(loaded->files[0].scope, SkillScope::User);
  EXPECT_EQ(loaded->files[1].content, "project rules");
}

// A project file that leads out of the project, or that cannot be used, is skipped
// with a note naming it, and the start-up goes on.
TEST_F(InstructionTree, UnusableFilesAreSkippedWithANoteNamingThem) {
  // The project sits two levels below the temporary directory, so that "../../outside.md",
  // resolved from the link's own directory, arrives at the outside.md written below.
  const fs::path dir = tmp_.path() / "case" / "proj";
  // The message names the tree that was left, not the target of the link, so one text serves the
  // three link cases.
  const std::string outside = "leads outside " + dir.string();
  write_file(tmp_.path() / "outside.md", "SECRET from outside");
  write_file(tmp_.path() / "outside_dir" / "CLAUDE.md", "SECRET from outside");
  // make gets an empty project directory and puts the candidate into it.
  struct Case {
    std::string name;  // the candidate, relative to cwd
    std::function<void(const fs::path& cwd)> make;
    std::string reason;  // empty: read, with `content`
    std::string content = "";
  };
  const Case cases[] = {
      {"AGENTS.md",
       [](const fs::path& d) { fs::create_symlink("/proc/self/environ", d / "AGENTS.md"); },
       "it " + outside},
      {"AGENTS.md",
       [](const fs::path& d) { fs::create_symlink("../../outside.md", d / "AGENTS.md"); },
       "it " + outside},
      {".claude/CLAUDE.md",
       [&](const fs::path& d) { fs::create_symlink(tmp_.path() / "outside_dir", d / ".claude"); },
       "it " + outside},
      {"AGENTS.md", [](const fs::path& d) { write_file(d / "AGENTS.md", "ok\xff"); },
       "stream did not contain valid UTF-8"},
      // A link that stays inside the project is followed.
      {"AGENTS.md",
       [](const fs::path& d) {
         write_file(d / "docs" / "agents.md", "inside");
         // A relative target counts from the directory holding the link, so this one resolves to
         // docs/agents.md inside the project.
         fs::create_symlink("docs/agents.md", d / "AGENTS.md");
       },
       "", "inside"},
  };
  for (const Case& c : cases) {
    // Removing the tree deletes the links themselves and not what they point to, so the outside
    // files are still there for the next case.
    fs::remove_all(dir);
    fs::create_directories(dir);
    c.make(dir);
    std::vector<std::string> notes;
    auto loaded = load_instruction_files(dir, home(),
                                         [&](std::string_view n) { notes.emplace_back(n); });
    ASSERT_TRUE(loaded) << loaded.error().full();
    if (c.reason.empty()) {
      ASSERT_EQ(loaded->files.size(), 1u) << c.name;
      EXPECT_EQ(loaded->files[0].content, c.content);
      // The message after << is evaluated only when the check fails, and then notes has a first
      // entry.
      EXPECT_TRUE(notes.empty()) << notes[0];
      continue;
    }
    EXPECT_TRUE(loaded->files.empty()) << c.name;
    const std::string note =
        fmt::format("skipping instruction file {}: {}", (dir / c.name).string(), c.reason);
    // Comparing the whole vector also proves that the file is reported once and that the home
    // directory, which has no .vesk, stays silent.
    EXPECT_EQ(notes, std::vector<std::string>{note}) << c.name;
    // The sink and the stored warning carry the same text; the warning adds the id of the
    // directory.
    EXPECT_EQ(loaded->warnings,
              (std::vector<PromptWarning>{{"project-instructions", note}}));
  }
}

// The user's file belongs to the home base directory: a link into a dotfiles folder
// there is read, one out of it is not.
TEST_F(InstructionTree, TheUsersFileStaysInTheHomeBaseDirectory) {
  write_file(home() / "dotfiles" / "agents.md", "user rules");
  write_file(tmp_.path() / "outside.md", "SECRET");
  fs::create_directories(home() / ".vesk");
  // The target lies outside .vesk but inside home. It is accepted because the read is confined to
  // home and not to the searched directory.
  fs::create_symlink("../dotfiles/agents.md", home() / ".vesk" / "AGENTS.md");
  auto inside = load_instruction_files(cwd(), home());
  ASSERT_TRUE(inside);
  ASSERT_EQ(inside->files.size(), 1u);
  EXPECT_EQ(inside->files[0].content, "user rules");

  // A link cannot be created over an existing name, so the first one is removed; its target in
  // dotfiles stays.
  fs::remove(home() / ".vesk" / "AGENTS.md");
  // From home/.vesk two steps up lead past home to the temporary directory, where outside.md lies.
  fs::create_symlink("../../outside.md", home() / ".vesk" / "AGENTS.md");
  auto outside = load_instruction_files(cwd(), home());
  ASSERT_TRUE(outside);
  EXPECT_TRUE(outside->files.empty());
  // The message names home as the border, not home/.vesk.
  EXPECT_EQ(outside->warnings,
            (std::vector<PromptWarning>{
                {"user-instructions",
                 fmt::format("skipping instruction file {}: it leads outside {}",
                             (home() / ".vesk" / "AGENTS.md").string(), home().string())}}));
}

TEST_F(InstructionTree, AnUnreadableFileIsSkippedWithTheSystemReason) {
  write_file(cwd() / "AGENTS.md", "secret");
  ::chmod((cwd() / "AGENTS.md").c_str(), 0);
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  std::vector<std::string> notes;
  auto loaded = load_instruction_files(cwd(), home(),
                                       [&](std::string_view n) { notes.emplace_back(n); });
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->files.empty());
  EXPECT_EQ(notes, std::vector<std::string>{fmt::format(
                       "skipping instruction file {}: Permission denied",
                       (cwd() / "AGENTS.md").string())});
}

// The same for a failure that root meets too: with no descriptor left to open the
// file, it is skipped with the system's reason.
TEST_F(InstructionTree, OpenFailureSkipsTheFileWithTheSystemReason) {
  write_file(cwd() / "AGENTS.md", "ok");
  // Meant to run in the child process of EXPECT_EXIT, since the lowered limit would otherwise
  // break the tests that follow.
  const auto load_without_descriptors = [&] {
    // With both limits at 0 no new descriptor can be opened. The search for a candidate still
    // works, as asking for a file's type takes no descriptor.
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_NOFILE, &none);
    auto r = load_instruction_files(cwd(), home());
    const std::string expected = fmt::format("skipping instruction file {}: Too many open files",
                                             (cwd() / "AGENTS.md").string());
    // The child reports its verdict through the exit code alone. _Exit runs no destructors or exit
    // handlers, so the child does not clean up the fixture it shares with the parent.
    std::_Exit(r && r->files.empty() && r->warnings.size() == 1 &&
                       r->warnings[0].message == expected
                   ? 0
                   : 1);
  };
  // The empty pattern accepts whatever the child prints; only the exit code counts.
  EXPECT_EXIT(load_without_descriptors(), ::testing::ExitedWithCode(0), "");
}

// A huge instruction file would put every request over the input budget: only its
// first 256 KiB are used, with a note naming it.
TEST_F(InstructionTree, AHugeFileIsCutWithANote) {
  // One byte short of the cap, so the two-byte character that follows straddles it: with 256 KiB,
  // or 262144 bytes, it takes offsets 262143 and 262144, and only the first of these fits.
  std::string big(kMaxPromptFileBytes - 1, 'a');
  big += "\xc3\xa9";  // a character across the cap is left out whole
  big += std::string(1 << 20, 'b');
  write_file(cwd() / "AGENTS.md", big);
  std::vector<std::string> notes;
  auto loaded = load_instruction_files(cwd(), home(),
                                       [&](std::string_view n) { notes.emplace_back(n); });
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->files.size(), 1u);
  // The result is one byte shorter than the cap. Keeping half of the character would leave text
  // that is not valid UTF-8.
  EXPECT_EQ(loaded->files[0].content, std::string(kMaxPromptFileBytes - 1, 'a'));
  EXPECT_EQ(notes, std::vector<std::string>{fmt::format(
                       "instruction file {} is larger than 256 KiB; only its first 256 KiB are used",
                       (cwd() / "AGENTS.md").string())});
}

TEST(BuiltinRuleTest, OneRuleIndexedAndAlways) {
  const RuleSet rules = builtin_rule();
  ASSERT_EQ(rules.index.size(), 1u);
  ASSERT_EQ(rules.always.size(), 1u);
  const PromptRule* rule = rules.find("default-agent-rules");
  ASSERT_NE(rule, nullptr);
  EXPECT_EQ(rule->title, "Default response and edit discipline");
  // Pins the length of the text in bytes; a deliberate change to the rule has to update this
  // number.
  EXPECT_EQ(rule->content.size(), 146u);
  EXPECT_TRUE(rule->content.starts_with("- Be concise and concrete."));
  EXPECT_TRUE(rule->content.ends_with("- Report failures clearly."));
  EXPECT_EQ(rule->source_id, "built-in-rules");
  EXPECT_EQ(rule->location, "built-in");
  EXPECT_EQ(rule->scope, SkillScope::BuiltIn);
  EXPECT_EQ(rule->exposure, capabilities::SkillExposure::ModelAddressable);
  // The rule is compiled in and has no file behind it, so path stays unset although location is
  // filled.
  EXPECT_FALSE(rule->path);
  EXPECT_EQ(rule->fingerprint, hash::sha256_hex(rule->content));
  // SHA-256 gives 32 bytes, written as 64 hex digits.
  EXPECT_EQ(rules.fingerprint.size(), 64u);
  EXPECT_EQ(rules.find("other"), nullptr);
}

TEST(PromptFingerprintTest, ThreeFingerprintsEachFollowedByZero) {
  // The explicit length 6 is needed because a string built from the literal alone would end at the
  // first zero byte, after "a".
  EXPECT_EQ(prompt_context_fingerprint("a", "b", "c"),
            hash::sha256_hex(std::string("a\0b\0c\0", 6)));
  // One distinct entry per list, so a swapped order would show.
  const std::vector<PromptWarning> a = {{"s", "1"}}, b = {{"i", "2"}}, c = {{"r", "3"}};
  EXPECT_EQ(merge_prompt_warnings(a, b, c),
            (std::vector<PromptWarning>{{"s", "1"}, {"i", "2"}, {"r", "3"}}));
}

TEST_F(InstructionTree, PromptContextBundlesEverything) {
  write_file(cwd() / "AGENTS.md", "project rules");
  // The same skill name in the home and in the project; the project's text has to be the one
  // selected.
  write_file(home() / ".claude/skills/review/SKILL.md", "user review");
  write_file(cwd() / "skills/review/SKILL.md", "project review");
  auto ctx = build({"review"});
  ASSERT_TRUE(ctx) << ctx.error().full();
  const PromptContext& c = **ctx;
  EXPECT_EQ(c.skill_catalog.selected.at(0).content, "project review");
  EXPECT_EQ(c.instructions.files.size(), 1u);
  EXPECT_EQ(c.rule_set.always.size(), 1u);
  // The instruction file and the built-in rule add no warnings here, so the merged list equals the
  // catalogue's.
  EXPECT_EQ(c.warnings, c.skill_catalog.warnings);
  ASSERT_EQ(c.warnings.size(), 1u);
  EXPECT_EQ(c.fingerprint,
            prompt_context_fingerprint(c.skill_catalog.fingerprint, c.instructions.fingerprint,
                                       c.rule_set.fingerprint));

  // The catalogue's error comes through the build unchanged, with the skills that do exist listed
  // after the name.
  auto unknown = build({"nope"});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().message().starts_with("skill not found: nope; available skills: "))
      << unknown.error().message();
}

// Inputs are read once per session: an edit shows only in the next build.
TEST_F(InstructionTree, EditsChangeTheFingerprintOfTheNextBuild) {
  write_file(cwd() / "AGENTS.md", "v1");
  write_file(cwd() / ".claude/skills/lint/SKILL.md", "lint v1");
  auto first = build();
  ASSERT_TRUE(first);

  write_file(cwd() / ".claude/skills/lint/SKILL.md", "lint v2");
  // The file on disk already says v2, but the finished context keeps the text it was built with.
  EXPECT_EQ((*first)->skill_catalog.find("lint")->content, "lint v1");
  auto after_skill = build();
  ASSERT_TRUE(after_skill);
  EXPECT_NE((*after_skill)->skill_catalog.fingerprint, (*first)->skill_catalog.fingerprint);
  // A change in one part alone must reach the combined fingerprint.
  EXPECT_NE((*after_skill)->fingerprint, (*first)->fingerprint);

  write_file(cwd() / "AGENTS.md", "v2");
  auto after_instructions = build();
  ASSERT_TRUE(after_instructions);
  // Compared with the second build and not the first, so that the edit to AGENTS.md is the only
  // difference.
  EXPECT_NE((*after_instructions)->instructions.fingerprint,
            (*after_skill)->instructions.fingerprint);
  EXPECT_NE((*after_instructions)->fingerprint, (*after_skill)->fingerprint);
  // Building again from unchanged files gives the same fingerprint, so it depends on the inputs
  // and not on the run.
  EXPECT_EQ(build().value()->fingerprint, (*after_instructions)->fingerprint);
}

}  // namespace
}  // namespace vesk::prompt
