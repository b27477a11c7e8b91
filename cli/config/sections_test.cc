// The `[generation]`, `[context]`, `[signal]`, `[tools]` and `[tools.edit]` sections
// read through a whole configuration text, and their merge rules.
#include <gtest/gtest.h>

#include <algorithm>

#include "cli/config/config_file.h"
#include "cli/config/layering.h"
#include "cli/config/settings.h"

namespace vesk::cli {
namespace {

// The reader's error for a text, without the key it names and its position ("" when it
// parses).
std::string parse_error(std::string_view text) {
  auto r = read_config_toml(text);
  // No case in the error table expects an empty string, so a text that unexpectedly parses shows
  // up as a mismatch.
  if (r) return "";
  const std::string& m = r.error().message();
  // Cuts at whichever marker comes first. A marker that is missing gives npos, the largest value,
  // so the other one decides; with neither, substr keeps the whole message. A refused
  // `output_format` ends before " for key `", an unknown field before " at line ".
  return m.substr(0, std::min(m.find(" for key `"), m.find(" at line ")));
}

// Merges one text as the user file and returns its warnings.
Warnings merge(CliSettings& s, std::string_view text) {
  auto file = read_config_toml(text);
  // An ASSERT cannot be used in a function that returns a value, so this check does not stop the
  // helper, and the merge below needs its own test. The streamed error is evaluated only when the
  // check fails, which is when an error exists.
  EXPECT_TRUE(file.has_value()) << text << ": " << file.error().message();
  Warnings w;
  // The text takes the first of three configuration slots and the others stay empty. The record is
  // changed in place, so repeated calls on one record stack up like successive layers.
  if (file) merge_config_file(s, *file, std::nullopt, std::nullopt, w);
  return w;
}

// Pins the reader's exact wording, so adding, renaming or reordering a key of a section changes
// the lists expected here. Wrong type and wrong range are told apart: '100' in quotes is an
// invalid type for an i32, while 3000000000 is an integer above 2147483647 and so an invalid
// value. Likewise 300 is refused for `context_compact_pct` because a u8 ends at 255. Words are
// matched exactly, including case and the underscore in `state_ops`.
TEST(ConfigSections, ReaderErrors) {
  const struct {
    const char* toml;
    const char* error;
  } cases[] = {
      {"model = 'x'",
       "unknown field `model`, expected one of `provider`, `generation`, `context`, `tools`, "
       "`signal`, `sandbox`, `sandbox_python`"},
      {"[model]\nname = 'x'",
       "unknown field `model`, expected one of `provider`, `generation`, `context`, `tools`, "
       "`signal`, `sandbox`, `sandbox_python`"},
      {"[generation]\ntemperature = 1",
       "unknown field `temperature`, expected one of `max_tokens`, `max_turns`, "
       "`llm_first_event_timeout`, `llm_idle_timeout`, `llm_wait_heartbeat`, `log_events`, "
       "`output_format`"},
      {"[context]\nwindow = 1",
       "unknown field `window`, expected one of `max_context`, `context_compact_pct`, "
       "`context_reserve_tokens`, `context_compact_tail_tokens`, "
       "`context_compact_max_output_tokens`, `context_compact_input_reduction`"},
      {"[signal]\nmode = 'full'", "unknown field `mode`, expected `policy`"},
      {"[tools]\ntimeout = 1",
       "unknown field `timeout`, expected one of `approval_mode`, `approval`, `enabled_tools`, "
       "`skills`, `tool_timeout`, `tool_timeout_max`, `sub_agent_timeout`, `max_search_files`, "
       "`max_search_results`, `edit`"},
      {"[tools.edit]\nstrict = true",
       "unknown field `strict`, expected one of `mode`, `fuzzy_match`, `fuzzy_threshold`, "
       "`enforce_seen_lines`"},
      {"generation = 1", "invalid type: integer `1`, expected struct GenerationConfigFile"},
      {"context = 'x'", "invalid type: string \"x\", expected struct ContextConfigFile"},
      {"signal = true", "invalid type: boolean `true`, expected struct SignalPolicyFile"},
      {"tools = 1.5", "invalid type: floating point `1.5`, expected struct ToolsConfigFile"},
      {"[tools]\nedit = 1", "invalid type: integer `1`, expected struct EditConfigFile"},
      {"[context]\nmax_context = -32768",
       "invalid value: integer `-32768`, expected a size: a whole number with an optional k, m "
       "or g suffix"},
      {"[context]\nmax_context = 32768.0",
       "invalid type: floating point `32768.0`, expected a string or a whole number"},
      {"[context]\nmax_context = 'lots'",
       "invalid value: string \"lots\", expected a size: a whole number with an optional k, m "
       "or g suffix"},
      {"[context]\nmax_context = ' 10k'",
       "invalid value: string \" 10k\", expected a size: a whole number with an optional k, m "
       "or g suffix"},
      {"[generation]\noutput_format = 'json'",
       "unknown variant `json`, expected `human` or `stream-json`"},
      {"[generation]\noutput_format = 'Human'",
       "unknown variant `Human`, expected `human` or `stream-json`"},
      {"[context]\ncontext_compact_pct = 300", "invalid value: integer `300`, expected u8"},
      {"[context]\ncontext_reserve_tokens = -1", "invalid value: integer `-1`, expected usize"},
      {"[generation]\nmax_tokens = 3000000000",
       "invalid value: integer `3000000000`, expected i32"},
      {"[generation]\nmax_tokens = '100'", "invalid type: string \"100\", expected i32"},
      {"[generation]\nlog_events = 1", "invalid type: integer `1`, expected a boolean"},
      {"[signal]\npolicy = 'Full'",
       "unknown variant `Full`, expected one of `off`, `evidence`, `state_ops`, `restart`, "
       "`full`"},
      {"[signal]\npolicy = 'state-ops'",
       "unknown variant `state-ops`, expected one of `off`, `evidence`, `state_ops`, "
       "`restart`, `full`"},
      {"[signal]\npolicy = 1", "wanted string or table"},
      {"[tools]\napproval_mode = 'YOLO'",
       "unknown variant `YOLO`, expected one of `always-ask`, `write`, `yolo`"},
      {"[tools.approval]\nBash = 'Deny'",
       "unknown variant `Deny`, expected one of `allow`, `deny`, `prompt`"},
      {"[tools]\napproval = ['Bash']", "invalid type: sequence, expected a map"},
      {"[tools.edit]\nmode = 'Replace'",
       "unknown variant `Replace`, expected `hashline` or `replace`"},
      {"[tools]\ntool_timeout = 3000000000", "invalid value: integer `3000000000`, expected i32"},
      {"[tools]\ntool_timeout = '10'", "invalid type: string \"10\", expected i32"},
      {"[tools]\ntool_timeout = 1.5", "invalid type: floating point `1.5`, expected i32"},
      {"[tools]\nmax_search_files = -1", "invalid value: integer `-1`, expected usize"},
      {"[tools]\nmax_search_results = 2.0", "invalid type: floating point `2.0`, expected usize"},
      {"[tools]\nenabled_tools = 'none'", "invalid type: string \"none\", expected a sequence"},
      {"[tools]\nskills = [1]", "invalid type: integer `1`, expected a string"},
      {"[tools.edit]\nfuzzy_threshold = '0.9'", "invalid type: string \"0.9\", expected f64"},
  };
  // The comparison goes through std::string, so contents are compared and not pointers. The check
  // is not fatal: each remaining case still runs, and the streamed text tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.toml), c.error) << c.toml;
}

// A value the reader refuses is named by its whole key; errors that name their key
// already (an unknown field) or a section that is no table stay as they are.
TEST(ConfigSections, ReaderErrorsNameTheKeyOfARefusedValue) {
  // Columns count from 1 and point at the refused value: `output_format = ` fills 16 characters,
  // so the value stands at column 17. A refused approval decision names the table
  // `tools.approval`, not the entry `Bash`. For a number too large for 64 bits the column lies
  // just past the literal: the decimal one fills columns 51 to 70 and is reported at 71. That
  // count takes the accented letter as one column although it is two bytes in UTF-8.
  const struct {
    const char* toml;
    const char* error;
  } cases[] = {
      {"[generation]\noutput_format = 'json'",
       "unknown variant `json`, expected `human` or `stream-json` for key "
       "`generation.output_format` at line 2 column 17"},
      {"[context]\nmax_context = 'lots'",
       "invalid value: string \"lots\", expected a size: a whole number with an optional k, m "
       "or g suffix for key `context.max_context` at line 2 column 15"},
      {"[tools.edit]\nmode = 'Replace'",
       "unknown variant `Replace`, expected `hashline` or `replace` for key `tools.edit.mode` at "
       "line 2 column 8"},
      {"[tools.approval]\nBash = 'Deny'",
       "unknown variant `Deny`, expected one of `allow`, `deny`, `prompt` for key "
       "`tools.approval` at line 2 column 8"},
      {"[provider.image]\nmax_dimension = -1",
       "invalid value: integer `-1`, expected u32 for key `provider.image.max_dimension` at line 2 "
       "column 17"},
      {"[tools.edit]\nstrict = true",
       "unknown field `strict`, expected one of `mode`, `fuzzy_match`, `fuzzy_threshold`, "
       "`enforce_seen_lines` at line 2 column 1"},
      {"generation = 1", "invalid type: integer `1`, expected struct GenerationConfigFile at line 1 "
                         "column 14"},
      // A number the parser cannot hold: its key is found where the literal starts, in an
      // inline table, in an array, after a key of non-ASCII letters.
      {"[context]\nmax_context = 1\ncontext_reserve_tokens = 0x1_0000_0000_0000_0000",
       "Error while parsing hexadecimal integer: '0x10000000000000000' is not representable in "
       "64 bits for key `context.context_reserve_tokens` at line 3 column 49"},
      {"tools = { \"\u00e9\" = 1, edit = { fuzzy_threshold = [0, 99999999999999999999] } }",
       "Error while parsing decimal integer: '99999999999999999999' is not representable in 64 "
       "bits for key `tools.edit.fuzzy_threshold` at line 1 column 71"},
  };
  for (const auto& c : cases) {
    // Reads the text directly because parse_error would cut off the key and position that are
    // under test.
    auto r = read_config_toml(c.toml);
    // Must be fatal: the next line reads the error, which exists only when the parse failed.
    ASSERT_FALSE(r.has_value()) << c.toml;
    EXPECT_EQ(r.error().message(), c.error) << c.toml;
  }
}

TEST(ConfigSections, TomlSyntaxRefusesRepeatedKeysAndTables) {
  // In order: a repeated key, a repeated table header, a header that reopens a table already
  // written inline, an unclosed header, and a key without a value. Only the refusal is checked,
  // not its wording.
  for (const char* bad : {"[provider]\nmodel = 'a'\nmodel = 'b'", "[provider]\n[provider]",
                          "[provider]\nimage = {detail = 'low'}\n[provider.image]\ndetail = 'x'",
                          "[provider\n", "x = "}) {
    auto r = read_config_toml(bad);
    EXPECT_FALSE(r.has_value()) << bad;
  }
}

TEST(ConfigSections, EmptyTextAndEmptySectionsReadAsAbsentKeys) {
  auto r = read_config_toml("");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->provider.has_value());
  // A bare header makes its section present while the keys in it stay absent, which lets a merge
  // tell an unset key from a value. `[tools.edit]` also brings its parent `tools` into being
  // without a `[tools]` line.
  r = read_config_toml("[generation]\n[tools.edit]\n");
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->generation.has_value());
  EXPECT_FALSE(r->generation->max_tokens.has_value());
  ASSERT_TRUE(r->tools->edit.has_value());
}

TEST(GenerationMerge, RangeRulesAndWarnings) {
  CliSettings s = default_cli_settings();
  // Each value here fits its type, so the reader accepts the text and the range rules are left to
  // the merge. Zero is out of range for the idle timeout but not for the heartbeat, hence the -5
  // there.
  const Warnings w = merge(s,
                           "[generation]\nmax_tokens = 0\nllm_first_event_timeout = -1\n"
                           "llm_idle_timeout = 0\nllm_wait_heartbeat = -5\n"
                           "[context]\ncontext_compact_pct = 0\ncontext_reserve_tokens = 0\n"
                           "context_compact_tail_tokens = 0\n"
                           "context_compact_max_output_tokens = -1\n");
  // The whole list is compared, so order and count matter too. `max_tokens = 0` has no warning
  // because the merge stores it.
  EXPECT_EQ(w, (Warnings{
                   "ignoring llm_first_event_timeout=-1; must be greater than 0",
                   "ignoring llm_idle_timeout=0; must be greater than 0",
                   "ignoring llm_wait_heartbeat=-5; must be zero or greater",
                   "ignoring context_compact_pct=0; expected 1-100",
                   "ignoring context_reserve_tokens=0",
                   "ignoring context_compact_tail_tokens=0",
                   "ignoring context_compact_max_output_tokens=-1; must be greater than 0",
               }));
  EXPECT_EQ(s.generation.max_tokens, 0);  // refused later by the settings checks
  // A fresh record supplies the expected default. A dropped value must leave the field as it was,
  // neither zeroed nor clamped to the nearest bound.
  const CliSettings d = default_cli_settings();
  EXPECT_EQ(s.generation.llm_first_event_timeout, d.generation.llm_first_event_timeout);
  EXPECT_EQ(s.generation.llm_wait_heartbeat, 30);
  EXPECT_EQ(s.context.context_compact_pct, 94);
  EXPECT_EQ(s.context.context_reserve_tokens, 64000u);
  EXPECT_EQ(s.context.context_compact_max_output_tokens, 8192);

  // 150 fits a u8, so it passes the reader and is stopped by the 1-100 rule here, unlike 300,
  // which the reader itself refuses.
  EXPECT_EQ(merge(s, "[context]\ncontext_compact_pct = 150"),
            Warnings{"ignoring context_compact_pct=150; expected 1-100"});
  // The accepted ends of both ranges: a heartbeat of 0 and a percentage of 100 raise no warning
  // and are stored.
  EXPECT_TRUE(merge(s,
                    "[generation]\nllm_wait_heartbeat = 0\n[context]\ncontext_compact_pct = "
                    "100\ncontext_compact_input_reduction = true")
                  .empty());
  EXPECT_EQ(s.generation.llm_wait_heartbeat, 0);
  EXPECT_EQ(s.context.context_compact_pct, 100);
  EXPECT_TRUE(s.context.context_compact_input_reduction);
}

TEST(GenerationMerge, MaxContextSizes) {
  CliSettings s = default_cli_settings();
  // The suffix is decimal: '200k' is 200 times 1000, not 200 times 1024, which would give 204800.
  EXPECT_TRUE(merge(s, "[context]\nmax_context = '200k'").empty());
  EXPECT_EQ(s.context.max_context, 200000u);
  merge(s, "[context]\nmax_context = '0'");
  EXPECT_EQ(s.context.max_context, 0u);
  // A whole number of tokens, as the advice after a server's refusal prints it.
  EXPECT_TRUE(merge(s, "[context]\nmax_context = 32768").empty());
  EXPECT_EQ(s.context.max_context, 32768u);
  // The preceding merge left 32768, so reading 0 afterwards shows that a bare zero is stored as a
  // value and not taken for an absent key.
  merge(s, "[context]\nmax_context = 0");
  EXPECT_EQ(s.context.max_context, 0u);
}

TEST(GenerationMerge, OutputFormatExactWordsUnlessMarked) {
  CliSettings s = default_cli_settings();
  EXPECT_TRUE(merge(s, "[generation]\noutput_format = 'stream-json'").empty());
  EXPECT_EQ(s.generation.output_format, config::OutputFormat::StreamJson);

  CliSettings printed = default_cli_settings();
  printed.generation.output_format = config::OutputFormat::StreamJson;
  // The mark, not the value, is what protects the field. The file's 'human' is a valid word, so
  // without the mark it would replace the stream-json set above.
  printed.given.output_format = true;  // --print
  merge(printed, "[generation]\noutput_format = 'human'");
  EXPECT_EQ(printed.generation.output_format, config::OutputFormat::StreamJson);
}

TEST(SignalMerge, FileOverridesTheEnvironment) {
  CliSettings s = default_cli_settings();
  ASSERT_TRUE(apply_env_layer(s, env_from_map({{"VESK_SIGNAL_POLICY", "off"}})).has_value());
  // A section without its key must leave the environment's value alone. The default policy is
  // Full, so finding Off proves that the environment was applied and then kept.
  merge(s, "[signal]\n");
  EXPECT_EQ(s.signal.policy, config::SignalPolicy::Off);
  merge(s, "[signal]\npolicy = 'restart'");
  EXPECT_EQ(s.signal.policy, config::SignalPolicy::Restart);
}

TEST(ToolsMerge, TimeoutsWarnInTheirOrder) {
  CliSettings s = default_cli_settings();
  // The keys are written in the reverse of the expected order, which shows that warnings follow
  // the merge's own sequence and not the file's. The lower bounds differ: 4 is too small for
  // `tool_timeout_max`, though it is above zero.
  EXPECT_EQ(merge(s, "[tools]\nsub_agent_timeout = -5\ntool_timeout_max = 4\ntool_timeout = 0"),
            (Warnings{"ignoring tool_timeout=0; must be greater than 0",
                      "ignoring tool_timeout_max=4; must be at least 5",
                      "ignoring sub_agent_timeout=-5; must be greater than 0"}));
  EXPECT_EQ(s.tools.tool_timeout, 600);
  EXPECT_EQ(s.tools.tool_timeout_max, 600);
  EXPECT_EQ(s.tools.sub_agent_timeout, 300);
  // 5 is the smallest accepted maximum, next to the refused 4 above. Zero search results is
  // accepted and stored without a warning.
  EXPECT_TRUE(merge(s, "[tools]\ntool_timeout_max = 5\nmax_search_results = 0").empty());
  EXPECT_EQ(s.tools.tool_timeout_max, 5);
  EXPECT_EQ(s.tools.max_search_results, 0u);
}

TEST(ToolsMerge, ApprovalTableGrowsAcrossLayers) {
  auto user = read_config_toml("[tools.approval]\nBash = 'deny'\n");
  auto project = read_config_toml(
      "[tools]\napproval_mode = 'write'\n[tools.approval]\nRead = "
      "'allow'\nfoo = 'prompt'\n");
  ASSERT_TRUE(user && project);
  CliSettings s = default_cli_settings();
  Warnings w;
  // User and project texts go in together, the project in the second slot. Their approval tables
  // are joined by tool name, so the user's Bash entry survives although the project has a table of
  // its own.
  merge_config_file(s, *user, *project, std::nullopt, w);
  using config::ApprovalDecision;
  // Comparing the whole map also catches stray entries. The name foo is kept as written, and the
  // empty warning list below shows that the merge raises no objection to it.
  EXPECT_EQ(s.tools.approval,
            (std::map<std::string, ApprovalDecision>{{"Bash", ApprovalDecision::Deny},
                                                     {"Read", ApprovalDecision::Allow},
                                                     {"foo", ApprovalDecision::Prompt}}));
  EXPECT_EQ(s.tools.approval_mode, config::ApprovalMode::Write);
  EXPECT_TRUE(w.empty());
  // The user's own --config text may loosen what the files set.
  auto allow_bash = read_config_toml("[tools.approval]\nBash = 'allow'\n");
  ASSERT_TRUE(allow_bash);
  // Works on the record left by the first merge, with the new text in the third slot. Bash goes
  // from deny to allow because a later entry for the same name overwrites the earlier one.
  merge_config_file(s, std::nullopt, std::nullopt, *allow_bash, w);
  EXPECT_EQ(s.tools.approval.at("Bash"), ApprovalDecision::Allow);
  EXPECT_TRUE(w.empty());
}

TEST(ToolsMerge, ListsReplaceWholeUnlessGivenOnTheCommandLine) {
  auto user = read_config_toml("[tools]\nskills = ['a']\nenabled_tools = ['Read', 'Grep']\n");
  auto project = read_config_toml("[tools]\nskills = ['b']\nenabled_tools = []\n");
  ASSERT_TRUE(user && project);
  CliSettings s = default_cli_settings();
  Warnings w;
  // Unlike the approval table, lists are not joined: ['a'] followed by ['b'] gives ['b'], not
  // both.
  merge_config_file(s, *user, *project, std::nullopt, w);
  EXPECT_EQ(s.tools.skills, std::vector<std::string>{"b"});
  // An optional equals a vector only when it holds one, so this also proves that the project's
  // empty list was stored. Left unset, the field would mean every tool.
  EXPECT_EQ(s.tools.enabled_tools, std::vector<std::string>{});

  CliSettings flagged = default_cli_settings();
  flagged.tools.skills = {"x"};
  flagged.tools.enabled_tools = std::vector<std::string>{"Bash"};
  // Both marks are set, so neither the user's nor the project's list may replace the values
  // assigned above.
  flagged.given.skills = flagged.given.enabled_tools = true;
  merge_config_file(flagged, *user, *project, std::nullopt, w);
  EXPECT_EQ(flagged.tools.skills, std::vector<std::string>{"x"});
  EXPECT_EQ(flagged.tools.enabled_tools, std::vector<std::string>{"Bash"});
}

TEST(ToolsMerge, EditKeysEachProtectedByItsOwnMark) {
  // Each value differs from its default, so each expectation below can hold only if the merge
  // wrote the field. The threshold is written as the integer 1, which the reader accepts for a
  // floating-point key and stores as 1.0.
  const char* text =
      "[tools.edit]\nmode = 'replace'\nfuzzy_match = false\nfuzzy_threshold = 1\n"
      "enforce_seen_lines = true\n";
  CliSettings s = default_cli_settings();
  merge(s, text);
  EXPECT_EQ(s.tools.edit.mode, config::EditMode::Replace);
  EXPECT_FALSE(s.tools.edit.fuzzy_match);
  EXPECT_EQ(s.tools.edit.fuzzy_threshold, 1.0);
  EXPECT_TRUE(s.tools.edit.enforce_seen_lines);

  CliSettings marked = default_cli_settings();
  // Only two of the four keys are marked. Those keep the defaults Hashline and 0.95, while the
  // other two must still come from the file, which shows that one key's mark does not shield its
  // neighbours.
  marked.given.edit_mode = marked.given.edit_fuzzy_threshold = true;
  merge(marked, text);
  EXPECT_EQ(marked.tools.edit.mode, config::EditMode::Hashline);
  EXPECT_EQ(marked.tools.edit.fuzzy_threshold, 0.95);
  EXPECT_FALSE(marked.tools.edit.fuzzy_match);
  EXPECT_TRUE(marked.tools.edit.enforce_seen_lines);
}

}  // namespace
}  // namespace vesk::cli
