#include "cli/args.h"

#include <algorithm>

#include "cli/config/values.h"
#include "core/base/json_fields.h"
#include "core/base/text.h"

namespace vesk::cli {
namespace {

bool blank(std::string_view s) { return text::trim(s).empty(); }

// Applies one argument; `i` is advanced past a separate value.
Status apply_argument(std::span<const std::string> args, size_t& i, ParsedArgs& out,
                      bool& prompt_set) {
  CliSettings& s = out.settings;
  const std::string& arg = args[i];
  auto value = [&]() -> Result<std::string> {
    auto v = take_flag_value(args, i);
    if (v) ++i;
    return v;
  };

  if (arg == "-m" || arg == "--model") {
    auto v = value();
    if (!v) return fail(v.error());
    if (blank(*v)) return fail("model must not be empty");
    s.provider.model = *v;
    s.given.model = true;
  } else if (arg == "--api-key") {
    auto v = value();
    if (!v) return fail(v.error());
    s.provider.api_key = *v;
    s.given.api_key = true;
  } else if (arg == "--base-url") {
    auto v = value();
    if (!v) return fail(v.error());
    s.provider.base_url = *v;
    s.given.base_url = true;
  } else if (arg == "--mission") {
    auto v = value();
    if (!v) return fail(v.error());
    s.mission = *v;
  } else if (arg == "--session") {
    auto v = value();
    if (!v) return fail(v.error());
    if (blank(*v)) return fail("session name must not be empty");
    s.session = *v;
  } else if (arg.starts_with("--session=")) {
    std::string_view name = text::trim(std::string_view(arg).substr(10));
    if (name.empty()) return fail("missing value for --session");
    s.session = std::string(name);
  } else if (arg == "--continue") {
    s.continue_session = true;
  } else if (arg == "--list-sessions") {
    s.list_sessions = true;
  } else if (arg == "--list-skills") {
    s.list_skills = true;
  } else if (arg == "-v" || arg == "--verbose") {
    s.verbose = true;
  } else if (arg == "-i" || arg == "--interactive") {
    s.interactive = true;
  } else if (arg == "--print" || arg == "--agent-jsonl") {
    if (arg == "--agent-jsonl") s.agent_jsonl = true;
    s.generation.output_format = config::OutputFormat::StreamJson;
    s.given.output_format = true;
  } else if (arg == "--enabled-tools") {
    auto v = value();
    if (!v) return fail(v.error());
    auto tools = parse_enabled_tools_list(*v);
    if (!tools) return fail("--enabled-tools requires comma-separated tool names or 'none'");
    s.tools.enabled_tools = std::move(*tools);
    s.given.enabled_tools = true;
  } else if (arg == "--edit-mode") {
    auto v = value();
    if (!v) return fail(v.error());
    auto mode = parse_edit_mode(*v);
    if (!mode) return fail(mode.error());
    s.tools.edit.mode = *mode;
    s.given.edit_mode = true;
  } else if (arg == "--edit-fuzzy-match" || arg == "--edit-enforce-seen-lines") {
    auto v = value();
    if (!v) return fail(v.error());
    auto on = parse_bool_setting(arg, *v);
    if (!on) return fail(on.error());
    if (arg == "--edit-fuzzy-match") {
      s.tools.edit.fuzzy_match = *on;
      s.given.edit_fuzzy_match = true;
    } else {
      s.tools.edit.enforce_seen_lines = *on;
      s.given.edit_enforce_seen_lines = true;
    }
  } else if (arg == "--edit-fuzzy-threshold") {
    auto v = value();
    if (!v) return fail(v.error());
    auto n = parse_float_setting(arg, *v);
    if (!n) return fail(n.error());
    s.tools.edit.fuzzy_threshold = *n;
    s.given.edit_fuzzy_threshold = true;
  } else if (arg == "--skill") {
    auto v = value();
    if (!v) return fail(v.error());
    if (blank(*v)) return fail("skill name must not be empty");
    if (std::find(s.tools.skills.begin(), s.tools.skills.end(), *v) == s.tools.skills.end()) {
      s.tools.skills.push_back(*v);
    }
    s.given.skills = true;
  } else if (arg == "--config") {
    auto v = value();
    if (!v) return fail(v.error());
    auto doc = read_config_toml(*v);
    if (!doc) return fail(doc.error());
    s.config = std::move(*doc);
  } else if (arg == "-h" || arg == "--help") {
    out.early_exit = EarlyExit::Help;
  } else if (arg == "-V" || arg == "--version") {
    out.early_exit = EarlyExit::Version;
  } else if (arg == "--tui" || arg == "--tui=full") {
    s.tui = TuiMode::Full;
  } else if (arg == "--tui=inline") {
    s.tui = TuiMode::Inline;
  } else if (arg == "--router") {
    s.router = "flash";
  } else if (arg.starts_with("--router=")) {
    std::string_view v = text::trim(std::string_view(arg).substr(9));
    if (v.empty()) return fail("missing value for --router");
    if (text::ascii_iequals(v, "off")) {
      s.router.reset();
    } else {
      s.router = std::string(v);
    }
  } else if (arg == "--prefab") {
    s.prefab = "default";
  } else if (arg.starts_with("--prefab=")) {
    std::string_view v = text::trim(std::string_view(arg).substr(9));
    if (v.empty()) return fail("missing value for --prefab");
    s.prefab = std::string(v);
  } else if (arg.starts_with("-")) {
    return failf("unknown option: {}", arg);
  } else {
    if (prompt_set) {
      return failf("unexpected extra argument: {} (prompt already set to {})", arg,
                   json::debug_quote(s.prompt));
    }
    s.prompt = arg;
    prompt_set = true;
  }
  return {};
}

}  // namespace

Result<ParsedArgs> parse_args(std::span<const std::string> args) {
  // Every argument is text. One that is not would reach prompts, file names and the
  // sandboxed child (which cannot inherit such a key) in mangled form, so the whole
  // line is refused before anything is read from it. The argument itself is not
  // quoted: it may be a key.
  for (size_t i = 0; i < args.size(); ++i) {
    if (!text::is_valid_utf8(args[i])) return failf("argument {} is not valid UTF-8", i + 1);
  }
  ParsedArgs out{default_cli_settings(), std::nullopt};
  bool prompt_set = false;
  for (size_t i = 0; i < args.size() && !out.early_exit; ++i) {
    auto applied = apply_argument(args, i, out, prompt_set);
    if (!applied) return fail(applied.error());
  }
  return out;
}

ReexecArgs reexec_arguments(std::span<const std::string> args) {
  ReexecArgs out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--api-key" && i + 1 < args.size()) {
      out.api_key = args[++i];
      continue;
    }
    out.args.push_back(args[i]);
  }
  return out;
}

void apply_inherited_api_key(CliSettings& settings, const EnvLookup& env) {
  if (auto key = env_text(env, kInheritedApiKeyVar)) {
    settings.provider.api_key = *key;
    settings.given.api_key = true;
  }
}

}  // namespace vesk::cli
