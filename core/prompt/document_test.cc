/*
 * Tests the built prompt as a whole through a fixture, then the insertion, validation and escaping
 * helpers by themselves. The fixture holds one set of inputs that points at its own surface and
 * context members, so a test alters a member and builds again. Environment variables come from a
 * map instead of the process, which keeps the results independent of the machine. Two tests
 * compare the full text with stored files; the others look for rendered pieces, the order of tags
 * or exact error messages.
 */
#include "core/prompt/document.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "tests/support/files.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"

namespace vesk::prompt {
namespace {
namespace fs = std::filesystem;

using Env = std::map<std::string, std::string>;

// The default tool surface in one edit mode, with the built-in skills and rule, in a
// fixed environment.
class SystemPromptTest : public ::testing::Test {
 protected:
  // `enabled` unset: every tool; empty: none.
  void use_surface(config::EditMode mode,
                   std::optional<std::vector<std::string>> enabled = std::nullopt) {
    config::ToolSettings settings;
    settings.edit_mode = mode;
    settings.enabled_tools = std::move(enabled);
    auto resolved = tools::resolve_tool_surface(settings, false, false, {});
    // A fatal assertion leaves this helper but not the test that called it; the test then goes on
    // with the previous surface.
    ASSERT_TRUE(resolved) << resolved.error().full();
    // The member keeps the surface and the capabilities alive for the raw pointers in the inputs.
    // Assigning it replaces both, so the pointers have to be fetched again below.
    surface_ = *resolved;
    // The mode is set twice on purpose: the settings choose the tools, and this one goes to the
    // workflow renderers. They must agree for the text to match the tools.
    inputs_.edit.edit_mode = mode;
    inputs_.surface = surface_.surface.get();
    inputs_.capabilities = surface_.capabilities.get();
  }

  // Also called directly by a test that changes selected_, because the skill catalog is resolved
  // here and nowhere else.
  void SetUp() override {
    // The directories do not exist, so skills installed on the machine running the tests stay out
    // of the expected text.
    auto catalog = capabilities::resolve_skill_catalog(
        capabilities::default_skill_sources(), {"/nonexistent/project", "/nonexistent/home"},
        selected_);
    ASSERT_TRUE(catalog);
    context_.skill_catalog = std::move(*catalog);
    context_.rule_set = builtin_rule();
    inputs_.cwd = "/home/dev/project";
    inputs_.home = "/home/dev";
    inputs_.prompt_context = &context_;
    // Looks in env_ when it is called, not when it is set up, so a test can assign a new map
    // between two builds.
    inputs_.getenv = [this](const char* name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    use_surface(config::EditMode::Hashline);
  }

  Result<std::string> build() { return build_system_prompt(inputs_); }

  // Names of the skills whose full content should be in the prompt. Empty by default, so the
  // default prompt has no selected-skills section.
  std::vector<std::string> selected_;
  Env env_ = {{"LANG", "en_GB.UTF-8"}, {"SHELL", "/bin/bash"}};
  tools::SurfaceResolution surface_;
  PromptContext context_;
  SystemPromptInputs inputs_;
};

// The opening tags of the rendered sections, in order.
std::vector<std::string> section_tags(std::string_view prompt) {
  std::vector<std::string> tags;
  size_t pos = 0;
  bool at_line_start = true;
  while (pos < prompt.size()) {
    const size_t nl = prompt.find('\n', pos);
    const std::string_view line = prompt.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    // Closing tags are left out, and so are elements with a name attribute, because of the space
    // in them. A body line that is a lone tag is listed as well, such as <critical> within the
    // sub-agent guidance.
    if (at_line_start && line.starts_with("<") && !line.starts_with("</") && line.ends_with(">") &&
        line.find(' ') == std::string_view::npos) {
      tags.emplace_back(line.substr(1, line.size() - 2));
    }
    // The last line has no newline after it, so there is no next position to move to.
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return tags;
}

// If VESK_UPDATE_GOLDEN is set, even to an empty value, the file is first overwritten with the
// actual text, and the comparison then reads back what was just written. Use that to accept an
// intended change, and look at the file's difference afterwards.
void check_golden(const std::string& actual, const std::string& name) {
  const fs::path path = fs::path(VESK_SOURCE_DIR) / "core/prompt/testdata" / name;
  if (std::getenv("VESK_UPDATE_GOLDEN")) test_support::write_file(path, actual);
  EXPECT_EQ(actual, test_support::read_file(path)) << "golden " << path;
}

TEST_F(SystemPromptTest, DefaultSurfaceGoldenHashline) {
  auto prompt = build();
  ASSERT_TRUE(prompt) << prompt.error().full();
  check_golden(*prompt, "system_prompt_hashline.txt");
}

TEST_F(SystemPromptTest, DefaultSurfaceGoldenReplace) {
  // Replaces the hashline surface chosen in SetUp, so the same inputs now describe the other edit
  // mode.
  use_surface(config::EditMode::Replace);
  inputs_.edit.fuzzy_threshold = 0.8;
  auto prompt = build();
  ASSERT_TRUE(prompt) << prompt.error().full();
  check_golden(*prompt, "system_prompt_replace.txt");
  // The threshold 0.8 appears with three decimals. Looking for it separately keeps this check even
  // when the stored file is rewritten.
  EXPECT_NE(prompt->find("threshold 0.800."), std::string::npos);
}

TEST_F(SystemPromptTest, EnvironmentSection) {
  struct Case {
    Env env;
    std::string expected;
  };
  // The cases cover an empty LC_ALL giving way to LANG, LC_MESSAGES winning over LANG, C and POSIX
  // being passed over, and invalid UTF-8. An empty SHELL stays empty, while a missing or invalid
  // one becomes "unknown".
  const Case cases[] = {
      {{{"LC_ALL", ""}, {"LANG", "de_DE.UTF-8"}, {"SHELL", "/bin/zsh"}},
       "lang: de_DE\npwd: /home/dev/project\nhome: /home/dev\nplatform: linux\nshell: /bin/zsh"},
      {{{"LC_MESSAGES", "fr_FR"}, {"LANG", "de_DE"}},
       "lang: fr_FR\npwd: /home/dev/project\nhome: /home/dev\nplatform: linux\nshell: unknown"},
      // The C and POSIX locales name no language.
      {{{"LC_ALL", "C.UTF-8.x"}, {"LANG", "POSIX"}, {"SHELL", ""}},
       "lang: en_US\npwd: /home/dev/project\nhome: /home/dev\nplatform: linux\nshell: "},
      {{{"LC_ALL", "POSIX"}, {"LC_MESSAGES", "C"}, {"LANG", "de_DE.UTF-8"}},
       "lang: de_DE\npwd: /home/dev/project\nhome: /home/dev\nplatform: linux\nshell: unknown"},
      {{{"LANG", "\xff"}, {"SHELL", "\xff"}},
       "lang: en_US\npwd: /home/dev/project\nhome: /home/dev\nplatform: linux\nshell: unknown"},
  };
  for (const Case& c : cases) {
    env_ = c.env;
    auto prompt = build();
    ASSERT_TRUE(prompt);
    // The opening and closing tags are part of the searched text, so an extra or missing line in
    // the section makes the test fail.
    EXPECT_NE(prompt->find("<environment>\n" + c.expected + "\n</environment>"), std::string::npos)
        << c.expected;
    // Takes the language out of the expected text: "lang: " is 6 characters long, and in "lang:
    // de_DE" the newline is at 11, so 11 - 6 = 5 characters remain, "de_DE".
    const std::string lang = c.expected.substr(6, c.expected.find('\n') - 6);
    // Checks two things at once: output-language is the last section, and it names the same
    // language as the environment section.
    EXPECT_TRUE(prompt->ends_with("<output-language>\nUse \"" + lang +
                                  "\" for all Reply. Code, commands, and file content remain "
                                  "as-is.\n</output-language>"));
  }
}

TEST_F(SystemPromptTest, SectionOrderWithAndWithoutTools) {
  inputs_.signal_policy = config::SignalPolicy::Off;
  auto prompt = build();
  ASSERT_TRUE(prompt);
  const auto tags = section_tags(*prompt);
  EXPECT_EQ(std::count(tags.begin(), tags.end(), "belief-awareness"), 0);
  EXPECT_EQ(tags.front(), "system-conventions");
  EXPECT_EQ(tags.back(), "output-language");

  // An empty list means no tools, while an unset one means the full set.
  use_surface(config::EditMode::Hashline, std::vector<std::string>{});
  inputs_.signal_policy = config::SignalPolicy::Full;
  auto bare = build();
  ASSERT_TRUE(bare) << bare.error().full();
  // The whole list is compared, so an unexpected section fails too. The rules remain without
  // tools, but the rule and skill indexes go, and runtime-capabilities stands where the tool
  // inventory would be.
  EXPECT_EQ(section_tags(*bare),
            (std::vector<std::string>{"system-conventions", "agent-identity", "runtime-checkpoints",
                                      "environment", "execution-codes", "belief-awareness",
                                      "runtime-capabilities", "rules", "output-language"}));
  EXPECT_NE(bare->find("<runtime-capabilities>\nNo callable runtime capabilities are available "
                       "in this session.\n</runtime-capabilities>"),
            std::string::npos);
}

TEST_F(SystemPromptTest, MissionSections) {
  struct Case {
    std::string mission;
    config::SignalPolicy policy;
    std::string error;     // empty: success
    std::string expected;  // a rendered piece that must appear
  };
  // The errors come from different places: a replaceable section that is absent, one already
  // replaced, a reserved name, and a repeated name of its own that fails at insertion. The last
  // case shows that a heading with a blank body disappears while "## " and "#N" lines stay body
  // text.
  const Case cases[] = {
      {"# Style\nShort answers.\n# environment\nCustom env.", config::SignalPolicy::Full, "",
       "<Style>\nShort answers.\n</Style>"},
      {"# environment\nCustom env.", config::SignalPolicy::Full, "",
       "<environment>\nCustom env.\n</environment>"},
      {"# output-language\nAlways English.", config::SignalPolicy::Full, "",
       "<output-language>\nAlways English.\n</output-language>"},
      {"# belief-awareness\nx", config::SignalPolicy::Off,
       "MISSION cannot replace missing core section 'belief-awareness'", ""},
      {"# environment\na\n# environment\nb", config::SignalPolicy::Full,
       "MISSION section 'environment' is reserved by the runtime", ""},
      {"# rules\nx", config::SignalPolicy::Full,
       "MISSION section 'rules' is reserved by the runtime", ""},
      {"# current-plan\nx", config::SignalPolicy::Full,
       "MISSION section 'current-plan' is reserved by the runtime", ""},
      {"# hashline-edit\nx", config::SignalPolicy::Full,
       "MISSION section 'hashline-edit' is reserved by the runtime", ""},
      {"# Style\na\n# Style\nb", config::SignalPolicy::Full,
       "duplicate prompt section id 'mission:Style'", ""},
      {"preamble\n# Empty\n   \n## Not a heading\n#Nor this", config::SignalPolicy::Full, "",
       "<Empty>\n## Not a heading\n#Nor this\n</Empty>"},
  };
  for (const Case& c : cases) {
    // The inputs are shared by the cases, so both fields are set in each round and nothing is left
    // over from the one before.
    inputs_.signal_policy = c.policy;
    inputs_.mission_text = c.mission;
    auto prompt = build();
    if (!c.error.empty()) {
      ASSERT_FALSE(prompt) << c.mission;
      EXPECT_EQ(prompt.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(prompt) << c.mission << ": " << prompt.error().full();
    EXPECT_NE(prompt->find(c.expected), std::string::npos) << c.mission;
    const auto tags = section_tags(*prompt);
    // Holds for the case that replaces output-language as well, since the section is found by its
    // id and not by its content.
    EXPECT_EQ(tags.back(), "output-language");
    // A replacement must not leave the built-in section beside the new one.
    EXPECT_EQ(std::count(tags.begin(), tags.end(), "environment"), 1);
  }

  // Text before the first heading and a heading without a body add nothing.
  inputs_.mission_text = "before any heading\n# Blank\n \t\n";
  auto blank = build();
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->find("<Blank>"), std::string::npos);
  EXPECT_EQ(blank->find("before any heading"), std::string::npos);

  // A MISSION section stands after the inventory and before the workflows; a replaced
  // section keeps its place.
  inputs_.mission_text = "# Style\nShort.\n# environment\nCustom.";
  auto prompt = build();
  ASSERT_TRUE(prompt);
  const auto tags = section_tags(*prompt);
  // A tag that is absent gives the size of the list, not an error, so a comparison between two
  // positions is meaningful when the tags are present.
  auto at = [&tags](std::string_view t) {
    return std::find(tags.begin(), tags.end(), t) - tags.begin();
  };
  // Positions start at 0: system-conventions, agent-identity and runtime-checkpoints come first,
  // so environment is at 3 whether it was replaced or not.
  EXPECT_EQ(at("environment"), 3);
  EXPECT_EQ(at("Style"), at("tool-inventory") + 1);
  // The two are neighbours because this run has no sandbox facts; a sandbox section would stand
  // between them.
  EXPECT_EQ(at("sub-agent-guidance"), at("Style") + 1);
}

// A sandboxed run's standing facts: a section of their own, one fact a line, after any
// MISSION section (whose own "sandbox" is no clash); none outside the sandbox.
TEST_F(SystemPromptTest, SandboxFactsSection) {
  auto plain = build();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->find("<sandbox>"), std::string::npos);
  inputs_.sandbox_facts = {"/tmp is private", "git is read-only"};
  inputs_.mission_text = "# sandbox\nMine.";
  auto prompt = build();
  ASSERT_TRUE(prompt) << prompt.error().full();
  EXPECT_NE(prompt->find("<sandbox>\nCommands of this session run in a sandbox. For the whole "
                         "session:\n- /tmp is private\n- git is read-only\n</sandbox>"),
            std::string::npos)
      << *prompt;
  EXPECT_NE(prompt->find("<sandbox>\nMine.\n</sandbox>"), std::string::npos);
  const auto tags = section_tags(*prompt);
  // Both sections carry the tag "sandbox", but their ids are "mission:sandbox" and "sandbox", so
  // the duplicate check lets them stand together.
  EXPECT_EQ(std::count(tags.begin(), tags.end(), "sandbox"), 2);
  EXPECT_EQ(tags.back(), "output-language");
}

TEST_F(SystemPromptTest, MissionFile) {
  test_support::TempDir tmp;
  test_support::write_file(tmp.path() / "mission.md", "# Focus\nOnly tests.");
  inputs_.mission_path = tmp.path() / "mission.md";
  auto prompt = build();
  ASSERT_TRUE(prompt);
  EXPECT_NE(prompt->find("<Focus>\nOnly tests.\n</Focus>"), std::string::npos);
  inputs_.mission_text = "   \n";  // the SDK text wins even when blank: no MISSION
  auto sdk = build();
  ASSERT_TRUE(sdk);
  EXPECT_EQ(sdk->find("<Focus>"), std::string::npos);
  // Needed because the text has priority over the path: while it is set, the missing file below
  // would not be opened.
  inputs_.mission_text.reset();
  inputs_.mission_path = tmp.path() / "missing.md";
  auto missing = build();
  ASSERT_FALSE(missing);
  // The message names the path once and ends with the system's own reason.
  EXPECT_EQ(missing.error().message(), "failed to read mission file " +
                                           (tmp.path() / "missing.md").string() +
                                           ": No such file or directory");
}

TEST_F(SystemPromptTest, RulesInstructionsAndSkills) {
  selected_ = {"tdd"};
  // Run again because selected_ is read while the catalog is being resolved; the first run
  // happened before the test body and selected nothing.
  SetUp();
  context_.instructions.files.push_back(
      {.scope_name = "project", .content = "Use tabs.", .id = "project-instructions"});
  // Renamed after the catalog is resolved, to put characters that need escaping into a name that
  // otherwise has none.
  context_.skill_catalog.selected[0].name = "t\"d<d>";
  auto prompt = build();
  ASSERT_TRUE(prompt) << prompt.error().full();
  EXPECT_NE(prompt->find("<rules>\n<rule name=\"default-agent-rules\">\n- Be concise"),
            std::string::npos);
  EXPECT_NE(prompt->find("<instruction-files>\n<instruction-file name=\"project\">\nUse "
                         "tabs.\n</instruction-file>\n</instruction-files>"),
            std::string::npos);
  EXPECT_NE(prompt->find("<rule-index>\n- default-agent-rules: Default response and edit "
                         "discipline\n</rule-index>"),
            std::string::npos);
  EXPECT_NE(prompt->find("<skill-index>\n- debugging: Use when encountering"), std::string::npos);
  // The same name appears in two forms: with entities in the attribute, and unchanged in the
  // resource base, which is part of the element's body.
  EXPECT_NE(prompt->find("<skill name=\"t&quot;d&lt;d&gt;\">\nBase directory: "
                         "<built-in>\nResource base: skill://t\"d<d>/\n\n---\nname: tdd"),
            std::string::npos);

  // Without ResourceRead: no indexes, no resource base.
  use_surface(config::EditMode::Hashline, std::vector<std::string>{"Bash"});
  auto bare = build();
  ASSERT_TRUE(bare) << bare.error().full();
  EXPECT_EQ(bare->find("<rule-index>"), std::string::npos);
  EXPECT_EQ(bare->find("<skill-index>"), std::string::npos);
  EXPECT_EQ(bare->find("Resource base:"), std::string::npos);
  // With the resource line gone, the blank line follows the base directory directly.
  EXPECT_NE(bare->find("Base directory: <built-in>\n\n---"), std::string::npos);
}

TEST(PromptDocumentTest, InsertionChecks) {
  PromptDocument doc;
  ASSERT_TRUE(push_prompt_section(doc, "a", "text"));
  // The id alone decides; different content does not make the second section acceptable.
  EXPECT_EQ(test_support::error_of(push_prompt_section(doc, "a", "again")).message(),
            "duplicate prompt section id 'a'");
  EXPECT_TRUE(push_prompt_section(doc, "blank", " \n\t"));
  EXPECT_EQ(doc.find("blank"), nullptr);
  // No kind is given, so the default, Core, applies, and a single tool reference is enough for a
  // refusal.
  EXPECT_EQ(push_prompt_section_with_refs(
                doc, {.id = "c", .tag = "c", .content = "x", .tool_refs = {"Read"}})
                .error()
                .message(),
            "core prompt section 'c' cannot reference tools or workflow facts");
  EXPECT_EQ(push_prompt_section_with_refs(doc, {.id = "g",
                                                .tag = "g",
                                                .content = "x",
                                                .tool_refs = {"A", "B"},
                                                .kind = PromptSectionKind::ToolGuidance})
                .error()
                .message(),
            "tool prompt section 'g' must reference exactly its active tool");
  // At this point the document holds just the section "a", so there is nothing to move to the end.
  EXPECT_EQ(test_support::error_of(require_prompt_section(doc)).message(),
            "missing prompt section 'output-language'");

  const std::vector<std::string> active = {"Read"};
  const std::set<WorkflowFact> facts = {
      {tools::RequirementItemKind::ToolCapability, tools::SemanticCapability::PathRead}};
  // Built by hand and given straight to the validator, because it takes a list of sections and
  // does not need them to have been inserted.
  std::vector<PromptSection> sections = {{.id = "w",
                                          .tag = "w",
                                          .content = "x",
                                          .tool_refs = {"Grep"},
                                          .kind = PromptSectionKind::Workflow}};
  EXPECT_EQ(test_support::error_of(validate_prompt_references(sections, active, facts)).message(),
            "prompt section 'w' referenced inactive tool 'Grep'");
  // Tools are compared before facts, so the tool has to be an active one before the fact error can
  // show.
  sections[0].tool_refs = {"Read"};
  // The capability is the same as in the resolved fact but the kind differs. A fact matches when
  // both parts do, so this one counts as unresolved.
  sections[0].fact_refs = {
      {tools::RequirementItemKind::SpecializedWithFallback, tools::SemanticCapability::PathRead}};
  EXPECT_EQ(test_support::error_of(validate_prompt_references(sections, active, facts)).message(),
            "prompt section 'w' consumed unresolved fact 'SpecializedWithFallback(PathRead)'");
  // The unresolved fact is still there; the change of kind alone makes the check pass.
  sections[0].kind = PromptSectionKind::Runtime;  // not checked
  EXPECT_TRUE(validate_prompt_references(sections, active, facts));

  // The ampersand has to be replaced before the others: done last, it would turn "&quot;" into
  // "&amp;quot;".
  EXPECT_EQ(escape_attribute("a&\"<>"), "a&amp;&quot;&lt;&gt;");
  // The quote in the name is escaped, while the angle brackets in the content are left as they
  // are.
  EXPECT_EQ(render_named_element("t", "n\"", "<raw>"), "<t name=\"n&quot;\">\n<raw>\n</t>");
}

}  // namespace
}  // namespace vesk::prompt
