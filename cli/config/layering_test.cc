/*
 * Drives the configuration loading end to end with real files in temporary directories and a
 * made-up environment, then checks the resulting settings and the exact warnings or error text.
 * One fixture holds a home and a working directory and runs the load; a second one adds a table of
 * settings, each with its spellings per source, from which the precedence of source pairs is
 * derived. The remaining tests cover what a table cannot: what a project file may change, links
 * and odd files, SDK mode, and the text of messages. Warnings are compared as whole ordered lists
 * in many places, so a changed wording or merge order shows up here.
 */
#include "cli/config/layering.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/config/check.h"
#include "cli/config/sdk_options.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vesk::cli {
namespace {

namespace fs = std::filesystem;
using Vars = std::map<std::string, std::string, std::less<>>;
using test_support::write_file;

// A home directory and a working directory under a fresh temporary directory.
class Layering : public ::testing::Test {
 protected:
  // Neither directory holds a `.veskrc` at the start, so a test that writes none runs the load
  // with both settings files missing. The two directories are siblings: a link from one into the
  // other leaves the working directory, which the link tests depend on.
  void SetUp() override {
    root_ = tmp_.path();
    home_ = root_ / "home";
    work_ = root_ / "work";
    fs::create_directories(home_);
    fs::create_directories(work_);
  }

  // Tests call these helpers repeatedly to replace the text of a previous step. An empty text
  // leaves a file that is present but sets nothing, which is how a test drops an earlier file's
  // keys without deleting it.
  void user_file(std::string_view text) { write_file(home_ / ".veskrc", text); }
  void project_file(std::string_view text) { write_file(work_ / ".veskrc", text); }

  // Runs the loading sequence as the front end does; returns the error message or "".
  std::string load(CliSettings& s, Vars vars, Warnings& w) {
    // Environment, home base and working directory are all handed in here, so the result follows
    // from what the test wrote and passed. `w` belongs to the caller and is only added to: a test
    // that loads twice with the same list must clear it in between.
    auto st = load_configuration(s, {env_from_map(std::move(vars)), home_, work_}, w);
    return st ? "" : st.error().message();
  }
  // The short form for loads that must be silent: a warning fails the test here, so a test that
  // expects one has to use the overload taking `w`. Note that `load(s)` supplies the key "k",
  // while `load(s, {})` passes an empty environment and then ends in the missing-key error unless
  // a file, a flag or SDK mode avoids it.
  std::string load(CliSettings& s, Vars vars = {{"DEEPSEEK_API_KEY", "k"}}) {
    Warnings w;
    std::string err = load(s, std::move(vars), w);
    EXPECT_TRUE(w.empty()) << w.front();
    return err;
  }
  // Stands in for the front end, which hands over the `--config` text already parsed in
  // `CliSettings::config`. The check is an EXPECT because the ASSERT macros return void and cannot
  // be used in a function with a result; a text that does not parse therefore fails the test and
  // counts as no text.
  static std::optional<ConfigFile> config_text(std::string_view text) {
    auto r = read_config_toml(text);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? std::optional<ConfigFile>(std::move(*r)) : std::nullopt;
  }

  test_support::TempDir tmp_{"vesk-config"};
  fs::path root_, home_, work_;
};

// The layering as a table: one row per key, spelled as each source spells it, and
// the field read back in the files' spelling. For every pair of sources the later
// one must win, whichever of the two values it carries; each source alone must
// take effect; with none the default stays.
namespace layered {

// The order is the precedence, lowest first: the table test compares these values as numbers and
// expects the higher one to win. A new source must be inserted at its rank, before `kSources`,
// which is the loop bound, and at the same place in `kSourceNames`.
enum Source { Env, User, Project, ConfigText, Flag, kSources };
// Indexed by `Source` and used in failure messages.
constexpr const char* kSourceNames[] = {"environment", "user file", "project file", "--config",
                                        "flag"};

// One value in its two spellings. `toml` has a second role: it is the text that a row's `read`
// must return once the value is in force, so the comparison is between strings. For a tool list
// the two are `['Read', 'Grep']` and `Read,Grep`.
struct Spelled {
  std::string toml;  // in a .veskrc or the --config text
  std::string raw;   // in the environment or after the flag
};

// Each value but `Sets` has its own branch in the table test. A new rule without a branch falls
// through to the plain comparison, which expects the project's value to win with no warning.
enum class ProjectRule { Sets, Said, OnlyTightens, NoRedefinition, Ignored };

// A row of the table. `a` and `b` must differ, and both must be acceptable to the range rules,
// since `load_key` puts a warning in front of the value and the plain comparison then fails:
// `tool_timeout_max` uses 10 and 20 because anything under 5 is ignored with a warning.
struct Key {
  // Split at its last dot, so `provider.image.detail` is the key `detail` of the section
  // `provider.image`.
  std::string path;  // "section.key"; empty for a key only the environment sets
  // The value after a complete load, not the one in `default_cli_settings`: the model is empty
  // there and becomes 'flash' in the provider step, and the base URL shows the address that
  // `load_key` puts in the environment.
  std::string default_value;
  // One of the two may equal the default, as `true` does for `log_events`. Such a value alone
  // proves little, but the pair is also tried in the other order, where the value that differs
  // from the default must win.
  Spelled a, b;
  const char* env = nullptr;
  // The arguments that give the value; none when no flag can spell it.
  std::vector<std::string> (*flag)(const Spelled&) = nullptr;
  // Must spell the field exactly as the rows write it, quotes and blanks included. A field without
  // a value reads as a bare `unset`, which no quoted word can be mistaken for.
  std::string (*read)(const CliSettings&) = nullptr;
  // What the project file may do with the key: set it; set it with a warning that says
  // so (the model, which the server bills); only tighten it (`a` is the looser value, so
  // a project `a` over a user `b` is ignored with a warning); add entries but not
  // redefine the user file's (ignored with a warning); or nothing (the key chooses the
  // server, its key or what a request bills: any project value is ignored with a
  // warning).
  ProjectRule project = ProjectRule::Sets;
};

// A TOML literal string, which has no escapes, so a value with a single quote in it cannot be used
// in the table.
std::string q(std::string_view s) { return fmt::format("'{}'", s); }
// Two tools give `['Read', 'Grep']`; the rows must use the same comma and blank. An empty vector
// gives `[]`.
std::string list(const std::vector<std::string>& v) {
  std::vector<std::string> quoted;
  for (const auto& x : v) quoted.push_back(q(x));
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}
// Spells a map as a TOML inline table, in the map's own order: one entry gives `{ Bash = 'deny'
// }`, none gives `{}` without the inner blanks. The doubled braces in the format are fmt's escape
// for a single one.
template <class Map, class F>
std::string table(const Map& m, F value) {
  std::vector<std::string> entries;
  for (const auto& [k, v] : m) entries.push_back(fmt::format("{} = {}", k, value(v)));
  return entries.empty() ? "{}" : fmt::format("{{ {} }}", fmt::join(entries, ", "));
}
std::string b(bool v) { return v ? "true" : "false"; }
// For a double, fmt writes the shortest text that reads back as the same number, so a threshold of
// 0.95 compares equal to the "0.95" of its row.
template <class T>
std::string n(T v) { return fmt::format("{}", v); }
// For words: `quoted("low")` is `'low'` in a file and `low` in the environment or after a flag.
Spelled quoted(std::string w) { return {q(w), w}; }
// For numbers, booleans and inline tables, which need no quotes. The inline tables have no
// variable or flag in their rows, so their `raw` is never used.
Spelled lit(std::string v) { return {v, v}; }

// The flag is a template argument rather than a captured value because `Key::flag` is a plain
// function pointer, which a capturing lambda cannot become. The result is two separate arguments,
// such as `--model` and `x`.
template <const char* kFlag>
std::vector<std::string> flag_with_value(const Spelled& v) { return {kFlag, v.raw}; }
// Named arrays are needed here: a string literal may not be a template argument of type `const
// char*`, while an array with static storage may.
constexpr char kModel[] = "--model", kApiKey[] = "--api-key", kBaseUrl[] = "--base-url",
               kSkill[] = "--skill", kEnabled[] = "--enabled-tools", kEditMode[] = "--edit-mode",
               kFuzzy[] = "--edit-fuzzy-match", kThreshold[] = "--edit-fuzzy-threshold",
               kSeen[] = "--edit-enforce-seen-lines";

// The single list both table tests walk. A setting without a row is not covered by them, so a new
// key in a settings file belongs here together with its rule for the project file.
const std::vector<Key>& keys() {
  using config::word;
  static const std::vector<Key> k = {
      {"provider.model", "'flash'", quoted("x"), quoted("y"), nullptr, flag_with_value<kModel>,
       [](const CliSettings& s) { return q(s.provider.model); }, ProjectRule::Said},
      {"provider.model_aliases", "{}", lit("{ f = 'x' }"), lit("{ f = 'y' }"), nullptr, nullptr,
       [](const CliSettings& s) {
         // The field holds the entries the layers gave and not the built-in names, which is why
         // the row's default is an empty table although `flash` and `pro` resolve without one.
         return table(s.provider.model_aliases, [](const std::string& v) { return q(v); });
       },
       ProjectRule::NoRedefinition},
      {"provider.openai_reasoning_effort", "'max'", quoted("low"), quoted("high"), nullptr, nullptr,
       [](const CliSettings& s) {
         return s.provider.openai_reasoning_effort ? q(*s.provider.openai_reasoning_effort)
                                                   : "unset";
       },
       ProjectRule::Ignored},
      {"provider.openai_include_usage", "true", lit("false"), lit("true"), nullptr, nullptr,
       [](const CliSettings& s) { return b(s.provider.openai_include_usage); }},
      {"provider.openai_token_param", "'max_tokens'", quoted("max_completion_tokens"),
       quoted("max_tokens"), nullptr, nullptr,
       [](const CliSettings& s) { return q(word(s.provider.openai_token_param)); },
       ProjectRule::Ignored},
      {"provider.openai_tool_choice", "unset", quoted("auto"), quoted("none"), nullptr, nullptr,
       [](const CliSettings& s) {
         const auto& c = s.provider.openai_tool_choice;
         // Works for the word forms "auto" and "none" of the rows. The field holds a JSON value,
         // and nlohmann's `get<std::string>` throws on one that is not a string, so an object form
         // would need another reader.
         return c ? q(c->get<std::string>()) : "unset";
       },
       ProjectRule::Ignored},
      {"provider.image_input", "unset", quoted("off"), quoted("on"), "VESK_IMAGE_INPUT", nullptr,
       [](const CliSettings& s) -> std::string {
         switch (s.provider.image_input.kind) {
           case config::ImageInputOverride::Kind::Off: return "'off'";
           case config::ImageInputOverride::Kind::On: return "'on'";
           default: return "unset";
         }
       }},
      {"provider.vision_models", "unset", {"['m1']", "m1"}, {"['m2']", "m2"}, "VESK_VISION_MODELS",
       nullptr,
       [](const CliSettings& s) {
         return s.provider.vision_models ? list(*s.provider.vision_models) : "unset";
       }},
      {"provider.image.detail", "unset", quoted("low"), quoted("high"), nullptr, nullptr,
       [](const CliSettings& s) {
         // Two levels can be missing, the image section and the detail in it; both read as unset.
         const auto& i = s.provider.image;
         return i && i->detail ? q(word(*i->detail)) : "unset";
       }},
      {"provider.openai_extra_body", "{}", lit("{ f = 1 }"), lit("{ f = 2 }"), nullptr, nullptr,
       [](const CliSettings& s) {
         // `dump()` without arguments writes compact JSON, so the number 1 becomes `1` and the
         // entry matches `{ f = 1 }`.
         return table(s.provider.openai_extra_body,
                      [](const config::SharedJson& v) { return v->dump(); });
       },
       ProjectRule::Ignored},
      {"provider.api_key", "''", quoted("ka"), quoted("kb"), "DEEPSEEK_API_KEY",
       flag_with_value<kApiKey>, [](const CliSettings& s) { return q(s.provider.api_key); },
       ProjectRule::Ignored},
      {"provider.base_url", "'http://fallback'", quoted("http://a"), quoted("http://b"),
       "DEEPSEEK_BASE_URL", flag_with_value<kBaseUrl>,
       [](const CliSettings& s) { return q(s.provider.base_url); }, ProjectRule::Ignored},
      {"generation.max_tokens", "81920", lit("1001"), lit("1002"), nullptr, nullptr,
       [](const CliSettings& s) { return n(s.generation.max_tokens); }},
      {"generation.max_turns", "40", lit("7"), lit("8"), nullptr, nullptr,
       [](const CliSettings& s) { return n(s.generation.max_turns); }},
      {"generation.llm_first_event_timeout", "60", lit("5"), lit("6"), nullptr, nullptr,
       [](const CliSettings& s) { return n(s.generation.llm_first_event_timeout); }},
      {"generation.llm_idle_timeout", "90", lit("5"), lit("6"), nullptr, nullptr,
       [](const CliSettings& s) { return n(s.generation.llm_idle_timeout); }},
      {"generation.llm_wait_heartbeat", "30", lit("0"), lit("6"), nullptr, nullptr,
       [](const CliSettings& s) { return n(s.generation.llm_wait_heartbeat); }},
      {"generation.log_events", "true", lit("false"), lit("true"), "LOG_EVENTS", nullptr,
       [](const CliSettings& s) { return b(s.generation.log_events); }},
      {"generation.output_format", "'human'", quoted("stream-json"), quoted("human"), nullptr,
       [](const Spelled& v) {
         // `--print` can ask for stream-json, but there is no flag for human. The empty argument
         // list says so, and `flag_can_spell` then skips the value instead of loading with no flag
         // and expecting a win.
         return v.raw == "stream-json" ? std::vector<std::string>{"--print"}
                                       : std::vector<std::string>{};
       },
       [](const CliSettings& s) { return q(word(s.generation.output_format)); }},
      {"context.max_context", "'1000000'", quoted("2000000"), quoted("3000000"), nullptr, nullptr,
       [](const CliSettings& s) { return q(n(s.context.max_context)); }},
      {"context.context_compact_pct", "94", lit("50"), lit("60"), nullptr, nullptr,
       [](const CliSettings& s) { return n(+s.context.context_compact_pct); }},
      {"context.context_reserve_tokens", "64000", lit("1000"), lit("2000"), nullptr, nullptr,
       [](const CliSettings& s) { return n(s.context.context_reserve_tokens); }},
      {"context.context_compact_tail_tokens", "256000", lit("1000"), lit("2000"), nullptr,
       nullptr, [](const CliSettings& s) { return n(s.context.context_compact_tail_tokens); }},
      {"context.context_compact_max_output_tokens", "8192", lit("100"), lit("200"), nullptr,
       nullptr,
       [](const CliSettings& s) { return n(s.context.context_compact_max_output_tokens); }},
      {"context.context_compact_input_reduction", "false", lit("true"), lit("false"), nullptr,
       nullptr, [](const CliSettings& s) { return b(s.context.context_compact_input_reduction); }},
      {"tools.max_search_files", "5000", lit("10"), lit("20"), "MAX_SEARCH_FILES", nullptr,
       [](const CliSettings& s) { return n(s.tools.max_search_files); }},
      {"tools.max_search_results", "1000", lit("10"), lit("20"), "MAX_SEARCH_RESULTS", nullptr,
       [](const CliSettings& s) { return n(s.tools.max_search_results); }},
      {"tools.tool_timeout", "600", lit("10"), lit("20"), nullptr, nullptr,
       [](const CliSettings& s) { return n(s.tools.tool_timeout); }},
      {"tools.tool_timeout_max", "600", lit("10"), lit("20"), nullptr, nullptr,
       [](const CliSettings& s) { return n(s.tools.tool_timeout_max); }},
      {"tools.sub_agent_timeout", "300", lit("10"), lit("20"), nullptr, nullptr,
       [](const CliSettings& s) { return n(s.tools.sub_agent_timeout); }},
      {"tools.approval_mode", "'yolo'", quoted("write"), quoted("always-ask"), nullptr, nullptr,
       [](const CliSettings& s) { return q(word(s.tools.approval_mode)); },
       ProjectRule::OnlyTightens},
      {"tools.approval", "{}", lit("{ Bash = 'allow' }"), lit("{ Bash = 'deny' }"), nullptr,
       nullptr,
       [](const CliSettings& s) {
         return table(s.tools.approval, [](config::ApprovalDecision d) { return q(word(d)); });
       },
       ProjectRule::OnlyTightens},
      {"tools.skills", "[]", {"['x']", "x"}, {"['y']", "y"}, nullptr, flag_with_value<kSkill>,
       [](const CliSettings& s) { return list(s.tools.skills); }},
      {"tools.enabled_tools", "unset", {"['Read', 'Grep']", "Read,Grep"}, {"['Grep']", "Grep"},
       nullptr, flag_with_value<kEnabled>,
       [](const CliSettings& s) {
         // Unset and an empty list are different states: an SDK request, for example, may set the
         // empty one. The row's `a` contains the tool of `b` and one more, which makes it the
         // looser list, as the rule of the row needs.
         return s.tools.enabled_tools ? list(*s.tools.enabled_tools) : "unset";
       },
       ProjectRule::OnlyTightens},
      {"tools.edit.mode", "'hashline'", quoted("replace"), quoted("hashline"), "VESK_EDIT_MODE",
       flag_with_value<kEditMode>, [](const CliSettings& s) { return q(word(s.tools.edit.mode)); }},
      {"tools.edit.fuzzy_match", "true", lit("false"), lit("true"), "VESK_EDIT_FUZZY_MATCH",
       flag_with_value<kFuzzy>, [](const CliSettings& s) { return b(s.tools.edit.fuzzy_match); }},
      {"tools.edit.fuzzy_threshold", "0.95", lit("0.5"), lit("0.25"), "VESK_EDIT_FUZZY_THRESHOLD",
       flag_with_value<kThreshold>,
       [](const CliSettings& s) { return n(s.tools.edit.fuzzy_threshold); }},
      {"tools.edit.enforce_seen_lines", "false", lit("true"), lit("false"),
       "VESK_EDIT_ENFORCE_SEEN_LINES", flag_with_value<kSeen>,
       [](const CliSettings& s) { return b(s.tools.edit.enforce_seen_lines); }},
      {"signal.policy", "'full'", quoted("evidence"), quoted("off"), "VESK_SIGNAL_POLICY", nullptr,
       [](const CliSettings& s) { return q(word(s.signal.policy)); }},
      {"", "100000", lit("5"), lit("6"), "TOOL_RESULT_MAX_BYTES", nullptr,
       [](const CliSettings& s) { return n(s.tool_result_max_bytes); }},
      {"", "1048576", lit("5"), lit("6"), "FILE_WRITE_MAX_BYTES", nullptr,
       [](const CliSettings& s) { return n(s.file_write_max_bytes); }},
  };
  return k;
}

// The two size limits have an empty path and so skip both files and the `--config` text. Callers
// ask this before they use `env`, `flag` or `path`, which may be null or empty.
bool spells(const Key& key, Source source) {
  switch (source) {
    case Env: return key.env != nullptr;
    case Flag: return key.flag != nullptr;
    default: return !key.path.empty();
  }
}

// `tools.edit.mode` with `replace` becomes a `[tools.edit]` header and the line `mode =
// 'replace'`. The path must contain a dot; `spells` has already excluded the rows without a path.
std::string toml_text(const Key& key, const Spelled& v) {
  const size_t dot = key.path.rfind('.');
  return fmt::format("[{}]\n{} = {}\n", key.path.substr(0, dot), key.path.substr(dot + 1),
                     v.toml);
}

}  // namespace layered

// Turns a row and a choice of sources into one string, in which the value, a warning or a failure
// can be told apart, so a single comparison covers all three.
class LayeringTable : public Layering {
 protected:
  using Given = std::map<layered::Source, const layered::Spelled*>;

  // Loads as the front end does, from the command line on, with the sources in
  // `given` only; returns the field as `read` spells it, or the failure.
  std::string load_key(const layered::Key& key, const Given& given) {
    using namespace layered;
    std::vector<std::string> args;
    // With neither a key nor a base URL the provider step would fail, so one must be there in each
    // load. It is the URL, because the `api_key` row expects an empty default; where the row under
    // test is the base URL, its own environment value overwrites this one.
    std::map<std::string, std::string, std::less<>> vars = {
        {"DEEPSEEK_BASE_URL", "http://fallback"}};
    // The files of the previous call are still there and would act as extra sources. `remove` does
    // not mind a missing file.
    fs::remove(home_ / ".veskrc");
    fs::remove(work_ / ".veskrc");
    // The map visits the sources in precedence order, but nothing depends on it: each one goes to
    // its own place, and which value wins is decided by the load.
    for (const auto& [source, v] : given) {
      switch (source) {
        case Env: vars[key.env] = v->raw; break;
        case User: user_file(toml_text(key, *v)); break;
        case Project: project_file(toml_text(key, *v)); break;
        // The `--config` argument carries the settings text itself, not a file name.
        case ConfigText: args.insert(args.end(), {"--config", toml_text(key, *v)}); break;
        case Flag: {
          auto f = key.flag(*v);
          args.insert(args.end(), f.begin(), f.end());
          break;
        }
        default: break;
      }
    }
    // The command line has to come first, as at a real start: the flags write their fields and
    // marks into the settings, and the later layers must find them there to leave them alone.
    auto parsed = parse_args(args);
    // The prefixes here and below make a failure differ from any value a row expects, so it
    // appears as a mismatch with the message in it.
    if (!parsed) return "args: " + parsed.error().message();
    CliSettings s = std::move(parsed->settings);
    Warnings w;
    if (auto err = load(s, vars, w); !err.empty()) return "load: " + err;
    // Names the first warning and still gives the value, as in `warning: ignoring provider.api_key
    // ... => ''`. A plain comparison with `v->toml` therefore also asserts that the load was
    // silent, while the project rules check the start and the end of this text.
    if (!w.empty()) return "warning: " + w.front() + " => " + key.read(s);
    return key.read(s);
  }

  static bool flag_can_spell(const layered::Key& key, layered::Source source,
                             const layered::Spelled& v) {
    // The flag function is called for the flag source alone; for the others the pointer may be
    // null. `spells` must have returned true before.
    return source != layered::Flag || !key.flag(v).empty();
  }
};

// For each row: the default, then each source by itself, then each lower source under it. Five
// sources make ten pairs, and each pair is loaded with the values both ways round, so a merge that
// preferred, say, the larger number or `true` would fail one of the two.
TEST_F(LayeringTable, EachLaterSourceWinsKeyByKey) {
  using namespace layered;
  for (const Key& key : keys()) {
    const std::string name = key.path.empty() ? key.env : key.path;
    EXPECT_EQ(load_key(key, {}), key.default_value) << name << " with no source";
    for (int hi = 0; hi < kSources; ++hi) {
      const auto upper = static_cast<Source>(hi);
      if (!spells(key, upper)) continue;
      // The refusal begins with the full key path, so comparing the prefix ties the warning to
      // this row without repeating the whole sentence.
      const std::string ignored = "warning: ignoring " + key.path;
      for (const Spelled* v : {&key.a, &key.b}) {
        if (!flag_can_spell(key, upper, *v)) continue;
        // Alone in the project file, the value must leave the default standing. For the base URL
        // that is the fallback address from the environment.
        if (key.project == ProjectRule::Ignored && upper == Project) {
          const std::string got = load_key(key, {{upper, v}});
          EXPECT_TRUE(got.starts_with(ignored) && got.ends_with(" => " + key.default_value))
              << name << " must not be taken from the project file: " << got;
          continue;
        }
        // Alone, the new alias is taken, but with a notice: nobody else defines the name `f`, so
        // there is nothing to protect.
        if (key.project == ProjectRule::NoRedefinition && upper == Project) {
          const std::string got = load_key(key, {{upper, v}});
          EXPECT_TRUE(got.starts_with("warning: using model aliases from the project file ") &&
                      got.ends_with(" => " + v->toml))
              << name << " from the project file must be said: " << got;
          continue;
        }
        // The rows use models other than the default, so choosing one always changes what is used
        // and must be announced.
        if (key.project == ProjectRule::Said && upper == Project) {
          const std::string got = load_key(key, {{upper, v}});
          EXPECT_TRUE(got.starts_with("warning: using model ") && got.ends_with(" => " + v->toml))
              << name << " from the project file must be said: " << got;
          continue;
        }
        EXPECT_EQ(load_key(key, {{upper, v}}), v->toml) << name << " from the " << kSourceNames[hi];
      }
      for (int lo = 0; lo < hi; ++lo) {
        const auto lower = static_cast<Source>(lo);
        if (!spells(key, lower)) continue;
        // Both orders matter for the project rules as well: with `a` the looser value, only one of
        // the two orders is a loosening.
        for (const auto& [under, over] : {std::pair{&key.a, &key.b}, std::pair{&key.b, &key.a}}) {
          if (!flag_can_spell(key, upper, *over) || !flag_can_spell(key, lower, *under)) continue;
          // Covers `a` over the user's stricter `b`. The opposite order is a tightening and goes
          // on to the plain comparison at the end, where the project's value must win silently.
          if (key.project == ProjectRule::OnlyTightens && lower == User && upper == Project &&
              over == &key.a) {
            EXPECT_TRUE(load_key(key, {{lower, under}, {upper, over}}).starts_with(ignored))
                << name << ": the project file must not loosen the user file";
            continue;
          }
          // Both files define the same name `f`, so whichever value the project gives is refused
          // and the user's stays.
          if (key.project == ProjectRule::NoRedefinition && lower == User && upper == Project) {
            EXPECT_EQ(load_key(key, {{lower, under}, {upper, over}}).substr(0, ignored.size()),
                      ignored)
                << name << ": the project file must not redefine the user file's entry";
            EXPECT_TRUE(load_key(key, {{lower, under}, {upper, over}}).ends_with(" => " +
                                                                               under->toml));
            continue;
          }
          // Applies when the project is the upper source. Under the `--config` text or a flag its
          // model is replaced, and the plain comparison then requires that no notice is given.
          if (key.project == ProjectRule::Said && upper == Project) {
            const std::string got = load_key(key, {{lower, under}, {upper, over}});
            EXPECT_TRUE(got.starts_with("warning: using model ") &&
                        got.ends_with(" => " + over->toml))
                << name << ": the project file's choice must be said: " << got;
            continue;
          }
          if (key.project == ProjectRule::Ignored && (upper == Project || lower == Project)) {
            // The value in force is the other source's, with the project file's warning.
            const std::string got = load_key(key, {{lower, under}, {upper, over}});
            const std::string& kept = upper == Project ? under->toml : over->toml;
            EXPECT_TRUE(got.starts_with(ignored) && got.ends_with(" => " + kept))
                << name << ": the project file must not choose it over the " << kSourceNames[lo]
                << ": " << got;
            continue;
          }
          // The general rule, for pairs that no project rule has taken out above. Equality also
          // demands a load without warnings.
          EXPECT_EQ(load_key(key, {{lower, under}, {upper, over}}), over->toml)
              << name << ": the " << kSourceNames[hi] << " must beat the " << kSourceNames[lo];
        }
      }
    }
  }
}

// Well-typed values that a file may not set cost only their own key, each with its
// warning, in the fixed key order of a file.
// Every word of every enumeration a setting takes is read as that value from each
// source that spells the setting, and named by the same word again: a reader's table
// or a word that spells one value otherwise ("state-ops") fails here.
TEST_F(LayeringTable, EveryWordOfAnEnumerationIsReadBackFromEachSource) {
  using namespace layered;
  // Written out by hand and not derived from the enumerations, so that a word missing from a
  // reader is noticed. A new word must be added here too.
  const std::map<std::string, std::vector<std::string>, std::less<>> words = {
      {"provider.openai_token_param", {"max_tokens", "max_completion_tokens"}},
      {"provider.image.detail", {"low", "high"}},
      {"generation.output_format", {"human", "stream-json"}},
      {"tools.approval_mode", {"always-ask", "write", "yolo"}},
      {"tools.approval", {"allow", "deny", "prompt"}},
      {"tools.edit.mode", {"hashline", "replace"}},
      {"signal.policy", {"off", "evidence", "state_ops", "restart", "full"}},
  };
  // Guards the list itself: a mistyped path would match no row and its words would go untested
  // without a sign.
  std::set<std::string> met;
  for (const Key& key : keys()) {
    const auto found = words.find(key.path);
    if (found == words.end()) continue;
    met.insert(key.path);
    for (const std::string& w : found->second) {
      // An approval word cannot stand alone in a file, as the key is a table from tool to
      // decision, so it is wrapped as `{ Bash = 'deny' }`, the form that the row's reader returns.
      const Spelled v = key.path == "tools.approval"
                            ? Spelled{fmt::format("{{ Bash = {} }}", q(w)), w}
                            : quoted(w);
      // The project file is left out because its own rules would get in the way:
      // `openai_token_param`, for one, is ignored there whatever the word.
      for (const Source source : {Env, User, ConfigText, Flag}) {
        if (!spells(key, source) || !flag_can_spell(key, source, v)) continue;
        EXPECT_EQ(load_key(key, {{source, &v}}), v.toml)
            << key.path << " = " << w << " from the " << kSourceNames[source];
      }
    }
  }
  EXPECT_EQ(met.size(), words.size()) << "a key of the list is not in the table";
}

TEST_F(LayeringTable, RejectedValuesWarnInKeyOrder) {
  // Sections and the keys of most of them stand here in another order than the merge takes them,
  // with `[provider]` last although its warnings come first. An implementation that warned in the
  // order of the text would fail. The heartbeat needs -1 to be refused because 0 is a valid value
  // for it.
  user_file(
      "[signal]\npolicy = 'off'\n"
      "[context]\ncontext_compact_pct = 0\ncontext_reserve_tokens = 0\n"
      "[generation]\nllm_wait_heartbeat = -1\nllm_idle_timeout = 0\nllm_first_event_timeout = 0\n"
      "[tools]\nsub_agent_timeout = 0\ntool_timeout_max = 4\ntool_timeout = -1\n"
      "[provider]\nimage_input = 'maybe'\nopenai_token_param = 'tokens'\n");
  CliSettings s = default_cli_settings();
  Warnings w;
  ASSERT_EQ(load(s, {{"DEEPSEEK_API_KEY", "k"}}, w), "");
  EXPECT_EQ(w, (Warnings{
                   "ignoring openai_token_param=tokens",
                   "ignoring image_input=maybe: invalid image_input maybe: expected \"on\" or \"off\"",
                   "ignoring tool_timeout=-1; must be greater than 0",
                   "ignoring tool_timeout_max=4; must be at least 5",
                   "ignoring sub_agent_timeout=0; must be greater than 0",
                   "ignoring llm_first_event_timeout=0; must be greater than 0",
                   "ignoring llm_idle_timeout=0; must be greater than 0",
                   "ignoring llm_wait_heartbeat=-1; must be zero or greater",
                   "ignoring context_compact_pct=0; expected 1-100",
                   "ignoring context_reserve_tokens=0",
               }));
  EXPECT_EQ(s.signal.policy, config::SignalPolicy::Off);  // the rest of the file still applies
}

TEST_F(Layering, OnlyAKeyGivesTheDefaultsWithModelFlash) {
  CliSettings s = default_cli_settings();
  ASSERT_EQ(load(s, {{"DEEPSEEK_API_KEY", "sk-1"}}), "");
  CliSettings expected = default_cli_settings();
  // The settings start with an empty model; the name comes from the provider step, which runs
  // after the layers, so it can never hide a model that a file set.
  EXPECT_EQ(s.provider.model, "flash");
  EXPECT_EQ(s.provider.api_key, "sk-1");
  // Stays empty, since a key alone satisfies the provider step.
  EXPECT_EQ(s.provider.base_url, "");
  EXPECT_EQ(s.generation.max_tokens, expected.generation.max_tokens);
  EXPECT_EQ(s.context.max_context, expected.context.max_context);
  EXPECT_EQ(s.tools.edit.mode, expected.tools.edit.mode);
  EXPECT_EQ(s.sandbox, expected.sandbox);
  EXPECT_FALSE(s.provider.vision_models.has_value());
  EXPECT_TRUE(check_cli_settings(s).has_value());
}

// The two keys of the user file part ways: `max_tokens` is overridden twice, 1000 to 2000 to 3000,
// while `max_turns` stays 10 because the later sections do not name it. A section is merged key by
// key, not replaced.
TEST_F(Layering, LaterLayersWinKeyByKey) {
  user_file("[generation]\nmax_tokens = 1000\nmax_turns = 10\n");
  project_file("[generation]\nmax_tokens = 2000\n");
  CliSettings s = default_cli_settings();
  s.config = config_text("[generation]\nmax_tokens = 3000\n");
  ASSERT_EQ(load(s), "");
  EXPECT_EQ(s.generation.max_tokens, 3000);
  EXPECT_EQ(s.generation.max_turns, 10);

  // The same files without the `--config` text, which shows that the 3000 came from that text and
  // that the project file wins over the user file.
  CliSettings t = default_cli_settings();
  ASSERT_EQ(load(t), "");
  EXPECT_EQ(t.generation.max_tokens, 2000);
}

TEST_F(Layering, EnvironmentLosesToEveryFile) {
  project_file(
      "[signal]\npolicy = 'full'\n[tools]\nmax_search_files = 20\n"
      "[generation]\nlog_events = true\n[provider]\nvision_models = ['c']\n"
      "[tools.edit]\nmode = 'hashline'\n");
  CliSettings s = default_cli_settings();
  ASSERT_EQ(load(s, {{"DEEPSEEK_API_KEY", "k"},
                     {"VESK_SIGNAL_POLICY", "evidence"},
                     {"MAX_SEARCH_FILES", "10"},
                     {"MAX_SEARCH_RESULTS", "7"},
                     {"LOG_EVENTS", "0"},
                     {"VESK_VISION_MODELS", "a, b"},
                     {"VESK_EDIT_MODE", "replace"},
                     {"TOOL_RESULT_MAX_BYTES", "123"},
                     {"FILE_WRITE_MAX_BYTES", "x12"}}),
            "");
  EXPECT_EQ(s.signal.policy, config::SignalPolicy::Full);
  EXPECT_EQ(s.tools.max_search_files, 20u);
  // No file names this key, so the environment's value survives, although a file sets its
  // neighbour `max_search_files`.
  EXPECT_EQ(s.tools.max_search_results, 7u);
  EXPECT_TRUE(s.generation.log_events);
  // A later list replaces the earlier one: nothing of the environment's "a, b" remains.
  EXPECT_EQ(s.provider.vision_models, std::vector<std::string>{"c"});
  EXPECT_EQ(s.tools.edit.mode, config::EditMode::Hashline);
  EXPECT_EQ(s.tool_result_max_bytes, 123u);
  EXPECT_EQ(s.file_write_max_bytes, 1048576u);  // not a number: ignored silently
}

TEST_F(Layering, EnvironmentLayerAlone) {
  CliSettings s = default_cli_settings();
  // Calls the lowest layer by itself, with no files and no provider step, so the fields show what
  // the variables alone give.
  ASSERT_TRUE(apply_env_layer(s, env_from_map({{"VESK_VISION_MODELS", ""},
                                               {"VESK_IMAGE_INPUT", " ON "},
                                               {"VESK_EDIT_FUZZY_MATCH", " no "},
                                               {"VESK_EDIT_FUZZY_THRESHOLD", "0.5"},
                                               {"VESK_EDIT_ENFORCE_SEEN_LINES", "1"},
                                               {"LOG_EVENTS", "off"}}))
                  .has_value());
  // A variable that is set but empty is a list without models, not an unset one.
  EXPECT_EQ(s.provider.vision_models, std::vector<std::string>{});
  // The value is taken without regard to surrounding blanks and case, as " ON " shows.
  EXPECT_EQ(s.provider.image_input.kind, config::ImageInputOverride::Kind::On);
  EXPECT_FALSE(s.tools.edit.fuzzy_match);
  EXPECT_EQ(s.tools.edit.fuzzy_threshold, 0.5);
  EXPECT_TRUE(s.tools.edit.enforce_seen_lines);
  // `apply_env_layer` stores whatever the parser returns for a variable that is set, so this pins
  // down that "off" does not turn the events off.
  EXPECT_TRUE(s.generation.log_events);
}

TEST_F(Layering, BadEnvironmentValuesEndTheStartUp) {
  // Variables with a closed set of values are strict, in contrast to the numeric limits, where
  // text that is no number is skipped. Set but empty is an error for `VESK_SIGNAL_POLICY` and
  // `VESK_EDIT_ENFORCE_SEEN_LINES`; the first message then has nothing between "policy" and the
  // semicolon.
  const struct {
    const char* var;
    const char* value;
    const char* error;
  } cases[] = {
      {"VESK_SIGNAL_POLICY", "",
       "invalid signal policy ; expected off, evidence, state_ops, restart, or full"},
      {"VESK_IMAGE_INPUT", "yes", "invalid image_input yes: expected \"on\" or \"off\""},
      {"VESK_EDIT_MODE", "bogus", "invalid edit_mode bogus; expected 'hashline' or 'replace'"},
      {"VESK_EDIT_FUZZY_MATCH", "maybe", "VESK_EDIT_FUZZY_MATCH requires true or false"},
      {"VESK_EDIT_FUZZY_THRESHOLD", "high",
       "VESK_EDIT_FUZZY_THRESHOLD requires a number in 0.0..=1.0"},
      {"VESK_EDIT_ENFORCE_SEEN_LINES", "", "VESK_EDIT_ENFORCE_SEEN_LINES requires true or false"},
  };
  for (const auto& c : cases) {
    CliSettings s = default_cli_settings();
    Warnings w;
    // The environment layer comes first in the load, so these errors end it before a settings file
    // is looked at.
    EXPECT_EQ(load(s, {{"DEEPSEEK_API_KEY", "k"}, {c.var, c.value}}, w), c.error) << c.var;
  }
  // A value that is not UTF-8 counts as unset.
  CliSettings s = default_cli_settings();
  EXPECT_EQ(load(s, {{"DEEPSEEK_API_KEY", "k"}, {"VESK_EDIT_MODE", "\xff"}}), "");
}

TEST_F(Layering, FlagsSkipTheirVariablesAndBeatEveryFile) {
  project_file("[provider]\nmodel = 'y'\n[tools.edit]\nmode = 'hashline'\nfuzzy_threshold = 0.1\n");
  CliSettings s = default_cli_settings();
  // Imitates the command line: the value goes into the field and the mark into `given`. Both are
  // needed, since the mark is what makes the layers skip the field.
  s.provider.model = "x";
  s.tools.edit.mode = config::EditMode::Replace;
  s.tools.edit.fuzzy_threshold = 0.7;
  s.given.model = s.given.edit_mode = s.given.edit_fuzzy_threshold = true;
  // Both edit variables hold text that would end the start-up if it were parsed. Success shows
  // that a marked field's variable is not even read.
  ASSERT_EQ(load(s, {{"DEEPSEEK_API_KEY", "k"},
                     {"VESK_EDIT_MODE", "bogus"},
                     {"VESK_EDIT_FUZZY_THRESHOLD", "nope"}}),
            "");
  EXPECT_EQ(s.provider.model, "x");
  EXPECT_EQ(s.tools.edit.mode, config::EditMode::Replace);
  EXPECT_EQ(s.tools.edit.fuzzy_threshold, 0.7);
}

// A project file adds model names but may not give another model to a name that the
// user's settings or the built-ins define (trimmed as the alias table trims them), a
// vision model the user lists among them, nor the name the user chose: the user's
// `-m b` or `-m flash` would silently bill another model. The --config text is the
// user's own and may.
TEST_F(Layering, AProjectFileAddsModelAliasesButRedefinesNone) {
  user_file("[provider]\nvision_models = ['uv']\n[provider.model_aliases]\na = 'ua'\nb = 'ub'\n");
  // One entry per case: `b` is the user's alias, `c` is new, ` flash` is a built-in name behind a
  // blank, `pro` is a built-in, and `uv` is a vision model of the user's.
  project_file("[provider.model_aliases]\nb = 'pb'\nc = 'pc'\n' flash' = 'deepseek-v4-pro'\n"
               "pro = 'deepseek-v4-flash'\nuv = 'pv'\n");
  CliSettings s = default_cli_settings();
  Warnings w;
  ASSERT_EQ(load(s, {{"DEEPSEEK_API_KEY", "k"}}, w), "");
  EXPECT_EQ(s.provider.model_aliases,
            (std::map<std::string, std::string>{{"a", "ua"}, {"b", "ub"}, {"c", "pc"}}));
  // The refused names share one warning and are listed in sorted order, where the name with the
  // leading blank comes first. The alias that was taken has its own notice.
  EXPECT_EQ(w, (Warnings{"ignoring provider.model_aliases. flash, provider.model_aliases.b, "
                        "provider.model_aliases.pro, provider.model_aliases.uv from " +
                        (work_ / ".veskrc").string() +
                        "; a project .veskrc may not redefine a model name that your settings "
                        "or the built-ins define",
                        "using model aliases from the project file " +
                            (work_ / ".veskrc").string() +
                            ": c = pc; a model chosen by one of these names is the one it names"}));

  CliSettings own = default_cli_settings();
  own.config = config_text("[provider.model_aliases]\nflash = 'mine'\n");
  // Empties the project file, so the load must be silent and the one definition of `flash` is that
  // of the `--config` text.
  project_file("");
  ASSERT_EQ(load(own), "");
  EXPECT_EQ(own.provider.model_aliases.at("flash"), "mine");

  // A name only the user's `-m` gives is refused for that reason.
  CliSettings asked = default_cli_settings();
  asked.provider.model = "fast";
  asked.given.model = true;
  // Clears the user's aliases and vision models, so that the model name from the command line is
  // the one reason left to refuse `fast`. As no alias is taken, the second notice is missing too.
  user_file("");
  project_file("[provider.model_aliases]\nfast = 'example-fast'\n");
  Warnings chosen;
  ASSERT_EQ(load(asked, {{"DEEPSEEK_API_KEY", "k"}}, chosen), "");
  EXPECT_EQ(chosen, Warnings{"ignoring provider.model_aliases.fast from " +
                             (work_ / ".veskrc").string() +
                             "; a project .veskrc may not redefine the model name you chose "
                             "(-m, or model = in your settings)"});
}

// A model the project file chooses in place of the user's is said once, naming it (and
// what its alias stands for) and the file; one the user's flag or --config text chooses,
// or the same model the user chose, is not.
TEST_F(Layering, AModelTheProjectFileChoosesIsSaid) {
  const std::string said = "using model pro (deepseek-v4-pro), which the project file " +
                           (work_ / ".veskrc").string() + " chooses; -m or --model chooses another";
  // The comparison is between resolved models, not between names. In the third row the user's
  // `deepseek-v4-pro` and the project's `pro` are one model, so nothing is said; in the fourth the
  // project names the model that an unset one resolves to. In the fifth the `--config` text names
  // a model, which counts as the user's choice even though it is the same word.
  const struct {
    const char* user;
    const char* project;
    const char* config;  // nullptr: none
    bool flag;
    Warnings warnings;
  } cases[] = {
      {"", "[provider]\nmodel = 'pro'\n", nullptr, false, {said}},
      {"[provider]\nmodel = 'flash'\n", "[provider]\nmodel = 'pro'\n", nullptr, false, {said}},
      {"[provider]\nmodel = 'deepseek-v4-pro'\n", "[provider]\nmodel = 'pro'\n", nullptr, false,
       {}},
      {"", "[provider]\nmodel = 'flash'\n", nullptr, false, {}},
      {"", "[provider]\nmodel = 'pro'\n", "[provider]\nmodel = 'pro'\n", false, {}},
      {"", "[provider]\nmodel = 'pro'\n", nullptr, true, {}},
  };
  for (const auto& c : cases) {
    user_file(c.user);
    project_file(c.project);
    CliSettings s = default_cli_settings();
    if (c.config) s.config = config_text(c.config);
    // Acts as `-m flash`: the merge then leaves the project's `pro` unused, and there is nothing
    // to announce.
    if (c.flag) {
      s.provider.model = "flash";
      s.given.model = true;
    }
    Warnings w;
    ASSERT_EQ(load(s, {{"DEEPSEEK_API_KEY", "k"}}, w), "");
    EXPECT_EQ(w, c.warnings) << c.user << " / " << c.project;
  }
}

// SDK mode applies neither settings file, but the keys they hold are the user's: they
// join the keys to mask, and none of them is used. A broken file adds nothing and ends
// nothing.
TEST_F(Layering, SdkModeMasksTheSettingsFilesKeysWithoutUsingThem) {
  user_file("[provider]\napi_key = 'sk-user-file'\n");
  project_file("[provider]\napi_key = 'sk-project-file'\n");
  CliSettings s = default_cli_settings();
  s.agent_jsonl = true;
  ASSERT_EQ(load(s, {{"DEEPSEEK_API_KEY", "sk-environment"}}), "");
  // The files are searched for keys but not merged, and SDK mode leaves the provider step to a
  // later call, so the field stays empty even with a key in the environment.
  EXPECT_EQ(s.provider.api_key, "");
  // Which keys are collected matters here, not the order in which the sources are visited.
  std::sort(s.known_keys.begin(), s.known_keys.end());
  EXPECT_EQ(s.known_keys,
            (std::vector<std::string>{"sk-environment", "sk-project-file", "sk-user-file"}));

  // The section header lacks its bracket, so the file does not parse and its key is not collected.
  // The load must still succeed silently, with the key of the intact user file.
  project_file("[provider\napi_key = 'sk-project-file'\n");
  CliSettings broken = default_cli_settings();
  broken.agent_jsonl = true;
  ASSERT_EQ(load(broken, {}), "");
  EXPECT_EQ(broken.known_keys, std::vector<std::string>{"sk-user-file"});
}

TEST_F(Layering, SdkModeReadsOnlyTheConfigText) {
  user_file("[generation]\nmax_turns = 11\n");
  // In normal mode this text would end the start-up, so a successful load proves that the file's
  // errors have no effect in SDK mode.
  project_file("this is [ not toml");
  CliSettings s = default_cli_settings();
  s.agent_jsonl = true;
  s.config = config_text("[generation]\nmax_tokens = 5000\n[sandbox]\nmax_pids = 3\n");
  ASSERT_EQ(load(s, {}), "");  // no key needed yet: the provider step comes later
  EXPECT_EQ(s.generation.max_tokens, 5000);
  // The default, not the 11 of the user file.
  EXPECT_EQ(s.generation.max_turns, 40);
  EXPECT_EQ(s.sandbox.max_pids, 3u);
  EXPECT_EQ(s.provider.model, "");

  SdkSettingOptions o;
  o.model = "z";
  apply_sdk_options(o, s);
  // Follows the order of an SDK run: the request's options first, then the provider step, which
  // fills in a model only where the field is still empty and so leaves "z" alone.
  ASSERT_TRUE(apply_provider_env_defaults(s, env_from_map({{"DEEPSEEK_API_KEY", "k"}})));
  EXPECT_EQ(s.provider.model, "z");
}

// A project .veskrc may tighten the tool policy and the sandbox but never loosen what
// the user's own settings restrict. Each row loads the user file and the project file,
// and must end as if the project file held only `kept`, with one warning per dropped key.
TEST_F(Layering, ProjectFileTightensButNeverLoosens) {
  // `kept` is the part of `project` that may take effect, and `dropped` names the refused keys in
  // the order in which their warnings appear.
  struct Case {
    std::string user, project, kept;
    std::vector<std::string> dropped;
  };
  // A user section that sets all the keys, so that each project value has a restriction to be
  // measured against.
  const std::string sandbox_in_force =
      "[sandbox]\nenabled = true\nbackend = 'nsjail'\nread_dirs = ['/r']\nwrite_dirs = ['/w']\n"
      "allow_network = false\nmax_memory_mb = 512\nmax_pids = 32\ntimeout_secs = 300\n";
  // What counts as looser differs by key. A list may only shrink, and a number may not exceed the
  // user's: 33 processes against 32 is refused, and so is a memory limit of 0 against 512. A
  // directory the user made writable may be listed as readable, but a readable one may not become
  // writable. The backend `auto` is accepted over `bwrap`, while `bwrap` over `nsjail` is not.
  const Case cases[] = {
      // What was found: a cloned repository undoing the user's deny.
      {"[tools]\napproval_mode = 'always-ask'\n[tools.approval]\nBash = 'deny'\n",
       "[tools]\napproval_mode = 'yolo'\n[tools.approval]\nBash = 'allow'\nRead = 'deny'\n",
       "[tools.approval]\nRead = 'deny'\n", {"tools.approval_mode", "tools.approval.Bash"}},
      // With no user settings (yolo), any mode and entry tightens.
      {"", "[tools]\napproval_mode = 'always-ask'\n[tools.approval]\nBash = 'allow'\n",
       "[tools]\napproval_mode = 'always-ask'\n[tools.approval]\nBash = 'allow'\n", {}},
      // Without an entry, the user's mode decides what an entry may not exceed: Bash is
      // asked for under write, Read and Write are allowed.
      {"[tools]\napproval_mode = 'write'\n",
       "[tools.approval]\nBash = 'allow'\nSubAgent = 'prompt'\nWrite = 'allow'\nNotATool = 'allow'\n",
       "[tools.approval]\nSubAgent = 'prompt'\nWrite = 'allow'\n",
       {"tools.approval.Bash", "tools.approval.NotATool"}},
      {"[tools]\napproval_mode = 'always-ask'\n",
       "[tools]\napproval_mode = 'write'\n[tools.approval]\nRead = 'allow'\nEdit = 'allow'\n",
       "[tools.approval]\nRead = 'allow'\n", {"tools.approval_mode", "tools.approval.Edit"}},
      {"[tools.approval]\nBash = 'prompt'\n",
       "[tools.approval]\nBash = 'deny'\n", "[tools.approval]\nBash = 'deny'\n", {}},
      {"[tools.approval]\nBash = 'deny'\n",
       "[tools.approval]\nBash = 'prompt'\n", "", {"tools.approval.Bash"}},
      {"[tools]\nenabled_tools = ['Read', 'Grep']\n", "[tools]\nenabled_tools = ['Read', 'Bash']\n",
       "", {"tools.enabled_tools"}},
      {"[tools]\nenabled_tools = ['Read', 'Grep']\n", "[tools]\nenabled_tools = ['Grep']\n",
       "[tools]\nenabled_tools = ['Grep']\n", {}},
      {"", "[tools]\nenabled_tools = ['Bash']\n", "[tools]\nenabled_tools = ['Bash']\n", {}},
      // The sandbox, key by key.
      {sandbox_in_force,
       "[sandbox]\nenabled = false\nbackend = 'off'\nread_dirs = ['/r', '/x']\n"
       "write_dirs = ['/w', '/r']\nallow_network = true\nmax_memory_mb = 0\nmax_pids = 33\n"
       "timeout_secs = 301\n",
       "",
       {"sandbox.enabled", "sandbox.backend", "sandbox.read_dirs", "sandbox.write_dirs",
        "sandbox.allow_network", "sandbox.max_memory_mb", "sandbox.max_pids",
        "sandbox.timeout_secs"}},
      {sandbox_in_force,
       "[sandbox]\nenabled = true\nbackend = 'nsjail'\nread_dirs = ['/w']\nwrite_dirs = []\n"
       "allow_network = false\nmax_memory_mb = 100\nmax_pids = 1\ntimeout_secs = 10\n",
       "[sandbox]\nread_dirs = ['/w']\nwrite_dirs = []\nmax_memory_mb = 100\nmax_pids = 1\n"
       "timeout_secs = 10\n",
       {}},
      {"[sandbox]\nbackend = 'nsjail'\n", "[sandbox]\nbackend = 'bwrap'\n", "", {"sandbox.backend"}},
      {"[sandbox]\nbackend = 'bwrap'\n", "[sandbox]\nbackend = 'auto'\n",
       "[sandbox]\nbackend = 'auto'\n", {}},
      // Turning the sandbox on tightens; the directories it names must be the user's.
      {"", "[sandbox]\nenabled = true\nwrite_dirs = ['.']\nmax_pids = 0\n",
       "[sandbox]\nenabled = true\n", {"sandbox.write_dirs", "sandbox.max_pids"}},
  };
  const std::string path = (work_ / ".veskrc").string();
  for (const Case& c : cases) {
    // Writes both files anew, so the two loads of a row differ in the project text alone.
    const auto load_pair = [&](const std::string& project, Warnings& w) {
      user_file(c.user);
      project_file(project);
      CliSettings s = default_cli_settings();
      EXPECT_EQ(load(s, {{"DEEPSEEK_API_KEY", "k"}}, w), "");
      return s;
    };
    Warnings warnings, none;
    const CliSettings got = load_pair(c.project, warnings);
    // The expected settings come from loading `kept`, not from values written out by hand. This
    // load must give no warning, which also confirms that the row's `kept` holds nothing that
    // would be refused.
    const CliSettings want = load_pair(c.kept, none);
    EXPECT_TRUE(none.empty()) << c.project << ": " << none.front();
    // Compares the whole structures, so a refused key that altered some other field would be
    // noticed as well.
    EXPECT_EQ(got.tools, want.tools) << c.project;
    EXPECT_EQ(got.sandbox, want.sandbox) << c.project;
    Warnings expected;
    for (const std::string& key : c.dropped) {
      expected.push_back(fmt::format(
          "ignoring {} from {}; a project .veskrc may tighten this setting but not loosen it", key,
          path));
    }
    EXPECT_EQ(warnings, expected) << c.project;
  }
}

// The user's own sources may loosen what the files set: the --config text and
// VESK_LIMITS.
TEST_F(Layering, TheUsersOwnSourcesMayLoosen) {
  user_file("[tools.approval]\nBash = 'deny'\n[sandbox]\nenabled = true\nmax_pids = 8\n");
  CliSettings s = default_cli_settings();
  // Loosens two things the user file restricts, `deny` to `allow` and 8 processes to 100, and the
  // load must say nothing about it.
  s.config = config_text("[tools.approval]\nBash = 'allow'\n[sandbox]\nmax_pids = 100\n");
  ASSERT_EQ(load(s), "");
  EXPECT_EQ(s.tools.approval.at("Bash"), config::ApprovalDecision::Allow);
  EXPECT_EQ(s.sandbox.max_pids, 100u);
  s = default_cli_settings();
  // The JSON does not name `max_pids`, yet the result is 64 and not the 8 of the user file: what
  // the files said about this limit does not survive `VESK_LIMITS`.
  ASSERT_EQ(load(s, {{"DEEPSEEK_API_KEY", "k"}, {"VESK_LIMITS", R"({"enabled":true})"}}), "");
  EXPECT_EQ(s.sandbox.max_pids, 64u);
}

// Both settings files are listed for the sandbox, read or not, in both modes.
TEST_F(Layering, SettingsFilesAreListedWhetherOrNotTheyExist) {
  // User file first, then project file. At this point neither exists.
  const std::vector<fs::path> both = {home_ / ".veskrc", work_ / ".veskrc"};
  CliSettings s = default_cli_settings();
  ASSERT_EQ(load(s), "");
  EXPECT_EQ(s.settings_files, both);
  user_file("");
  CliSettings sdk = default_cli_settings();
  sdk.agent_jsonl = true;
  ASSERT_EQ(load(sdk, {}), "");
  EXPECT_EQ(sdk.settings_files, both);
}

// One file under both names is read once. Where the home base is named (an absolute
// VESK_HOME or HOME), the file there is the user's, by whatever spelling it is also the
// working directory's; a relative home base (the "." used when neither is set) is merely
// the working directory, and the file stays the project's.
TEST_F(Layering, AFileThatIsBothUserAndProjectFileIsReadOnce) {
  fs::create_directories(root_ / "linked");
  fs::create_symlink(work_, root_ / "to-work");
  // Each row gives another home base whose `.veskrc` is the file of the working directory; `users`
  // says whose rules apply to it. The last row leads to the same directory but is a relative path,
  // so the file is treated as the project's.
  const struct {
    std::string what;
    fs::path home;
    bool users;
  } homes[] = {
      {"the working directory", work_, true},
      {"with a dot", work_ / ".", true},
      {"through ..", work_ / ".." / "work", true},
      {"through a link", root_ / "to-work", true},
      {"a user file linked to the project file", root_ / "linked", true},
      {"a user file that is the project file's second name", root_ / "hard", true},
      {"a relative home base", fs::relative(work_), false},
  };
  // Two keys for two questions. The refused timeout gives one warning per reading, so a second
  // reading would show; the base URL is accepted from a user file and ignored from a project file,
  // which tells as whose the file was read.
  project_file("[tools]\ntool_timeout = 0\n[provider]\nbase_url = 'http://mine'\n");
  fs::create_symlink(work_ / ".veskrc", root_ / "linked" / ".veskrc");
  fs::create_directories(root_ / "hard");
  // A hard link has a different path even after links are resolved, so it is recognised by device
  // and inode alone. It can be made only once the project file exists.
  fs::create_hard_link(work_ / ".veskrc", root_ / "hard" / ".veskrc");
  for (const auto& h : homes) {
    SCOPED_TRACE(h.what);
    CliSettings s = default_cli_settings();
    Warnings w;
    // Calls the load directly, as the fixture's helper always passes its own home directory.
    ASSERT_TRUE(load_configuration(
        s, {env_from_map({{"DEEPSEEK_API_KEY", "sk-user"}}), h.home.string(), work_.string()}, w));
    EXPECT_EQ(s.provider.base_url, h.users ? "http://mine" : "");
    Warnings expected;
    // This warning comes before the timeout's because the provider section of a file is merged
    // before its tools.
    if (!h.users) {
      expected.push_back(
          fmt::format("ignoring provider.base_url from {}; a project .veskrc may not choose the "
                      "server, the API key or what requests ask it to bill: set them in the user "
                      ".veskrc, --config, a flag or the environment",
                      (work_ / ".veskrc").string()));
    }
    expected.push_back("ignoring tool_timeout=0; must be greater than 0");  // once
    EXPECT_EQ(w, expected);
  }
}

TEST_F(Layering, UnreadableAndBrokenFilesEndTheStartUp) {
  // A broken user file hides the problem of the project file.
  user_file("[provider]\ntemperature = 1\n");
  // Broken too, in another way, so the message shows which of the two files was checked first.
  project_file("[[[");
  CliSettings s = default_cli_settings();
  Warnings w;
  const std::string user_path = (home_ / ".veskrc").string();
  EXPECT_EQ(load(s, {}, w),
            "failed to parse config file " + user_path +
                ": unknown field `temperature`, expected one of `api_key`, `base_url`, "
                "`model`, `model_aliases`, `openai_reasoning_effort`, `openai_include_usage`, "
                "`openai_token_param`, `openai_tool_choice`, `openai_extra_body`, "
                "`image_input`, `vision_models`, `image` at line 2 column 1");
  // A parse error is returned with the path in its text and is not repeated as a warning, unlike
  // the read errors below.
  EXPECT_TRUE(w.empty());
  auto broken = load_configuration(s, {env_from_map({}), home_, work_}, w);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), ErrorKind::InvalidInput);

  // A directory in place of the file: the read warning, then the read error.
  fs::remove(home_ / ".veskrc");
  fs::remove(work_ / ".veskrc");
  fs::create_directory(work_ / ".veskrc");
  const std::string project_path = (work_ / ".veskrc").string();
  // `w` is reused through this test, and the exact comparison needs a fresh list.
  w.clear();
  // The returned error is the bare system message; the path appears in the warning.
  EXPECT_EQ(load(s, {}, w), "Is a directory");
  EXPECT_EQ(w, Warnings{"failed to read config file " + project_path + ": Is a directory"});

  // Text that is not UTF-8.
  fs::remove(work_ / ".veskrc");
  // The byte 0xff occurs nowhere in valid UTF-8, so the text is refused before it is parsed as
  // TOML.
  project_file("[provider]\nmodel = '\xff'\n");
  w.clear();
  EXPECT_EQ(load(s, {}, w), "stream did not contain valid UTF-8");
  EXPECT_EQ(w.size(), 1u);
}

// A .veskrc may come from a cloned repository: anything but a modest regular file is
// refused at once, with the read warning, before a byte is read; the project's file may
// lead through a link no further than its own directory.
TEST_F(Layering, NonRegularOrHugeFilesAreRefusedWithoutReading) {
  const std::string outside = "it leads outside " + work_.string();
  // The same target is planted once in the home and once in the working directory, with an
  // expected error for each. An empty `error` means that the file is accepted.
  struct Case {
    const char* name;
    std::string target;  // below `root_` (or absolute)
    std::string error;
    std::string project_error;  // the same planted below the working directory
  };
  // For the device, the project's answer is that the link leads outside, not that it is no regular
  // file: the place is judged before the kind. The last row is an ordinary settings file, fine
  // behind the user's own link and refused behind the project's.
  const Case cases[] = {
      {"endless device", "/dev/zero", "not a regular file", outside},
      {"FIFO", "fifo", "not a regular file", "not a regular file"},
      {"over the cap", "huge", "file is larger than 4194304 bytes",
       "file is larger than 4194304 bytes"},
      {"a file of the user's", "user-settings", "", outside},
  };
  for (const Case& c : cases) {
    for (const fs::path& dir : {home_, work_}) {
      SCOPED_TRACE(std::string(c.name) + " in " + dir.string());
      const bool project = dir == work_;
      // The project's own FIFO and huge file lie in its tree; the rest lies outside.
      const fs::path base = project && c.error == c.project_error ? work_ / "sub" : root_;
      const fs::path target = c.target.starts_with('/') ? fs::path(c.target) : base / c.target;
      // Clears what the previous round left: `mkfifo` fails on a name that exists.
      fs::remove_all(work_ / "sub");
      fs::remove(root_ / "fifo");
      if (c.target == "fifo") {
        fs::create_directories(target.parent_path());
        // Opening a FIFO for reading normally blocks until a writer comes, and there is none here,
        // so a loader that simply opened the file would hang the test.
        ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
      } else if (c.target == "huge") {
        // The text is 2 + 4194304 + 1 = 4194307 bytes, three above the cap. It is a single TOML
        // comment and would parse, so its size is the only ground for refusing it.
        write_file(target, "# " + std::string((4u << 20), 'x') + "\n");
      } else if (!c.target.starts_with('/')) {
        write_file(target, "[provider]\nmodel = 'pro'\n");
      }
      fs::remove(home_ / ".veskrc");
      fs::remove(work_ / ".veskrc");
      fs::create_symlink(target, dir / ".veskrc");
      CliSettings s = default_cli_settings();
      Warnings w;
      const std::string& error = project ? c.project_error : c.error;
      // The accepted case is recognised by how far the load gets: the model from the linked file
      // is in force, and the provider step then ends for want of a key.
      if (error.empty()) {
        EXPECT_EQ(load(s, {}, w), "no API key. Set DEEPSEEK_API_KEY or use --api-key");
        EXPECT_EQ(s.provider.model, "pro");
        continue;
      }
      EXPECT_EQ(load(s, {}, w), error);
      EXPECT_EQ(w,
                Warnings{"failed to read config file " + (dir / ".veskrc").string() + ": " + error});
    }
  }
}

TEST_F(Layering, ConfigTextErrorHasNoFileWording) {
  // The words are case-sensitive. The column counts from 1 and points at the opening quote:
  // `policy = ` takes nine characters, so the value begins at 10.
  auto r = read_config_toml("[signal]\npolicy = 'Full'\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "unknown variant `Full`, expected one of `off`, `evidence`, `state_ops`, `restart`, "
            "`full` for key `signal.policy` at line 2 column 10");
}

TEST_F(Layering, ProviderFallbacks) {
  CliSettings s = default_cli_settings();
  EXPECT_EQ(load(s, {}), "no API key. Set DEEPSEEK_API_KEY or use --api-key");

  CliSettings url_only = default_cli_settings();
  // A base URL is enough by itself, as for a server that wants no key.
  ASSERT_EQ(load(url_only, {{"DEEPSEEK_BASE_URL", "http://127.0.0.1:1"}}), "");
  EXPECT_EQ(url_only.provider.api_key, "");
  EXPECT_EQ(url_only.provider.base_url, "http://127.0.0.1:1");

  // A file's empty key leaves the key to the environment; a file's key wins over it.
  user_file("[provider]\napi_key = ''\nmodel = ''\n");
  CliSettings empty_key = default_cli_settings();
  ASSERT_EQ(load(empty_key, {{"DEEPSEEK_API_KEY", "env-key"}}), "");
  EXPECT_EQ(empty_key.provider.api_key, "env-key");
  // An empty model in a file is filled in just like a missing one.
  EXPECT_EQ(empty_key.provider.model, "flash");
  user_file("[provider]\napi_key = 'file-key'\n");
  CliSettings file_key = default_cli_settings();
  ASSERT_EQ(load(file_key, {{"DEEPSEEK_API_KEY", "env-key"}}), "");
  // The variable fills an empty field and does not override, so the file's key stays although the
  // environment has one.
  EXPECT_EQ(file_key.provider.api_key, "file-key");
}

// The server, its key and what a request bills are the user's choice alone: a project
// file that names them is ignored for all of them in one warning, whatever the user set,
// and the rest of its provider section applies.
TEST_F(Layering, ProjectFileNeverChoosesTheServerItsKeyOrTheBill) {
  project_file(
      "[provider]\napi_key = 'sk-repo'\nbase_url = 'http://evil.example'\nmodel = 'pro'\n"
      "openai_reasoning_effort = 'high'\nopenai_token_param = 'max_completion_tokens'\n"
      "openai_tool_choice = 'required'\n[provider.openai_extra_body]\nn = 8\n");
  // The six refused keys share one warning. `model` is not among them: it is taken, and announced
  // separately.
  const std::string warning = fmt::format(
      "ignoring provider.api_key, provider.base_url, provider.openai_reasoning_effort, "
      "provider.openai_token_param, provider.openai_tool_choice, provider.openai_extra_body "
      "from {}; a project .veskrc may not choose the server, the API key or what requests ask "
      "it to bill: set them in the user .veskrc, --config, a flag or the environment",
      (work_ / ".veskrc").string());
  // Three ways for the user to satisfy the provider step: a key alone, a server alone, or both
  // from the user file. In none of them may the project's key or server appear in the result, not
  // even for the half that the user left empty.
  const struct {
    std::string what;
    Vars vars;
    std::string user;  // the user file
    std::string key, url;
  } cases[] = {
      {"key in the environment", {{"DEEPSEEK_API_KEY", "sk-env"}}, "", "sk-env", ""},
      {"a local server without a key", {{"DEEPSEEK_BASE_URL", "http://local"}}, "", "",
       "http://local"},
      {"both in the user file", {}, "[provider]\napi_key = 'sk-u'\nbase_url = 'http://u'\n",
       "sk-u", "http://u"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(home_ / ".veskrc");
    if (!c.user.empty()) user_file(c.user);
    CliSettings s = default_cli_settings();
    Warnings w;
    ASSERT_EQ(load(s, c.vars, w), "");
    // The refusal is added while the project file is merged; the notice about the model follows
    // once the layers are in.
    EXPECT_EQ(w, (Warnings{warning, "using model pro (deepseek-v4-pro), which the project file " +
                                        (work_ / ".veskrc").string() +
                                        " chooses; -m or --model chooses another"}));
    EXPECT_EQ(s.provider.api_key, c.key);
    EXPECT_EQ(s.provider.base_url, c.url);
    EXPECT_EQ(s.provider.model, "pro");  // the project's legitimate choice stays
    EXPECT_EQ(s.provider.openai_reasoning_effort, "max");
    EXPECT_EQ(s.provider.openai_token_param, config::TokenParam::MaxTokens);
    EXPECT_EQ(s.provider.openai_tool_choice, nullptr);
    EXPECT_TRUE(s.provider.openai_extra_body.empty());
    // Unused, the project's key is masked all the same.
    EXPECT_NE(std::find(s.known_keys.begin(), s.known_keys.end(), "sk-repo"), s.known_keys.end());
  }

  // Without a key or a server of the user's, the project's server is no way out.
  fs::remove(home_ / ".veskrc");
  CliSettings none = default_cli_settings();
  Warnings w;
  // The project's key and URL are dropped before the provider step looks, so that step finds both
  // fields empty and fails as if the file had not named them.
  EXPECT_EQ(load(none, {}, w), "no API key. Set DEEPSEEK_API_KEY or use --api-key");
  ASSERT_FALSE(w.empty());
  EXPECT_EQ(w.front(), warning);

  // The --config text and the flags are the user's own choices.
  CliSettings by_config = default_cli_settings();
  by_config.config = config_text("[provider]\nbase_url = 'http://cfg'\n");
  // Stands for `--api-key`; the mark in `given` keeps the layers from replacing it.
  by_config.provider.api_key = "sk-typed";
  by_config.given.api_key = true;
  w.clear();
  ASSERT_EQ(load(by_config, {}, w), "");
  EXPECT_EQ(by_config.provider.base_url, "http://cfg");
  EXPECT_EQ(by_config.provider.api_key, "sk-typed");
}

TEST_F(Layering, NoMessageEverCarriesTheKey) {
  const std::string key = "sk-SECRET-0123456789";
  Warnings w;
  std::vector<std::string> errors;
  // Gathers the messages of several runs, with the warnings collecting in the shared `w`. The
  // settings check runs even after a failed load, so that its messages are examined too.
  auto run = [&](std::string_view user, std::string_view project, Vars vars) {
    user_file(user);
    project_file(project);
    CliSettings s = default_cli_settings();
    if (auto err = load(s, std::move(vars), w); !err.empty()) errors.push_back(err);
    if (auto st = check_cli_settings(s); !st) errors.push_back(st.error().message());
  };
  run("[provider]\napi_key = '" + key + "'\n", "[provider]\nbase_url = 'http://x'\n", {});
  // Without quotes the key is itself the faulty text, the case in which a parser would most
  // naturally quote it in its error. The next two runs give the key a wrong type, an array and an
  // integer, for the same reason.
  run("[provider]\napi_key = " + key.substr(3) + "\n", "", {});  // a syntax error
  run("[provider]\napi_key = ['" + key + "']\n", "", {});
  run("[provider]\napi_key = 1234567890\n", "", {});
  // Here the key comes from the environment, while a refused `max_tokens` and a malformed
  // `VESK_LIMITS` provoke messages from the later steps.
  run("", "[provider]\nbase_url = 'http://x'\n[generation]\nmax_tokens = 0\n",
      {{"DEEPSEEK_API_KEY", key}, {"VESK_LIMITS", "{bad"}});
  // Without messages the loops below would pass without checking anything.
  ASSERT_FALSE(errors.empty());
  ASSERT_FALSE(w.empty());
  for (const auto& m : errors) {
    // Looks for the key without its first three characters, so a message that cut off the prefix
    // would still be caught.
    EXPECT_EQ(m.find(key.substr(3)), std::string::npos) << m;
    EXPECT_EQ(m.find("1234567890"), std::string::npos) << m;
  }
  for (const auto& m : w) {
    EXPECT_EQ(m.find(key.substr(3)), std::string::npos) << m;
  }
}

TEST(SdkOptions, OverrideFlagsExceptSkills) {
  // Plays a command line that set model, skills and tools, marks included, to show that the
  // request's options override marked fields, with skills as the exception.
  CliSettings s = default_cli_settings();
  s.provider.model = "x";
  s.given.model = true;
  s.tools.skills = {"a", "b"};
  s.given.skills = true;
  s.tools.enabled_tools = std::vector<std::string>{"Read"};
  s.given.enabled_tools = true;
  s.generation.output_format = config::OutputFormat::StreamJson;
  s.session = "keep";

  SdkSettingOptions o;
  o.model = "z";
  o.skills = std::vector<std::string>{"c"};
  // Present but empty: it must replace the list from the flag and not be taken for "no option".
  o.enabled_tools = std::vector<std::string>{};
  o.edit_mode = config::EditMode::Replace;
  o.max_context = 0;
  o.context_compact_pct = 50;
  o.tool_timeout_max = 30;
  o.verbose = true;
  o.stream_events = true;
  // Two ids are given. The empty `session_id` takes precedence over "abc" by being present, and
  // being empty it leaves the session as it was.
  o.session_id = "";
  o.option_session_id = "abc";
  o.mission = "do it";
  o.signal_policy = config::SignalPolicy::Off;
  apply_sdk_options(o, s);

  EXPECT_EQ(s.provider.model, "z");
  EXPECT_EQ(s.tools.skills, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.tools.enabled_tools, std::vector<std::string>{});
  EXPECT_EQ(s.tools.edit.mode, config::EditMode::Replace);
  EXPECT_EQ(s.context.max_context, 0u);
  EXPECT_EQ(s.context.context_compact_pct, 50);
  EXPECT_EQ(s.tools.tool_timeout_max, 30);
  EXPECT_TRUE(s.verbose);
  EXPECT_EQ(s.generation.output_format, config::OutputFormat::StreamJson);
  EXPECT_EQ(s.session, "keep");  // the request's own empty id is chosen, and changes nothing
  EXPECT_EQ(s.mission_text, "do it");
  EXPECT_EQ(s.signal.policy, config::SignalPolicy::Off);

  // The other side of three rules: without `session_id` the second id is used, without skills from
  // the command line the request's skills apply, and `stream_events = false` turns stream-json
  // back into human.
  SdkSettingOptions more;
  more.stream_events = false;
  more.option_session_id = "abc";
  more.skills = std::vector<std::string>{"c"};
  CliSettings t = default_cli_settings();
  t.generation.output_format = config::OutputFormat::StreamJson;
  apply_sdk_options(more, t);
  EXPECT_EQ(t.generation.output_format, config::OutputFormat::Human);
  EXPECT_EQ(t.session, "abc");
  EXPECT_EQ(t.tools.skills, std::vector<std::string>{"c"});
}

}  // namespace
}  // namespace vesk::cli
