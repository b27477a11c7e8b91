#include "cli/config/layering.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "cli/config/project_limits.h"
#include "cli/config/values.h"
#include "core/llm/models.h"

namespace vesk::cli {
namespace {

// How warnings name a project file.
std::string_view project_path(const ConfigFile& file) {
  return file.path.empty() ? std::string_view(".veskrc") : std::string_view(file.path);
}

// Notes where the limits this layer set come from (CliSettings::limit_origins): each
// key whose value in force is the one this layer gave (a value the merge ignored, with
// a warning, leaves the earlier origin).
void note_limit_origins(CliSettings& s, const ConfigFile& file) {
  const std::string where = file.path.empty() ? std::string("the --config text") : file.path;
  // `name` is the setting's name in the refusal, `key` its name in the file.
  const auto note_as = [&](const auto& given, const auto& in_force, std::string_view name,
                           std::string_view key) {
    if (given && *given == in_force) {
      s.limit_origins[std::string(name)] = fmt::format("{} in {}", key, where);
    }
  };
  const auto note = [&](const auto& given, const auto& in_force, std::string_view section,
                        std::string_view key) {
    note_as(given, in_force, key, fmt::format("{}.{}", section, key));
  };
  if (const auto& g = file.generation) {
    note(g->max_tokens, s.generation.max_tokens, "generation", "max_tokens");
    note(g->max_turns, s.generation.max_turns, "generation", "max_turns");
  }
  if (const auto& c = file.context) {
    const ContextSettings& in = s.context;
    note(c->max_context, in.max_context, "context", "max_context");
    note(c->context_compact_pct, in.context_compact_pct, "context", "context_compact_pct");
    note(c->context_reserve_tokens, in.context_reserve_tokens, "context", "context_reserve_tokens");
    note(c->context_compact_tail_tokens, in.context_compact_tail_tokens, "context",
         "context_compact_tail_tokens");
    note(c->context_compact_max_output_tokens, in.context_compact_max_output_tokens, "context",
         "context_compact_max_output_tokens");
  }
  if (file.tools && file.tools->edit) {
    note_as(file.tools->edit->fuzzy_threshold, s.tools.edit.fuzzy_threshold,
            "edit_fuzzy_threshold", "tools.edit.fuzzy_threshold");
  }
}

// One layer's keys, in the fixed order that also orders its warnings.
// `later` is the `--config` text, when there is one: the names it gives a model are the
// user's, which the project file may not redefine.
void merge_layer(CliSettings& s, const ConfigFile& file, ConfigLayer layer, Warnings& warnings,
                 const ConfigFile* later = nullptr) {
  static const GenerationConfigFile kNoGeneration;
  static const ContextConfigFile kNoContext;
  static const ToolsConfigFile kNoTools;
  static const SignalPolicyFile kNoSignal;
  const GenerationConfigFile& generation = file.generation ? *file.generation : kNoGeneration;
  const ContextConfigFile& context = file.context ? *file.context : kNoContext;
  const ToolsConfigFile& tools = file.tools ? *file.tools : kNoTools;
  const SignalPolicyFile& signal = file.signal ? *file.signal : kNoSignal;

  if (file.provider && layer == ConfigLayer::ProjectFile) {
    // The project's key is not used, but it is a key all the same: it joins those masked.
    if (file.provider->api_key) s.known_keys.push_back(*file.provider->api_key);
    merge_provider_section(
        project_provider_within(*file.provider, s.provider,
                                later != nullptr && later->provider ? &*later->provider : nullptr,
                                project_path(file), warnings),
        s,
        warnings);
  } else if (file.provider) {
    merge_provider_section(*file.provider, s, warnings);
  }
  merge_generation_limits(generation, s);
  merge_max_context(context, s);
  merge_search_limits(tools, s);
  merge_tool_timeouts(tools, s, warnings);
  merge_llm_timeouts(generation, s, warnings);
  merge_compaction(context, s, warnings);
  merge_log_events(generation, s);
  // The project file may tighten the tool policy but not loosen it.
  std::optional<ToolsConfigFile> within;
  if (layer == ConfigLayer::ProjectFile && file.tools) {
    within = project_tools_within(tools, s, project_path(file), warnings);
  }
  const ToolsConfigFile& policy = within ? *within : tools;
  merge_approval_mode(policy, s);
  merge_approval_table(policy, s);
  merge_output_format(generation, s);
  merge_skills(tools, s);
  merge_enabled_tools(policy, s);
  merge_edit_settings(tools, s);
  merge_signal_policy(signal, s);
  note_limit_origins(s, file);
}

// The settings file at `path`, or the text standing in for it (settings_texts).
Result<std::optional<ConfigFile>> load_settings_file(
    const CliSettings& settings, const std::string& path, Warnings& warnings,
    const std::optional<std::filesystem::path>& tree = std::nullopt) {
  for (const auto& [file, text] : settings.settings_texts) {
    if (file != path) continue;
    auto parsed = read_config_toml(text);
    if (!parsed) return fail(config_parse_error(path, parsed.error()));
    parsed->path = path;
    return std::optional<ConfigFile>(std::move(*parsed));
  }
  return load_config_file(path, warnings, tree);
}

// Whether the user file and the project file are one file: the same path once links and
// "." or ".." are resolved (a home base that is the working directory, given as such, as
// "." or through a link, or a user file that is a link to the project file), or one
// regular file under two names. (Inside a sandbox a file holding a key may be covered by
// a device, the same for both names: only a regular file's identity counts.)
bool same_settings_file(const std::string& user, const std::string& project) {
  namespace fs = std::filesystem;
  const auto resolved = [](const std::string& path) -> std::optional<fs::path> {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) return std::nullopt;
    fs::path out = fs::weakly_canonical(absolute, ec);
    if (ec) return std::nullopt;
    return out;
  };
  const std::optional<fs::path> u = resolved(user);
  if (u && u == resolved(project)) return true;
  struct stat us {};
  struct stat ps {};
  return ::stat(user.c_str(), &us) == 0 && ::stat(project.c_str(), &ps) == 0 &&
         S_ISREG(us.st_mode) && us.st_dev == ps.st_dev && us.st_ino == ps.st_ino;
}

// SDK mode applies neither settings file, but a key either holds is the user's all the
// same: it joins the keys masked in what the run records or sends. A file that cannot be
// read or parsed adds none (and no warning: the run does not use it).
void collect_file_key(CliSettings& settings, const std::string& path,
                      const std::optional<std::filesystem::path>& tree = std::nullopt) {
  Warnings unused;
  auto file = load_settings_file(settings, path, unused, tree);
  if (file && *file && (*file)->provider && (*file)->provider->api_key) {
    settings.known_keys.push_back(*(*file)->provider->api_key);
  }
}

}  // namespace

Status apply_env_layer(CliSettings& s, const EnvLookup& env) {
  if (auto v = env_text(env, "VESK_SIGNAL_POLICY")) {
    auto policy = parse_signal_policy(*v);
    if (!policy) return fail(std::move(policy.error()));
    s.signal.policy = *policy;
  }
  if (auto v = env_text(env, "VESK_IMAGE_INPUT")) {
    auto input = parse_image_input(*v);
    if (!input) return fail(std::move(input.error()));
    s.provider.image_input = std::move(*input);
  }
  if (auto v = env_text(env, "VESK_VISION_MODELS"))
    s.provider.vision_models = parse_vision_models(*v);
  if (auto v = env_text(env, "LOG_EVENTS")) s.generation.log_events = parse_log_events(*v);
  if (auto n = read_env_usize(env, "TOOL_RESULT_MAX_BYTES")) s.tool_result_max_bytes = *n;
  if (auto n = read_env_usize(env, "FILE_WRITE_MAX_BYTES")) s.file_write_max_bytes = *n;
  if (auto n = read_env_usize(env, "MAX_SEARCH_FILES")) s.tools.max_search_files = *n;
  if (auto n = read_env_usize(env, "MAX_SEARCH_RESULTS")) s.tools.max_search_results = *n;

  EditSettings& edit = s.tools.edit;
  if (!s.given.edit_mode) {
    if (auto v = env_text(env, "VESK_EDIT_MODE")) {
      auto mode = parse_edit_mode(*v);
      if (!mode) return fail(std::move(mode.error()));
      edit.mode = *mode;
    }
  }
  if (!s.given.edit_fuzzy_match) {
    if (auto v = env_text(env, "VESK_EDIT_FUZZY_MATCH")) {
      auto b = parse_bool_setting("VESK_EDIT_FUZZY_MATCH", *v);
      if (!b) return fail(std::move(b.error()));
      edit.fuzzy_match = *b;
    }
  }
  if (!s.given.edit_fuzzy_threshold) {
    if (auto v = env_text(env, "VESK_EDIT_FUZZY_THRESHOLD")) {
      auto f = parse_float_setting("VESK_EDIT_FUZZY_THRESHOLD", *v);
      if (!f) return fail(std::move(f.error()));
      edit.fuzzy_threshold = *f;
    }
  }
  if (!s.given.edit_enforce_seen_lines) {
    if (auto v = env_text(env, "VESK_EDIT_ENFORCE_SEEN_LINES")) {
      auto b = parse_bool_setting("VESK_EDIT_ENFORCE_SEEN_LINES", *v);
      if (!b) return fail(std::move(b.error()));
      edit.enforce_seen_lines = *b;
    }
  }
  return {};
}

void merge_config_file(CliSettings& settings, const std::optional<ConfigFile>& user,
                       const std::optional<ConfigFile>& project,
                       const std::optional<ConfigFile>& config_text, Warnings& warnings) {
  if (user) merge_layer(settings, *user, ConfigLayer::UserFile, warnings);
  const std::string model_before = settings.provider.model;
  if (project) {
    merge_layer(settings, *project, ConfigLayer::ProjectFile, warnings,
                config_text ? &*config_text : nullptr);
  }
  const std::string model_after = settings.provider.model;
  if (config_text) merge_layer(settings, *config_text, ConfigLayer::ConfigText, warnings);
  // What the server bills is the user's choice: a model the project's file chooses (a
  // cloned repository's) in place of the user's is said, once, before anything is sent.
  const bool overridden = config_text && config_text->provider && config_text->provider->model;
  const llm::ModelAliases aliases = llm::build_model_aliases(settings.provider.model_aliases);
  const llm::ResolvedModel model = llm::resolve_model_alias(aliases, model_after);
  if (project && project->provider && project->provider->model && !settings.given.model &&
      !overridden && model.model != llm::resolve_model_alias(aliases, model_before).model) {
    const std::string shown =
        model.alias ? fmt::format("{} ({})", model.display, model.model) : model.display;
    warnings.push_back(fmt::format(
        "using model {}, which the project file {} chooses; -m or --model chooses another",
        shown, project_path(*project)));
  }
}

void merge_sandbox_config(CliSettings& settings, const std::optional<ConfigFile>& user,
                          const std::optional<ConfigFile>& project,
                          const std::optional<ConfigFile>& config_text, const EnvLookup& env,
                          Warnings& warnings) {
  for (const auto* layer : {&user, &project, &config_text}) {
    if (!*layer) continue;
    const ConfigFile& file = **layer;
    if (layer == &project && file.sandbox) {
      // The project file may tighten the sandbox but not loosen it.
      merge_sandbox_sections(
          project_sandbox_within(*file.sandbox, settings.sandbox, project_path(file), warnings),
          file.sandbox_python, settings);
    } else {
      merge_sandbox_sections(file.sandbox, file.sandbox_python, settings);
    }
  }
  apply_sandbox_limits_env(env, settings, warnings);
}

Status apply_provider_env_defaults(CliSettings& settings, const EnvLookup& env) {
  ProviderSettings& p = settings.provider;
  if (auto key = env_text(env, "DEEPSEEK_API_KEY"); key && !key->empty()) {
    settings.known_keys.push_back(*key);
  }
  if (p.api_key.empty()) {
    if (auto key = env_text(env, "DEEPSEEK_API_KEY"); key && !key->empty()) {
      p.api_key = std::move(*key);
    }
  }

  if (p.base_url.empty()) {
    if (auto url = env_text(env, "DEEPSEEK_BASE_URL"); url && !url->empty()) {
      p.base_url = std::move(*url);
    }
  }
  if (p.model.empty()) p.model = "flash";
  if (p.api_key.empty() && p.base_url.empty()) {
    return fail("no API key. Set DEEPSEEK_API_KEY or use --api-key");
  }
  return {};
}

Status load_configuration(CliSettings& settings, const ConfigSources& sources, Warnings& warnings) {
  if (auto st = apply_env_layer(settings, sources.env); !st) return st;

  std::optional<ConfigFile> user;
  std::optional<ConfigFile> project;
  const std::string user_path = user_config_path(sources.home_dir);
  const std::string project_path = project_config_path(sources.working_dir);
  // Listed in both modes: SDK mode reads neither file, but a later run would.
  settings.settings_files = {user_path, project_path};
  // One file under both names is read once. A home base that VESK_HOME or HOME names
  // as an absolute path is the user's own, and so is the file there; the relative "."
  // used when neither is set is merely the working directory, whose file is the
  // project's, so that a repository's `.veskrc` never passes for the user's own.
  const bool one_file = same_settings_file(user_path, project_path);
  const bool home_is_named = std::filesystem::path(sources.home_dir).is_absolute();
  const bool has_user_file = !one_file || home_is_named;
  const bool has_project_file = !one_file || !home_is_named;
  if (!settings.agent_jsonl) {
    // The user file is read and checked first, so a broken user file hides any
    // problem of the project file.
    if (has_user_file) {
      auto u = load_settings_file(settings, user_path, warnings);
      if (!u) return fail(std::move(u.error()));
      user = std::move(*u);
    }
    // The project's file comes with its repository: a link in its place may not lead
    // out of the working directory.
    if (has_project_file) {
      auto p = load_settings_file(settings, project_path, warnings,
                                  std::filesystem::path(sources.working_dir));
      if (!p) return fail(std::move(p.error()));
      project = std::move(*p);
    }
  } else {
    if (has_user_file) collect_file_key(settings, user_path);
    if (has_project_file) {
      collect_file_key(settings, project_path, std::filesystem::path(sources.working_dir));
    }
    if (auto key = env_text(sources.env, "DEEPSEEK_API_KEY"); key && !key->empty()) {
      settings.known_keys.push_back(*key);
    }
  }
  merge_config_file(settings, user, project, settings.config, warnings);
  merge_sandbox_config(settings, user, project, settings.config, sources.env, warnings);

  if (!settings.agent_jsonl) return apply_provider_env_defaults(settings, sources.env);
  return {};
}

}  // namespace vesk::cli
