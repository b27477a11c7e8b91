/*
 * Exercises the argument parser through its public functions, comparing whole results and exact
 * error messages. Accepted command lines are checked against the default settings plus the changes
 * each case lists, so an unexpected write to a compared field fails as well as a missing one.
 * Refused lines are checked by their full message, and early exits by their kind. Further tests
 * cover a long mixed line, repeated --config texts, arguments that are not valid text, and the
 * list prepared for re-execution.
 */
#include "cli/args.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace vesk::cli {
namespace {

// Takes a vector so that tests can pass a braced list, which a span parameter would not accept
// directly. The vector dies when this returns, so the result must not refer to its strings.
Result<ParsedArgs> parse(std::vector<std::string> args) { return parse_args(args); }

// Every field of the record that the argument loop may write; a value landing in
// the wrong field, or a mark set or missed, shows as a difference.
void expect_same_settings(const CliSettings& a, const CliSettings& b, const std::string& label) {
  // EXPECT is used throughout rather than ASSERT, so one run reports all fields that differ. The
  // label tells which case they belong to.
  EXPECT_EQ(a.provider, b.provider) << label;
  EXPECT_EQ(a.generation, b.generation) << label;
  EXPECT_EQ(a.context, b.context) << label;
  EXPECT_EQ(a.tools, b.tools) << label;
  EXPECT_EQ(a.signal, b.signal) << label;
  EXPECT_EQ(a.sandbox, b.sandbox) << label;
  EXPECT_EQ(a.sandbox_python, b.sandbox_python) << label;
  EXPECT_EQ(a.tool_result_max_bytes, b.tool_result_max_bytes) << label;
  EXPECT_EQ(a.file_write_max_bytes, b.file_write_max_bytes) << label;
  EXPECT_EQ(a.prompt, b.prompt) << label;
  EXPECT_EQ(a.session, b.session) << label;
  EXPECT_EQ(a.continue_session, b.continue_session) << label;
  EXPECT_EQ(a.mission, b.mission) << label;
  EXPECT_EQ(a.mission_text, b.mission_text) << label;
  EXPECT_EQ(a.verbose, b.verbose) << label;
  EXPECT_EQ(a.interactive, b.interactive) << label;
  EXPECT_EQ(a.list_sessions, b.list_sessions) << label;
  EXPECT_EQ(a.list_skills, b.list_skills) << label;
  EXPECT_EQ(a.agent_jsonl, b.agent_jsonl) << label;
  EXPECT_EQ(a.tui, b.tui) << label;
  EXPECT_EQ(a.router, b.router) << label;
  EXPECT_EQ(a.prefab, b.prefab) << label;
  // Compares only whether a document is present; its contents are checked in
  // TheLastConfigTextIsKept.
  EXPECT_EQ(a.config.has_value(), b.config.has_value()) << label;
  // Compares the marks as one value, so a setter that stores its value but forgets its mark fails
  // here.
  EXPECT_EQ(a.given, b.given) << label;
}

// Each option of the loop: the arguments, and every field and mark they must set on
// top of the defaults. Nothing else may change.
TEST(ArgsTest, EachOptionSetsItsFieldsAndMarksAndNothingElse) {
  using config::EditMode;
  using config::OutputFormat;
  // Each `expect` edits a fresh copy of the defaults. The lambdas capture nothing, which lets them
  // convert to the plain function pointer. A new option needs a case here, with each field and
  // mark it sets.
  const struct {
    std::vector<std::string> args;
    void (*expect)(CliSettings&);
  } cases[] = {
      {{"-m", "pro"}, [](CliSettings& s) { s.provider.model = "pro", s.given.model = true; }},
      {{"--model", " pro "}, [](CliSettings& s) { s.provider.model = " pro ", s.given.model = true; }},
      {{"--model", "-"}, [](CliSettings& s) { s.provider.model = "-", s.given.model = true; }},
      {{"--api-key", "k"}, [](CliSettings& s) { s.provider.api_key = "k", s.given.api_key = true; }},
      {{"--base-url", "http://x"},
       [](CliSettings& s) { s.provider.base_url = "http://x", s.given.base_url = true; }},
      {{"--mission", "a.md", "--mission", "b.md"}, [](CliSettings& s) { s.mission = "b.md"; }},
      {{"--session", " s "}, [](CliSettings& s) { s.session = " s "; }},
      {{"--session= s "}, [](CliSettings& s) { s.session = "s"; }},
      {{"--continue"}, [](CliSettings& s) { s.continue_session = true; }},
      {{"--list-sessions"}, [](CliSettings& s) { s.list_sessions = true; }},
      {{"--list-skills"}, [](CliSettings& s) { s.list_skills = true; }},
      {{"-v"}, [](CliSettings& s) { s.verbose = true; }},
      {{"--verbose"}, [](CliSettings& s) { s.verbose = true; }},
      {{"-i"}, [](CliSettings& s) { s.interactive = true; }},
      {{"--interactive"}, [](CliSettings& s) { s.interactive = true; }},
      {{"--print"},
       [](CliSettings& s) {
         s.generation.output_format = OutputFormat::StreamJson, s.given.output_format = true;
       }},
      {{"--agent-jsonl"},
       [](CliSettings& s) {
         // Expects all that --print sets as well as its own switch, since both options share one
         // setter for the output format.
         s.agent_jsonl = true;
         s.generation.output_format = OutputFormat::StreamJson, s.given.output_format = true;
       }},
      {{"--enabled-tools", "Read, Grep"},
       [](CliSettings& s) {
         // The space after the comma in "Read, Grep" must not become part of the second name.
         s.tools.enabled_tools = std::vector<std::string>{"Read", "Grep"};
         s.given.enabled_tools = true;
       }},
      {{"--enabled-tools", "NONE"},
       [](CliSettings& s) {
         // 'none' is accepted in any letter case and gives a list that is present but empty, with
         // its mark set. An unset list would not compare equal.
         s.tools.enabled_tools = std::vector<std::string>{};
         s.given.enabled_tools = true;
       }},
      {{"--edit-mode", "replace"},
       [](CliSettings& s) { s.tools.edit.mode = EditMode::Replace, s.given.edit_mode = true; }},
      {{"--edit-fuzzy-match", "off"},
       [](CliSettings& s) { s.tools.edit.fuzzy_match = false, s.given.edit_fuzzy_match = true; }},
      {{"--edit-fuzzy-threshold", "0.5"},
       [](CliSettings& s) {
         // 0.5 has an exact binary form, so the plain equality in expect_same_settings is enough.
         s.tools.edit.fuzzy_threshold = 0.5, s.given.edit_fuzzy_threshold = true;
       }},
      {{"--edit-enforce-seen-lines", "yes"},
       [](CliSettings& s) {
         s.tools.edit.enforce_seen_lines = true, s.given.edit_enforce_seen_lines = true;
       }},
      {{"--skill", "x", "--skill", "y", "--skill", "x"},
       [](CliSettings& s) { s.tools.skills = {"x", "y"}, s.given.skills = true; }},
      {{"--tui"}, [](CliSettings& s) { s.tui = TuiMode::Full; }},
      {{"--tui=full"}, [](CliSettings& s) { s.tui = TuiMode::Full; }},
      {{"--tui=inline"}, [](CliSettings& s) { s.tui = TuiMode::Inline; }},
      {{"--router"}, [](CliSettings& s) { s.router = "flash"; }},
      {{"--router= pro "}, [](CliSettings& s) { s.router = "pro"; }},
      {{"--router", "--router=Off"}, [](CliSettings&) {}},
      {{"--prefab"}, [](CliSettings& s) { s.prefab = "default"; }},
      {{"--prefab=p"}, [](CliSettings& s) { s.prefab = "p"; }},
      {{""}, [](CliSettings&) {}},  // the empty prompt
      {{"do it"}, [](CliSettings& s) { s.prompt = "do it"; }},
  };
  for (const auto& c : cases) {
    const std::string label = fmt::format("{}", fmt::join(c.args, " "));
    auto p = parse(c.args);
    // Stops the test here on a refusal, since reading settings from a failed result would be
    // invalid. The error is read only when the assertion fails.
    ASSERT_TRUE(p.has_value()) << label << ": " << p.error().message();
    EXPECT_FALSE(p->early_exit.has_value()) << label;
    CliSettings expected = default_cli_settings();
    // An empty `expect`, as for the empty prompt or for --router followed by --router=Off, means
    // that the defaults must come out unchanged.
    c.expect(expected);
    expect_same_settings(p->settings, expected, label);
  }
}

TEST(ArgsTest, TheLastConfigTextIsKept) {
  // The two texts set different keys, so merging and replacing give different results.
  auto p = parse({"--config", "[generation]\nmax_tokens = 1000\n", "--config",
                  "[generation]\nmax_turns = 7\n"});
  ASSERT_TRUE(p.has_value()) << p.error().message();
  CliSettings expected = default_cli_settings();
  // An empty document is enough, because the helper compares only its presence. It also compares
  // `generation` with the defaults, which shows that max_turns from the text has not been applied
  // to the settings by the parser.
  expected.config.emplace();
  expect_same_settings(p->settings, expected, "--config");
  // Guards the two reads below, which look inside this optional section.
  ASSERT_TRUE(p->settings.config->generation.has_value());
  EXPECT_EQ(p->settings.config->generation->max_turns, 7);
  // The first text's max_tokens must be gone: the second document replaced the first and was not
  // added to it.
  EXPECT_FALSE(p->settings.config->generation->max_tokens.has_value());
}

TEST(ArgsTest, RefusalsAndEarlyExits) {
  // Kept in one place because two cases expect it, one for each order of the two options.
  constexpr const char* kSessionAndContinue =
      "--session and --continue cannot be used together: --session opens the session it "
      "names, --continue the most recent one; give one of them";
  // Pairs of cases fix the order of the walk: "-h --bogus" shows the help, while "--bogus --help"
  // is refused. Others fix the syntax: short switches cannot be joined as "-vi", "--" is no
  // separator, and "--model=flash" is not a form of --model. Blank values differ by form:
  // "--session" with " " is an empty name, while "--session= " is a missing value, since inline
  // text is trimmed first.
  const struct {
    std::vector<std::string> args;
    // Also selects the branch in the loop below; `exit` is compared only when this is empty.
    const char* error;  // "" when the loop stops early instead
    std::optional<EarlyExit> exit;
  } cases[] = {
      {{"-h", "--bogus"}, "", EarlyExit::Help},
      {{"--version", "--model"}, "", EarlyExit::Version},
      {{"-V"}, "", EarlyExit::Version},
      {{"--bogus", "--help"}, "unknown option: --bogus (--help lists the options)", {}},
      {{"-vi"}, "unknown option: -vi (--help lists the options)", {}},
      {{"--model=flash"}, "unknown option: --model=flash (--help lists the options)", {}},
      {{"--"}, "unknown option: -- (--help lists the options)", {}},
      {{"--model"}, "missing value for --model", {}},
      {{"-m", "--print"}, "missing value for -m", {}},
      {{"--model", "   "}, "model must not be empty", {}},
      {{"--session", " "}, "session name must not be empty", {}},
      {{"--session= "}, "missing value for --session", {}},
      {{"--router= "}, "missing value for --router", {}},
      {{"--prefab="}, "missing value for --prefab", {}},
      {{"--skill", " "}, "skill name must not be empty", {}},
      {{"--enabled-tools", "a,,b"},
       "--enabled-tools requires comma-separated tool names or 'none'", {}},
      {{"--edit-mode", "fast"}, "invalid edit_mode fast; expected 'hashline' or 'replace'", {}},
      {{"--edit-fuzzy-match", "maybe"}, "--edit-fuzzy-match requires true or false", {}},
      {{"--edit-enforce-seen-lines", "2"}, "--edit-enforce-seen-lines requires true or false", {}},
      {{"--edit-fuzzy-threshold", " 0.5"},
       "--edit-fuzzy-threshold requires a number in 0.0..=1.0", {}},
      {{"a", "b\"c"}, "unexpected extra argument: b\"c (prompt already set to \"a\")", {}},
      // The resume hint pasted whole: neither picks the session, nor is "or" a task.
      {{"--session", "s1", "or", "--continue"}, kSessionAndContinue, {}},
      {{"--continue", "--session=s1"}, kSessionAndContinue, {}},
      {{"--session", "s1", "--continue", "--help"}, "", EarlyExit::Help},
  };
  for (const auto& c : cases) {
    const std::string label = fmt::format("{}", fmt::join(c.args, " "));
    auto p = parse(c.args);
    if (*c.error != '\0') {
      ASSERT_FALSE(p.has_value()) << label;
      // The whole message is compared, so changing the wording of a refusal means changing its
      // case here.
      EXPECT_EQ(p.error().message(), c.error) << label;
    } else {
      ASSERT_TRUE(p.has_value()) << label << ": " << p.error().message();
      // The settings are not compared, as they are incomplete after an early exit.
      EXPECT_EQ(p->early_exit, c.exit) << label;
    }
  }
}

TEST(ArgsTest, FlagsSetValuesAndMarks) {
  // Many options on one line show that each separate value is stepped over exactly once: one step
  // too few or too many would shift the arguments that follow, down to the prompt at the end.
  auto p = parse({"-m", "pro", "--api-key", "k", "--base-url", "http://x", "--print",
                  "--edit-mode", "Replace", "--edit-fuzzy-threshold", "0.5", "--skill", "x",
                  "--skill", "x", "--skill", "y", "--session=  named ", "do it"});
  ASSERT_TRUE(p.has_value()) << p.error().message();
  const CliSettings& s = p->settings;
  EXPECT_EQ(s.provider.model, "pro");
  EXPECT_TRUE(s.given.model && s.given.api_key && s.given.base_url && s.given.output_format);
  EXPECT_EQ(s.generation.output_format, config::OutputFormat::StreamJson);
  // The mode was typed as "Replace", so letter case does not matter.
  EXPECT_EQ(s.tools.edit.mode, config::EditMode::Replace);
  EXPECT_DOUBLE_EQ(s.tools.edit.fuzzy_threshold, 0.5);
  // x was given twice and y once; the repeat is dropped and the order of first mention stays.
  EXPECT_EQ(s.tools.skills, (std::vector<std::string>{"x", "y"}));
  // The inline form trims its value, so "  named " becomes "named".
  EXPECT_EQ(s.session, "named");
  EXPECT_EQ(s.prompt, "do it");
  // An option that was not given must leave its mark unset.
  EXPECT_FALSE(s.given.enabled_tools);
}

TEST(ArgsTest, RouterAndPrefabForms) {
  auto off = parse({"--router=OFF"});
  ASSERT_TRUE(off);
  // With no router set before it, "off" has nothing to clear and must not be stored as a router's
  // name.
  EXPECT_FALSE(off->settings.router.has_value());
  // A bare --router must not take the next argument as its value, or --prefab would be lost.
  auto bare = parse({"--router", "--prefab", "--tui=inline"});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->settings.router, "flash");
  EXPECT_EQ(bare->settings.prefab, "default");
  EXPECT_EQ(bare->settings.tui, TuiMode::Inline);
}

TEST(ArgsTest, ArgumentsThatAreNotTextAreRefusedWithoutEchoingThem) {
  // The bytes FF and FE cannot occur in valid UTF-8, so a single one is enough for a refusal.
  const std::string bad = "k\xff\xfe";
  // The bad bytes stand alone, as a separate value, inside an inline value, and after a valid
  // switch, so both calls of check_text are reached. In the last line they come before --help,
  // which is then not reached.
  const std::vector<std::vector<std::string>> lines = {
      {bad},
      {"-m", bad},
      {"--session", bad},
      {"--skill", bad},
      {"--api-key", bad, "task"},
      {"--session=" + bad},
      {"-v", bad, "--help"},
  };
  for (const auto& line : lines) {
    auto p = parse(line);
    // Prints the number of arguments and not the line itself, which holds invalid bytes.
    ASSERT_FALSE(p) << line.size();
    // Finds the first argument with the bad byte and counts from one: in {"-m", bad} it is at
    // index 1, so the message must say 2.
    const size_t at = std::find_if(line.begin(), line.end(),
                                   [](const std::string& a) { return a.find('\xff') != a.npos; }) -
                      line.begin() + 1;
    // Equality with the full text also proves that the argument is not quoted in the message.
    EXPECT_EQ(p.error().message(), "argument " + std::to_string(at) + " is not valid UTF-8");
  }
  // The loop's order decides: what stops it first wins.
  auto help = parse({"--help", bad});
  ASSERT_TRUE(help) << help.error().message();
  EXPECT_EQ(help->early_exit, EarlyExit::Help);
  // The unknown option is refused at position 1, before the loop reaches the bad bytes at position
  // 2.
  auto unknown = parse({"--bogus", bad});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown option: --bogus (--help lists the options)");
}

TEST(ArgsTest, ReexecMovesTheKeyOutOfTheArgumentList) {
  std::vector<std::string> args = {"--api-key", "secret", "-m", "pro", "task"};
  ReexecArgs r = reexec_arguments(args);
  // The key and its option are both gone, and the other arguments keep their order, including the
  // prompt.
  EXPECT_EQ(r.args, (std::vector<std::string>{"-m", "pro", "task"}));
  EXPECT_EQ(r.api_key, "secret");
}

}  // namespace
}  // namespace vesk::cli
