/*
 * Exercises the request reader from JSON text to stored values. Most cases pass through verdict,
 * which chains parsing and checking and reduces both to one string, so a test compares exact
 * rejection texts and "" stands for acceptance. One test fixes the order of the checks by
 * combining neighbouring faults. The others parse a request and look at its members directly, once
 * after applying the options to settings that already hold values.
 */
#include "cli/sdk_request.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <utility>

#include "cli/config/settings.h"

namespace vesk::cli {
namespace {

// The rejection of a request, or "" when it is accepted and passes the checks.
std::string verdict(std::string_view input) {
  auto r = parse_sdk_request(input);
  // A string means that parsing failed, and the checks are not run. Past this line the variant
  // must hold the request, so the get below can't throw.
  if (auto* text = std::get_if<std::string>(&r)) return *text;
  auto check = check_sdk_request(std::get<SdkRequest>(r));
  return check ? *check : "";
}

// Compares whole messages, so a change in wording, in the order of a field table or in a type name
// shows up here.
TEST(SdkRequest, ReadingAndChecking) {
  struct Case {
    std::string input;
    std::string want;
  };
  // Columns count from 1: in the second case the first document takes 14 characters and a space
  // follows, so the stray brace is at column 16. The case with version 2 and a max_turns of "1"
  // expects the type error, because reading finishes before the version is checked. The extra
  // top-level key is accepted while `bogus` inside `tools` is refused.
  const Case cases[] = {
      {"", "invalid SDK request JSON: EOF while parsing a value at line 1 column 0"},
      {R"({"prompt":"a"} {"prompt":"b"})",
       "invalid SDK request JSON: trailing characters at line 1 column 16"},
      {R"(["x"])", "invalid SDK request: missing required field prompt"},
      {R"({"prompt":5})", "invalid SDK request: prompt must be a string"},
      {R"({"prompt":"","extra":1})", ""},
      {R"({"prompt":"x","version":null})", ""},
      {R"({"prompt":"x","version":2})", "unsupported SDK protocol version: 2, expected 3"},
      {R"({"prompt":"x","version":2,"options":{"generation":{"max_turns":"1"}}})",
       "invalid SDK request: invalid type: string \"1\", expected i32"},
      {R"({"prompt":"x","options":null})",
       "invalid SDK request: invalid type: null, expected struct SdkOptions"},
      {R"({"prompt":"x","options":{"tools":null}})",
       "invalid SDK request: invalid type: null, expected struct SdkToolOptions"},
      {R"({"prompt":"x","options":{"tools":{"bogus":1}}})",
       "invalid SDK request: unknown field `bogus`, expected one of `tool_timeout`, "
       "`tool_timeout_max`, `sub_agent_timeout`, `enabled_tools`, `edit_mode`, "
       "`edit_fuzzy_match`, `edit_fuzzy_threshold`, `edit_enforce_seen_lines`, `skills`, "
       "`inline_skills`, `skill_discovery_policy`"},
      {R"({"prompt":"x","options":{"tools":{"edit_mode":"Hashline"}}})",
       "invalid SDK request: unknown variant `Hashline`, expected `hashline` or `replace`"},
      {R"({"prompt":"x","options":{"context":{"context_compact_pct":300}}})",
       "invalid SDK request: invalid value: integer `300`, expected u8"},
      {R"({"prompt":"x","options":{"context":{"context_compact_pct":0}}})",
       "invalid SDK request: context_compact_pct must be between 1 and 100"},
      {R"({"prompt":"x","options":{"generation":{"max_tokens":1.5}}})",
       "invalid SDK request: invalid type: floating point `1.5`, expected i32"},
      {R"({"prompt":"x","options":{"generation":{"llm_wait_heartbeat":0}}})", ""},
      {R"({"prompt":"x","options":{"generation":{"llm_wait_heartbeat":-1}}})",
       "invalid SDK request: llm_wait_heartbeat must be zero or greater"},
      {R"({"prompt":"x","options":{"tools":{"tool_timeout_max":4}}})",
       "invalid SDK request: tool_timeout_max must be at least 5"},
      {R"({"prompt":"x","options":{"provider":{"model":"  "}}})",
       "invalid SDK request: model must not be empty"},
      {R"({"prompt":"x","options":{"signal":{"policy":"state-ops"}}})",
       "invalid SDK request: unknown variant `state-ops`, expected one of `off`, `evidence`, "
       "`state_ops`, `restart`, `full`"},
      {R"({"prompt":"x","options":{"tools":{"skills":["a..b"]}}})",
       "invalid SDK request: invalid skill name: a..b"},
      {R"({"prompt":"x","options":{"tools":{"skills":[" lead"]}}})",
       "invalid SDK request: invalid skill name:  lead"},
      {R"({"prompt":"x","options":{"tools":{"inline_skills":[{"name":"ok","content":"  "}]}}})",
       "invalid SDK request: inline skill 'ok' content must be non-empty"},
      {R"({"prompt":"x","options":{"tools":{"inline_skills":[{"content":"c"}]}}})",
       "invalid SDK request: invalid inline skill name: "},
      {R"({"prompt":"x","options":{"tools":{"inline_skills":[{"name":null}]}}})",
       "invalid SDK request: invalid type: null, expected a string"},
  };
  // The input is added to the failure text, since the loop alone would not tell which case failed.
  for (const Case& c : cases) EXPECT_EQ(verdict(c.input), c.want) << c.input;
}

// Shows for each check that the faulty value is refused and the nearest listed good value passes,
// then that each check runs before the one in the following row.
TEST(SdkRequest, ChecksRunInTheirOrder) {
  using nlohmann::json;
  // The check table row by row: a request faulty in the row, the least value the row
  // accepts, and the message.
  struct Row {
    // Both requests leave out the prompt, which verdict_of adds. The fault must still have a type
    // and size that the reader accepts, or it would be refused before the checks run.
    json fault;
    json accepted;
    std::string message;
  };
  // Gives {"options":{section:{key:v}}}. The nested braces become objects because the library
  // treats a list of pairs that start with a string as an object.
  const auto option = [](const char* section, const char* key, json v) {
    return json{{"options", {{section, {{key, std::move(v)}}}}}};
  };
  const std::string p = "invalid SDK request: ";
  // A row whose field must be greater than 0.
  const auto positive = [&](const char* section, const char* key) {
    // 0 and 1 stand on either side of the limit, so a test that was off by one would fail on one
    // of them.
    return Row{option(section, key, 0), option(section, key, 1),
               p + key + " must be greater than 0"};
  };
  // The rows must stand in the order of the tests in check_sdk_request, because the loop below
  // expects row i to win over row i + 1. A new check needs its row at the matching place. For the
  // percentage the pair is 101 and 100, both within u8. The last accepted row also shows that a
  // null exposure is allowed. The braces around "a/b" make a one-element array.
  const std::vector<Row> rows = {
      {{{"version", 2}}, {{"version", 3}}, "unsupported SDK protocol version: 2, expected 3"},
      {option("provider", "model", " "), option("provider", "model", "m"),
       p + "model must not be empty"},
      positive("generation", "max_tokens"),
      positive("generation", "max_turns"),
      {option("context", "context_compact_pct", 101), option("context", "context_compact_pct", 100),
       p + "context_compact_pct must be between 1 and 100"},
      positive("context", "context_reserve_tokens"),
      positive("context", "context_compact_tail_tokens"),
      positive("context", "context_compact_max_output_tokens"),
      positive("tools", "tool_timeout"),
      {option("tools", "tool_timeout_max", 4), option("tools", "tool_timeout_max", 5),
       p + "tool_timeout_max must be at least 5"},
      positive("tools", "sub_agent_timeout"),
      positive("generation", "llm_first_event_timeout"),
      positive("generation", "llm_idle_timeout"),
      {option("generation", "llm_wait_heartbeat", -1), option("generation", "llm_wait_heartbeat", 0),
       p + "llm_wait_heartbeat must be zero or greater"},
      {option("tools", "skills", {"a/b"}), option("tools", "skills", {"ok"}),
       p + "invalid skill name: a/b"},
      {option("tools", "inline_skills", {{{"name", ".x"}, {"content", "c"}}}),
       option("tools", "inline_skills", {{{"name", "x"}, {"content", "c"}, {"exposure", nullptr}}}),
       p + "invalid inline skill name: .x"},
  };
  // Takes the request by value, so adding the prompt leaves the row unchanged for its later use in
  // a merge. Dumping to text sends it through the real parser.
  const auto verdict_of = [](json request) {
    request["prompt"] = "p";
    return verdict(request.dump());
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    // Names the row in any failure inside this pass.
    SCOPED_TRACE(rows[i].message);
    EXPECT_EQ(verdict_of(rows[i].fault), rows[i].message);
    EXPECT_EQ(verdict_of(rows[i].accepted), "");
    // The last row has no successor to be combined with.
    if (i + 1 < rows.size()) {
      // Starts from the later fault and patches the earlier one in. Objects are merged key by key,
      // so both faults survive: rows 1 and 2 give a request with model " " and max_tokens 0, and
      // the model message is expected. Testing neighbours is enough, as the checks run in one
      // fixed sequence.
      json both = rows[i + 1].fault;
      both.merge_patch(rows[i].fault);
      EXPECT_EQ(verdict_of(both), rows[i].message);
    }
  }
  // Tail tokens: any positive count, however small.
  for (int tail : {2, 4}) EXPECT_EQ(verdict_of(option("context", "context_compact_tail_tokens", tail)), "");
  // Inline skills are checked one after the other, name then content.
  EXPECT_EQ(verdict_of(option("tools", "inline_skills", {{{"name", "ok"}, {"content", " "}},
                                                         {{"name", ".bad"}, {"content", "c"}}})),
            p + "inline skill 'ok' content must be non-empty");
}

// Follows values from the JSON through the request into settings that were filled beforehand, to
// show which side wins for each field.
TEST(SdkRequest, OptionsReachTheSettings) {
  // The two session ids differ on purpose: the top-level one is empty and the one in `options` is
  // "opt". The empty enabled_tools array and the max_context of 0 are given values, not missing
  // ones.
  auto r = parse_sdk_request(R"({"prompt":"p","session_id":"","mission":"m",
      "options":{"session":{"session_id":"opt","session_layout":"home"},
                 "tools":{"enabled_tools":[],"skills":["s"],"skill_discovery_policy":"runtime_only",
                          "inline_skills":[{"name":"k","content":"c","exposure":"host_only"}]},
                 "output":{"stream_events":false},
                 "context":{"max_context":0}}})");
  // The text after << is evaluated only when the assertion fails. Otherwise std::get<std::string>
  // would throw on a variant that holds the request.
  ASSERT_TRUE(std::holds_alternative<SdkRequest>(r)) << std::get<std::string>(r);
  const SdkRequest& req = std::get<SdkRequest>(r);
  EXPECT_EQ(req.session_layout, session::SessionLayout::Home);
  EXPECT_EQ(req.skill_discovery_policy, prompt::SkillDiscoveryPolicy::RuntimeOnly);
  // Must stop the test on failure, since the next line but one indexes the vector.
  ASSERT_EQ(req.inline_skills.size(), 1u);
  EXPECT_EQ(req.inline_skills[0].exposure, capabilities::SkillExposure::HostOnly);

  // These values stand for settings made before the request is applied. given.skills is set along
  // with the skill list, and the expectation below is that the request's "s" then does not replace
  // "cli-skill".
  CliSettings s;
  s.session = "cli-name";
  s.tools.enabled_tools = std::vector<std::string>{"Read"};
  s.tools.skills = {"cli-skill"};
  s.given.skills = true;
  apply_sdk_options(req.options, s);
  EXPECT_EQ(s.session, "cli-name");  // an empty top-level id leaves the name alone
  // An empty list replaces {"Read"}. This depends on read_strings returning an empty vector that
  // counts as set.
  EXPECT_EQ(s.tools.enabled_tools, std::vector<std::string>{});
  EXPECT_EQ(s.tools.skills, std::vector<std::string>{"cli-skill"});
  // The top-level mission ends up as the settings' mission text.
  EXPECT_EQ(s.mission_text, "m");
  // Zero is carried over as a value of its own, not taken as unset.
  EXPECT_EQ(s.context.max_context, 0u);
  // The request gives stream_events as false, and the output format is then Human.
  EXPECT_EQ(s.generation.output_format, config::OutputFormat::Human);
}


// Each word of each enumeration a request takes is read as its own value.
TEST(SdkRequest, EveryWordOfAnEnumerationIsReadAsItsValue) {
  using config::EditMode;
  using config::SignalPolicy;
  using prompt::SkillDiscoveryPolicy;
  using session::SessionLayout;
  using Check = bool (*)(const SdkRequest&);
  // Each row holds the inside of an `options` object and a test of the parsed request. The lambdas
  // capture nothing, so they convert to the plain function pointer. Where the member is an
  // optional, comparing an unset one with a value is false, so a word that was read but not stored
  // fails its row.
  const struct {
    const char* options;
    Check read;
  } rows[] = {
      {R"("tools":{"edit_mode":"hashline"})",
       [](const SdkRequest& r) { return r.options.edit_mode == EditMode::Hashline; }},
      {R"("tools":{"edit_mode":"replace"})",
       [](const SdkRequest& r) { return r.options.edit_mode == EditMode::Replace; }},
      {R"("signal":{"policy":"off"})",
       [](const SdkRequest& r) { return r.options.signal_policy == SignalPolicy::Off; }},
      {R"("signal":{"policy":"evidence"})",
       [](const SdkRequest& r) { return r.options.signal_policy == SignalPolicy::Evidence; }},
      {R"("signal":{"policy":"state_ops"})",
       [](const SdkRequest& r) { return r.options.signal_policy == SignalPolicy::StateOps; }},
      {R"("signal":{"policy":"restart"})",
       [](const SdkRequest& r) { return r.options.signal_policy == SignalPolicy::Restart; }},
      {R"("signal":{"policy":"full"})",
       [](const SdkRequest& r) { return r.options.signal_policy == SignalPolicy::Full; }},
      {R"("tools":{"skill_discovery_policy":"defaults"})",
       [](const SdkRequest& r) {
         // Defaults is also the member's initial value, so this row shows that the word is
         // accepted, and the two after it show that a word is stored. The same holds for "project"
         // among the layouts.
         return r.skill_discovery_policy == SkillDiscoveryPolicy::Defaults;
       }},
      {R"("tools":{"skill_discovery_policy":"runtime_only"})",
       [](const SdkRequest& r) {
         return r.skill_discovery_policy == SkillDiscoveryPolicy::RuntimeOnly;
       }},
      {R"("tools":{"skill_discovery_policy":"explicit_only"})",
       [](const SdkRequest& r) {
         return r.skill_discovery_policy == SkillDiscoveryPolicy::ExplicitOnly;
       }},
      {R"("session":{"session_layout":"project"})",
       [](const SdkRequest& r) { return r.session_layout == SessionLayout::Project; }},
      {R"("session":{"session_layout":"home"})",
       [](const SdkRequest& r) { return r.session_layout == SessionLayout::Home; }},
      {R"("session":{"session_layout":"direct"})",
       [](const SdkRequest& r) { return r.session_layout == SessionLayout::Direct; }},
      {R"("session":{"session_layout":"isolated"})",
       [](const SdkRequest& r) { return r.session_layout == SessionLayout::Isolated; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.options);
    // Doubled braces are literal ones in a format string, and the single pair in the middle takes
    // the row. The first row gives {"prompt":"p","options":{"tools":{"edit_mode":"hashline"}}}.
    auto r = parse_sdk_request(fmt::format(R"({{"prompt":"p","options":{{{}}}}})", row.options));
    // A rejected request ends the whole test with its message, while the expectation below lets
    // the remaining rows run.
    ASSERT_TRUE(std::holds_alternative<SdkRequest>(r)) << std::get<std::string>(r);
    EXPECT_TRUE(row.read(std::get<SdkRequest>(r)));
  }
  // An inline skill's exposure.
  const std::pair<const char*, capabilities::SkillExposure> exposures[] = {
      {"model_discoverable", capabilities::SkillExposure::ModelDiscoverable},
      {"model_addressable", capabilities::SkillExposure::ModelAddressable},
      {"host_only", capabilities::SkillExposure::HostOnly}};
  // Exposure is read by read_inline_skill and not by an options table, so it needs a request with
  // an array of skills around the word.
  for (const auto& [word, value] : exposures) {
    SCOPED_TRACE(word);
    // The name and content are there to make a complete skill; only the word changes from one pass
    // to the next.
    auto r = parse_sdk_request(fmt::format(
        R"({{"prompt":"p","options":{{"tools":{{"inline_skills":[{{"name":"k","content":"c","exposure":"{}"}}]}}}}}})",
        word));
    ASSERT_TRUE(std::holds_alternative<SdkRequest>(r)) << std::get<std::string>(r);
    const SdkRequest& req = std::get<SdkRequest>(r);
    // Guards the index below: the array must have produced exactly one skill.
    ASSERT_EQ(req.inline_skills.size(), 1u);
    EXPECT_EQ(req.inline_skills[0].exposure, value);
  }
}

}  // namespace
}  // namespace vesk::cli
