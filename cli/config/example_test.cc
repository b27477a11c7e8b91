// The shipped `.veskrc.example` against the code: it must load, its active lines
// must state exactly the built-in defaults, and with every commented key line
// switched on it must still load, document every key, and show the effective
// default wherever it names one (so the reference cannot drift from the code).
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "cli/config/config_file.h"
#include "cli/config/layering.h"
#include "cli/config/settings.h"
#include "core/config/agent_config.h"
#include "core/config/image_limits.h"
#include "tests/support/files.h"

namespace vesk::cli {
namespace {

// Reads the example from the source tree, so the test needs VESK_SOURCE_DIR to point at a
// checkout. EXPECT only records the failure and goes on, which is why both tests assert on the
// returned text themselves.
std::string example_text() {
  const auto path = std::filesystem::path(VESK_SOURCE_DIR) / ".veskrc.example";
  std::string text = test_support::read_file(path);
  EXPECT_FALSE(text.empty()) << path << " is missing or empty";
  return text;
}

// Removes the "# " before every commented key line ("# key = value"); prose
// comments are left alone.
std::string uncomment_keys(const std::string& text) {
  // The match is strict about spacing: "# max_turns = 5" becomes "max_turns = 5", while
  // "#max_turns = 5" and "# max_turns=5" stay comments. A commented table header such as "#
  // [tools]" is not matched either, so headers have to be active lines in the example. Prose of
  // the form "# word = ..." would be taken for a key.
  static const std::regex key_line(R"(^# ([A-Za-z_][A-Za-z0-9_]* = .*)$)");
  std::istringstream in(text);
  std::string out;
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    // The match holds iterators into `line`, so the key text has to be copied out before the next
    // getline. One line goes out for each line read, which keeps the line numbers in a parse error
    // equal to those of the example; only columns shift, by the two characters removed.
    out += std::regex_match(line, m, key_line) ? m[1].str() : line;
    out += '\n';
  }
  return out;
}

// Parses a text and merges it as the only layer onto the defaults, as start-up does
// (without the provider fallbacks, which read the environment).
struct Merged {
  ConfigFile file;
  // Starting from the defaults means a key the text leaves out compares equal to its default later
  // on.
  CliSettings settings = default_cli_settings();
  Warnings warnings;
};
// A text that does not parse marks the test as failed and yields an empty file record with
// untouched default settings. The callers' assertions on the sections then stop them before they
// dereference anything.
Merged merge_text(const std::string& text) {
  Merged out;
  auto file = read_config_toml(text);
  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // a result that holds a value.
  EXPECT_TRUE(file.has_value()) << file.error().message();
  if (!file) return out;
  out.file = *file;
  merge_config_file(out.settings, out.file, std::nullopt, std::nullopt, out.warnings);
  // The empty map makes every variable look unset, so this lookup gives the same answer on any
  // machine, whatever its environment holds.
  merge_sandbox_config(out.settings, out.file, std::nullopt, std::nullopt, env_from_map({}),
                       out.warnings);
  return out;
}

// Puts each warning on its own line, so that a failed "no warnings" check shows what was reported.
std::string joined(const Warnings& w) {
  std::string s;
  for (const auto& x : w) s += x + "\n";
  return s;
}

// Every setting a configuration file can reach, compared with the defaults.
void expect_all_defaults(const CliSettings& s) {
  const CliSettings d = default_cli_settings();
  const ProviderSettings& p = s.provider;
  // The provider is compared field by field, unlike the sections further down: a field added to
  // ProviderSettings goes unchecked until it gets a line here.
  EXPECT_EQ(p.api_key, d.provider.api_key);
  EXPECT_EQ(p.base_url, d.provider.base_url);
  EXPECT_EQ(p.model, d.provider.model);
  EXPECT_EQ(p.model_aliases, d.provider.model_aliases);
  EXPECT_EQ(p.openai_reasoning_effort, d.provider.openai_reasoning_effort);
  EXPECT_EQ(p.openai_include_usage, d.provider.openai_include_usage);
  EXPECT_EQ(p.openai_token_param, d.provider.openai_token_param);
  // This and the extra body are held to null and empty directly instead of to `d`, so a change of
  // those two defaults has to be made here too.
  EXPECT_EQ(p.openai_tool_choice, nullptr);
  EXPECT_TRUE(p.openai_extra_body.empty());
  EXPECT_EQ(p.image_input, d.provider.image_input);
  EXPECT_EQ(p.vision_models, d.provider.vision_models);
  EXPECT_EQ(p.image, d.provider.image);

  // Whole sections, so a field added later is compared too.
  EXPECT_EQ(s.generation, d.generation);
  EXPECT_EQ(s.context, d.context);
  EXPECT_EQ(s.tools, d.tools);
  EXPECT_EQ(s.signal, d.signal);
  EXPECT_EQ(s.sandbox, d.sandbox);
  EXPECT_EQ(s.sandbox_python, d.sandbox_python);
}

TEST(ConfigExample, ActiveLinesStateTheDefaults) {
  const std::string text = example_text();
  // An empty text is a valid TOML document that sets nothing, and would match the defaults without
  // proving anything.
  ASSERT_FALSE(text.empty());
  const Merged m = merge_text(text);
  // Comparing with the defaults is not enough alone. A refused value leaves the default in place
  // and only adds a warning, as merge_compaction does for context_compact_pct = 0, so a bad active
  // line would show up here and not in the comparison.
  EXPECT_TRUE(m.warnings.empty()) << joined(m.warnings);
  expect_all_defaults(m.settings);

  // The active lines are there (a file of comments alone would pass the above).
  ASSERT_TRUE(m.file.generation && m.file.context && m.file.sandbox_python);
  // One key from each of three sections serves as a sample. The optional sections may be
  // dereferenced only because the assertion above ends the test when one of them is absent.
  EXPECT_TRUE(m.file.generation->max_tokens && m.file.context->max_context &&
              m.file.sandbox_python->wasm_path);
}

TEST(ConfigExample, CommentedKeysLoadAndShowEffectiveDefaults) {
  const std::string text = example_text();
  ASSERT_FALSE(text.empty());
  // Commented and active keys are parsed together, so a key that appears both ways within one
  // table becomes a duplicate, which TOML rejects, and the load fails.
  const Merged m = merge_text(uncomment_keys(text));
  EXPECT_TRUE(m.warnings.empty()) << joined(m.warnings);

  // Every key of every section is documented.
  const ConfigFile& f = m.file;
  // Guards every dereference below, including the nested image and edit tables and the direct uses
  // of f.signal. Each outer section is tested before its inner table, since && stops at the first
  // absent one.
  ASSERT_TRUE(f.provider && f.provider->image && f.generation && f.context && f.tools &&
              f.tools->edit && f.signal && f.sandbox && f.sandbox_python);
  const ProviderConfigFile& p = *f.provider;
  const ImageConfigFile& i = *p.image;
  const GenerationConfigFile& g = *f.generation;
  const ContextConfigFile& c = *f.context;
  const ToolsConfigFile& t = *f.tools;
  const EditConfigFile& e = *t.edit;
  const SandboxConfigFile& sb = *f.sandbox;
  const SandboxPythonConfigFile& py = *f.sandbox_python;
  // Nothing enumerates the record members, so a key added to a section reader needs a row here by
  // hand, or its absence from the example goes unnoticed. The aliases, the extra body and the
  // approval table must also hold at least one entry, because an empty table would show no sample
  // of the syntax. Lists such as read_dirs count as documented even when empty.
  const std::pair<const char*, bool> documented[] = {
      {"provider.api_key", p.api_key.has_value()},
      {"provider.base_url", p.base_url.has_value()},
      {"provider.model", p.model.has_value()},
      {"provider.model_aliases", p.model_aliases && !p.model_aliases->empty()},
      {"provider.openai_reasoning_effort", p.openai_reasoning_effort.has_value()},
      {"provider.openai_include_usage", p.openai_include_usage.has_value()},
      {"provider.openai_token_param", p.openai_token_param.has_value()},
      {"provider.openai_tool_choice", p.openai_tool_choice.has_value()},
      {"provider.openai_extra_body", p.openai_extra_body && !p.openai_extra_body->empty()},
      {"provider.image_input", p.image_input.has_value()},
      {"provider.vision_models", p.vision_models.has_value()},
      {"provider.image.detail", i.detail.has_value()},
      {"provider.image.max_images_per_request", i.max_images_per_request.has_value()},
      {"provider.image.max_image_bytes_per_request", i.max_image_bytes_per_request.has_value()},
      {"provider.image.max_image_bytes", i.max_image_bytes.has_value()},
      {"provider.image.max_dimension", i.max_dimension.has_value()},
      {"provider.image.max_pixels", i.max_pixels.has_value()},
      {"generation.max_tokens", g.max_tokens.has_value()},
      {"generation.max_turns", g.max_turns.has_value()},
      {"generation.llm_first_event_timeout", g.llm_first_event_timeout.has_value()},
      {"generation.llm_idle_timeout", g.llm_idle_timeout.has_value()},
      {"generation.llm_wait_heartbeat", g.llm_wait_heartbeat.has_value()},
      {"generation.log_events", g.log_events.has_value()},
      {"generation.output_format", g.output_format.has_value()},
      {"context.max_context", c.max_context.has_value()},
      {"context.context_compact_pct", c.context_compact_pct.has_value()},
      {"context.context_reserve_tokens", c.context_reserve_tokens.has_value()},
      {"context.context_compact_tail_tokens", c.context_compact_tail_tokens.has_value()},
      {"context.context_compact_max_output_tokens",
       c.context_compact_max_output_tokens.has_value()},
      {"context.context_compact_input_reduction", c.context_compact_input_reduction.has_value()},
      {"tools.approval_mode", t.approval_mode.has_value()},
      {"tools.approval", t.approval && !t.approval->empty()},
      {"tools.enabled_tools", t.enabled_tools.has_value()},
      {"tools.skills", t.skills.has_value()},
      {"tools.tool_timeout", t.tool_timeout.has_value()},
      {"tools.tool_timeout_max", t.tool_timeout_max.has_value()},
      {"tools.sub_agent_timeout", t.sub_agent_timeout.has_value()},
      {"tools.max_search_files", t.max_search_files.has_value()},
      {"tools.max_search_results", t.max_search_results.has_value()},
      {"tools.edit.mode", e.mode.has_value()},
      {"tools.edit.fuzzy_match", e.fuzzy_match.has_value()},
      {"tools.edit.fuzzy_threshold", e.fuzzy_threshold.has_value()},
      {"tools.edit.enforce_seen_lines", e.enforce_seen_lines.has_value()},
      {"signal.policy", f.signal->policy.has_value()},
      {"sandbox.enabled", sb.enabled.has_value()},
      {"sandbox.backend", sb.backend.has_value()},
      {"sandbox.read_dirs", sb.read_dirs.has_value()},
      {"sandbox.write_dirs", sb.write_dirs.has_value()},
      {"sandbox.allow_network", sb.allow_network.has_value()},
      {"sandbox.max_memory_mb", sb.max_memory_mb.has_value()},
      {"sandbox.max_pids", sb.max_pids.has_value()},
      {"sandbox.timeout_secs", sb.timeout_secs.has_value()},
      {"sandbox_python.wasm_path", py.wasm_path.has_value()},
      {"sandbox_python.stdlib_dir", py.stdlib_dir.has_value()},
      {"sandbox_python.timeout", py.timeout.has_value()},
      {"sandbox_python.read_dirs", py.read_dirs.has_value()},
      {"sandbox_python.write_dirs", py.write_dirs.has_value()},
      {"sandbox_python.package_dirs", py.package_dirs.has_value()},
  };
  // EXPECT instead of ASSERT lets one run report all the missing keys.
  for (const auto& [key, present] : documented) EXPECT_TRUE(present) << key << " not documented";

  // Keys commented out only because a file would shadow another source show the
  // value in force when nothing sets them.
  const CliSettings d = default_cli_settings();
  const CliSettings& s = m.settings;
  // The name is a literal, so a change of that fallback has to be made here and in the example
  // together.
  EXPECT_EQ(s.provider.model, "flash");  // what an empty model becomes
  // The expected list comes from a default-built AgentConfig and not from `d`, just as the image
  // limits below come from default_image_url_limits: the example shows what is finally in force,
  // not what CliSettings starts with.
  EXPECT_EQ(s.provider.vision_models, config::AgentConfig{}.vision_models);
  const config::OpenAiChatImageUrlLimits limits = config::default_image_url_limits();
  // Ends the test before the arrow accesses below if the merge left no image settings.
  ASSERT_TRUE(s.provider.image);
  EXPECT_EQ(s.provider.image->detail, limits.detail);
  EXPECT_EQ(s.provider.image->max_images_per_request, limits.max_images_per_request);
  EXPECT_EQ(s.provider.image->max_image_bytes_per_request, limits.max_image_bytes_per_request);
  EXPECT_EQ(s.provider.image->max_image_bytes, limits.max_image_bytes);
  EXPECT_EQ(s.provider.image->max_dimension, limits.max_dimension);
  EXPECT_EQ(s.provider.image->max_pixels, limits.max_pixels);
  // From here single keys are compared, not whole sections. Keys without a line, such as
  // sandbox.read_dirs or tools.approval, only had to be present above, so the example is free to
  // show a sample value for them that differs from the default.
  EXPECT_EQ(s.generation.log_events, d.generation.log_events);
  EXPECT_EQ(s.tools.approval_mode, d.tools.approval_mode);
  EXPECT_EQ(s.tools.max_search_files, d.tools.max_search_files);
  EXPECT_EQ(s.tools.max_search_results, d.tools.max_search_results);
  EXPECT_EQ(s.tools.edit.mode, d.tools.edit.mode);
  EXPECT_EQ(s.tools.edit.fuzzy_match, d.tools.edit.fuzzy_match);
  EXPECT_EQ(s.tools.edit.fuzzy_threshold, d.tools.edit.fuzzy_threshold);
  EXPECT_EQ(s.tools.edit.enforce_seen_lines, d.tools.edit.enforce_seen_lines);
  EXPECT_EQ(s.signal.policy, d.signal.policy);
  EXPECT_EQ(s.sandbox.enabled, d.sandbox.enabled);
  EXPECT_EQ(s.sandbox.backend, d.sandbox.backend);
  EXPECT_EQ(s.sandbox.allow_network, d.sandbox.allow_network);
  EXPECT_EQ(s.sandbox.max_memory_mb, d.sandbox.max_memory_mb);
  EXPECT_EQ(s.sandbox.max_pids, d.sandbox.max_pids);
  EXPECT_EQ(s.sandbox.timeout_secs, d.sandbox.timeout_secs);
}

}  // namespace
}  // namespace vesk::cli
