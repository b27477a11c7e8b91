/*
 * Turns an argument list into a settings record in one walk from left to right. parse_args starts
 * from the default settings and hands each position to apply_argument, which tries the two
 * stopping options, then the option table, then the unknown-option refusal, and last takes the
 * argument as the prompt. A table entry says where the option's value comes from and carries the
 * setter that stores it. All setters write into the one record held in ParsedArgs, so a repeated
 * option works on what the earlier one left. The first error replaces the whole result.
 * reexec_arguments stands apart: it filters the raw list without parsing it.
 */
#include "cli/args.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cli/config/config_file.h"
#include "cli/config/values.h"
#include "core/base/json_fields.h"
#include "core/base/text.h"
#include "core/tools/replace_match.h"

namespace vesk::cli {
namespace {

// Only a test: setters that call it still store the value as typed, so a model given as " pro "
// keeps its spaces.
bool blank(std::string_view s) { return text::trim(s).empty(); }

// The setters of switches.
Status set_bool(bool CliSettings::*field, CliSettings& s) {
  // The field arrives as a pointer to member, so one function serves several switches. It can only
  // turn a field on and sets no "given" mark.
  s.*field = true;
  return {};
}

Status set_stream_json(CliSettings& s) {
  s.generation.output_format = config::OutputFormat::StreamJson;
  s.given.output_format = true;
  return {};
}

// Stores `value` and sets the field's "given" mark.
template <class T, class V>
Status set_given(T& field, V&& value, bool& mark) {
  // An lvalue such as a setter's `v` is copied here; a parsed value passed with std::move is
  // moved.
  field = std::forward<V>(value);
  mark = true;
  return {};
}

// The same for a parsed value; the parser's message is the refusal.
template <class T>
Status set_parsed(Result<T> parsed, T& field, bool& mark) {
  // Returns before the field or its mark is touched, so a refused value leaves both as they were.
  if (!parsed) return fail(std::move(parsed.error()));
  return set_given(field, std::move(*parsed), mark);
}

// Options that stop the loop (--help, --version) are applied by the loop itself.
const OptionSpec kOptionTable[] = {
    {"-m, --model MODEL",
     "Model name or alias: flash | pro | any backend model",
     {"-m", "--model"},
     OptionValue::Next,
     [](CliSettings& s, std::string_view, const std::string& v) -> Status {
       if (blank(v)) return fail("model must not be empty");
       return set_given(s.provider.model, v, s.given.model);
     }},
    {"--api-key KEY",
     "API key (default from env)",
     {"--api-key"},
     OptionValue::Next,
     [](CliSettings& s, std::string_view, const std::string& v) -> Status {
       return set_given(s.provider.api_key, v, s.given.api_key);
     }},
    {"--base-url URL",
     "Override API base URL",
     {"--base-url"},
     OptionValue::Next,
     [](CliSettings& s, std::string_view, const std::string& v) -> Status {
       return set_given(s.provider.base_url, v, s.given.base_url);
     }},
    {"--mission PATH",
     "Load custom system prompt from MISSION.md file",
     {"--mission"},
     OptionValue::Next,
     [](CliSettings& s, std::string_view, const std::string& v) -> Status {
       // A later --mission simply replaces the path; the file is not opened here.
       s.mission = v;
       return {};
     }},
    {"--session NAME",
     "Use named session",
     {"--session"},
     OptionValue::Next,
     [](CliSettings& s, std::string_view, const std::string& v) -> Status {
       // parse_args reads a non-empty session as the sign that one was named, so an empty name let
       // through here would slip past its check against --continue.
       if (blank(v)) return fail("session name must not be empty");
       s.session = v;
       return {};
     }},
    {"--continue",
     "Continue most recent session",
     {"--continue"},
     OptionValue::None,
     [](CliSettings& s, std::string_view, const std::string&) {
       return set_bool(&CliSettings::continue_session, s);
     }},
    {"--list-sessions",
     "List saved sessions",
     {"--list-sessions"},
     OptionValue::None,
     [](CliSettings& s, std::string_view, const std::string&) {
       return set_bool(&CliSettings::list_sessions, s);
     }},
    {"--list-skills",
     "List available skills",
     {"--list-skills"},
     OptionValue::None,
     [](CliSettings& s, std::string_view, const std::string&) {
       return set_bool(&CliSettings::list_skills, s);
     }},
    {"-v, --verbose",
     "Verbose mode",
     {"-v", "--verbose"},
     OptionValue::None,
     [](CliSettings& s, std::string_view, const std::string&) {
       return set_bool(&CliSettings::verbose, s);
     }},
    {"-i, --interactive",
     "Interactive mode (REPL)",
     {"-i", "--interactive"},
     OptionValue::None,
     [](CliSettings& s, std::string_view, const std::string&) {
       return set_bool(&CliSettings::interactive, s);
     }},
    {"--print",
     "Stream JSON events to stdout",
     {"--print"},
     OptionValue::None,
     [](CliSettings& s, std::string_view, const std::string&) { return set_stream_json(s); }},
    {"--agent-jsonl",
     "Agent JSONL protocol",
     {"--agent-jsonl"},
     OptionValue::None,
     [](CliSettings& s, std::string_view, const std::string&) {
       s.agent_jsonl = true;
       return set_stream_json(s);
     }},
    {"--enabled-tools <list>",
     "Comma-separated tools to enable, or 'none'",
     {"--enabled-tools"},
     OptionValue::Next,
     [](CliSettings& s, std::string_view, const std::string& v) -> Status {
       // An empty result and an empty list differ: no result means the text was malformed, while
       // 'none' gives a list with no tools, which is stored and marked like any other.
       auto tools = parse_enabled_tools_list(v);
       if (!tools) return fail("--enabled-tools requires comma-separated tool names or 'none'");
       return set_given(s.tools.enabled_tools, std::move(*tools), s.given.enabled_tools);
     }},
    {"--edit-mode MODE",
     "Edit protocol: hashline (default) or replace",
     {"--edit-mode"},
     OptionValue::Next,
     [](CliSettings& s, std::string_view, const std::string& v) -> Status {
       return set_parsed(parse_edit_mode(v), s.tools.edit.mode, s.given.edit_mode);
     }},
    {"--edit-fuzzy-match BOOL",
     "Enable Replace progressive/fuzzy matching",
     {"--edit-fuzzy-match"},
     OptionValue::Next,
     [](CliSettings& s, std::string_view name, const std::string& v) -> Status {
       // The option's name goes to the parser so that its message can begin with it, as in
       // "--edit-fuzzy-match requires true or false".
       return set_parsed(parse_bool_setting(name, v), s.tools.edit.fuzzy_match,
                         s.given.edit_fuzzy_match);
     }},
    {"--edit-fuzzy-threshold N",
     "Replace fuzzy threshold, 0.0..=1.0 (default: 0.95)",
     {"--edit-fuzzy-threshold"},
     OptionValue::Next,
     [](CliSettings& s, std::string_view name, const std::string& v) -> Status {
       return set_parsed(parse_float_setting(name, v), s.tools.edit.fuzzy_threshold,
                         s.given.edit_fuzzy_threshold);
     }},
    {"--edit-enforce-seen-lines BOOL",
     "Require displayed Hashline anchors",
     {"--edit-enforce-seen-lines"},
     OptionValue::Next,
     [](CliSettings& s, std::string_view name, const std::string& v) -> Status {
       return set_parsed(parse_bool_setting(name, v), s.tools.edit.enforce_seen_lines,
                         s.given.edit_enforce_seen_lines);
     }},
    {"--skill NAME",
     "Select a skill (repeatable); same as tools.skills",
     {"--skill"},
     OptionValue::Next,
     [](CliSettings& s, std::string_view, const std::string& v) -> Status {
       if (blank(v)) return fail("skill name must not be empty");
       // Keeps the order of first mention: x, y, x ends as x, y. The comparison is exact, so names
       // that differ in case or spaces count as different skills.
       if (std::find(s.tools.skills.begin(), s.tools.skills.end(), v) == s.tools.skills.end()) {
         s.tools.skills.push_back(v);
       }
       s.given.skills = true;
       return {};
     }},
    {"--config <toml>",
     "Set config via TOML string (grouped sections)",
     {"--config"},
     OptionValue::Next,
     [](CliSettings& s, std::string_view, const std::string& v) -> Status {
       auto doc = read_config_toml(v);
       if (!doc) return fail(config_text_parse_error(doc.error()));
       // Replaces the earlier document whole, with no merging: a first text with max_tokens and a
       // second with max_turns leave only max_turns. The values stay in `config`; this setter does
       // not spread them over the other settings.
       s.config = std::move(*doc);
       return {};
     }},
    // Not listed in the help.
    {"",
     "",
     {"--session="},
     OptionValue::Inline,
     [](CliSettings& s, std::string_view, const std::string& v) -> Status {
       // Needs no blank check, unlike --session: apply_argument trims inline values and refuses
       // empty ones before it calls the setter.
       s.session = v;
       return {};
     }},
    {"",
     "",
     {"--tui", "--tui=full"},
     OptionValue::None,
     [](CliSettings& s, std::string_view, const std::string&) -> Status {
       s.tui = TuiMode::Full;
       return {};
     }},
    {"",
     "",
     {"--tui=inline"},
     OptionValue::None,
     [](CliSettings& s, std::string_view, const std::string&) -> Status {
       s.tui = TuiMode::Inline;
       return {};
     }},
    {"",
     "",
     {"--router"},
     OptionValue::None,
     [](CliSettings& s, std::string_view, const std::string&) -> Status {
       // The bare switch stands for a fixed choice; "--router=pro" does not match this entry,
       // because a switch must equal its name exactly.
       s.router = "flash";
       return {};
     }},
    {"",
     "",
     {"--router="},
     OptionValue::Inline,
     [](CliSettings& s, std::string_view, const std::string& v) -> Status {
       // "off" in any letter case clears what an earlier --router stored, so "--router
       // --router=Off" ends with no router. Other text is stored without a check here.
       if (text::ascii_iequals(v, "off")) {
         s.router.reset();
       } else {
         s.router = v;
       }
       return {};
     }},
    {"",
     "",
     {"--prefab"},
     OptionValue::None,
     [](CliSettings& s, std::string_view, const std::string&) -> Status {
       s.prefab = "default";
       return {};
     }},
    {"",
     "",
     {"--prefab="},
     OptionValue::Inline,
     [](CliSettings& s, std::string_view, const std::string& v) -> Status {
       s.prefab = v;
       return {};
     }},
};

// The table entry for `arg`, or nullptr.
const OptionSpec* find_option(std::string_view arg) {
  // The first matching entry wins, so a new inline name must not be a prefix of an argument meant
  // for a later entry.
  for (const OptionSpec& o : kOptionTable) {
    for (std::string_view name : o.names) {
      // Entries with one name leave the second slot empty. Without this skip the empty prompt ""
      // would equal such a slot and be taken for an option, and an inline entry's empty slot would
      // match any argument, since every string starts with "".
      if (name.empty()) continue;
      // "--session=s1" matches the inline name "--session=" by prefix. Other names need equality,
      // so "--model=flash" finds nothing and ends as an unknown option.
      if (o.value == OptionValue::Inline ? arg.starts_with(name) : arg == name) return &o;
    }
  }
  return nullptr;
}

// The listed long option nearest the unknown `arg` ("--contine": "--continue"): at most
// two letters added, removed or changed; none for a short one or one that near.
std::optional<std::string_view> near_option(std::string_view arg) {
  constexpr size_t kAllowed = 2;
  // Five characters means at least three after the dashes. With only two, as in "--ab", the two
  // allowed edits could replace the whole word and the hint would mean nothing.
  if (!arg.starts_with("--") || arg.size() < 5) return std::nullopt;
  // Compared letter by letter: the names are ASCII, and any other byte differs.
  const auto wide = [](std::string_view s) { return std::u32string(s.begin(), s.end()); };
  const std::u32string given = wide(arg);
  std::optional<std::string_view> best;
  // Starts at 3, one past the limit, so a name is taken only at distance 2 or less. The strict
  // comparison below keeps the earlier name on a tie.
  size_t best_distance = kAllowed + 1;
  const auto consider = [&](std::string_view name) {
    if (!name.starts_with("--") || name.ends_with("=")) return;
    const size_t d = tools::bounded_edit_distance(given, wide(name), kAllowed);
    if (d < best_distance) {
      best = name;
      best_distance = d;
    }
  };
  for (const OptionSpec& o : kOptionTable) {
    // Options left out of the help are not suggested either.
    if (o.help_name.empty()) continue;
    for (std::string_view name : o.names) consider(name);
  }
  // These two are not in the table, so they are offered by hand; coming last, they lose ties to
  // table names.
  for (std::string_view name : {"--help", "--version"}) consider(name);
  return best;
}

// Applies one argument; `i` is advanced past a separate value.
// Every argument is text. One that is not would reach prompts, file names and the
// sandboxed child (which cannot inherit such a key) in mangled form, so it is refused
// when the loop reaches it (an earlier --help still wins). The argument itself is not
// quoted: it may be a key.
Status check_text(std::span<const std::string> args, size_t i) {
  // Positions are counted from one, after the program name: index 0 is "argument 1".
  if (!text::is_valid_utf8(args[i])) return failf("argument {} is not valid UTF-8", i + 1);
  return {};
}

// On return `i` rests on the last argument used, because the loop in parse_args adds the final
// step. For {"-m", "pro", "x"} it goes from 0 to 1 here, and the loop then moves it to 2.
// `prompt_set` is carried from call to call by the caller.
Status apply_argument(std::span<const std::string> args, size_t& i, ParsedArgs& out,
                      bool& prompt_set) {
  CliSettings& s = out.settings;
  // Comes before anything else because the refusals further down quote the argument.
  if (auto ok = check_text(args, i); !ok) return ok;
  const std::string& arg = args[i];
  if (arg == "-h" || arg == "--help") {
    out.early_exit = EarlyExit::Help;
    return {};
  }
  if (arg == "-V" || arg == "--version") {
    out.early_exit = EarlyExit::Version;
    return {};
  }
  if (const OptionSpec* option = find_option(arg)) {
    std::string value;
    switch (option->value) {
      case OptionValue::None:
        break;
      case OptionValue::Next: {
        // Looks at the following argument without moving `i`, so the step past it is taken here,
        // and only when there was a value.
        auto v = take_flag_value(args, i);
        if (!v) return fail(std::move(v.error()));
        ++i;
        // Must follow the step above: the message then gives the value's own position, so a bad
        // value after a leading -m is argument 2.
        if (auto ok = check_text(args, i); !ok) return ok;
        value = std::move(*v);
        break;
      }
      case OptionValue::Inline: {
        // "--x=" without its "=": the name the missing-value message gives.
        const std::string_view flag = option->names[0].substr(0, option->names[0].size() - 1);
        // For "--session= s " the flag is 9 characters long, the text from index 10 is " s ", and
        // "s" is stored. The index cannot pass the end, since find_option matched the name with
        // its "=".
        value = std::string(text::trim(std::string_view(arg).substr(flag.size() + 1)));
        if (value.empty()) return failf("missing value for {}", flag);
        break;
      }
    }
    // The setter gets the option as typed; a switch's setter gets an empty value and ignores it.
    return option->apply(s, arg, value);
  }
  // Any leading dash means an option, even in "-" or "--" alone, so a prompt cannot begin with
  // one.
  if (arg.starts_with("-")) {
    if (const auto near = near_option(arg)) {
      return failf("unknown option: {} (did you mean {}? --help lists the options)", arg, *near);
    }
    return failf("unknown option: {} (--help lists the options)", arg);
  }
  // A flag is needed because "" is a valid prompt: testing the stored text for emptiness would let
  // a second prompt replace it.
  if (prompt_set) {
    return failf("unexpected extra argument: {} (prompt already set to {})", arg,
                 json::debug_quote(s.prompt));
  }
  s.prompt = arg;
  prompt_set = true;
  return {};
}

}  // namespace

std::span<const OptionSpec> option_table() { return kOptionTable; }

Result<ParsedArgs> parse_args(std::span<const std::string> args) {
  ParsedArgs out{default_cli_settings(), std::nullopt};
  bool prompt_set = false;
  // The stop is tested before each step, so arguments after --help are not even checked for valid
  // text. An empty list gives the plain defaults.
  for (size_t i = 0; i < args.size() && !out.early_exit; ++i) {
    auto applied = apply_argument(args, i, out, prompt_set);
    if (!applied) return fail(std::move(applied.error()));
  }
  // Each picks the session, one by name and one by time: together (the resume hint
  // pasted whole, its "or" taken for the prompt) neither could be said to win.
  if (!out.early_exit && !out.settings.session.empty() && out.settings.continue_session) {
    // Decided after the walk, so the two options may come in either order. An early exit skips it,
    // and "--session s1 --continue --help" still shows the help.
    return fail(ErrorKind::InvalidInput,
                "--session and --continue cannot be used together: --session opens the session "
                "it names, --continue the most recent one; give one of them");
  }
  return out;
}

ReexecArgs reexec_arguments(std::span<const std::string> args) {
  ReexecArgs out;
  for (size_t i = 0; i < args.size(); ++i) {
    // A trailing --api-key with no value after it fails the second test and stays in the list.
    if (args[i] == "--api-key" && i + 1 < args.size()) {
      // Steps over the value too, so neither part is copied. With several keys the last one is
      // kept, as in parse_args; with none the optional stays empty.
      out.api_key = args[++i];
      continue;
    }
    out.args.push_back(args[i]);
  }
  return out;
}

}  // namespace vesk::cli
