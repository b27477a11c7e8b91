/*
 * Builds the sandbox settings from two sources that work differently. The TOML sections are read
 * into records of optionals and then merged key by key into CliSettings, so a file changes just
 * what it names. The VESK_LIMITS text is a JSON object parsed on top of the defaults, and if it is
 * enabled it replaces `settings.sandbox` as a whole. The environment step must therefore follow
 * the file merges, or a later file would overwrite single fields of the document.
 */
#include "cli/config/sandbox.h"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <nlohmann/json.hpp>

#include "cli/config/settings.h"
#include "cli/config/toml_sections.h"
#include "core/base/json_fields.h"
#include "core/base/json_parser.h"
#include "core/base/text.h"

namespace vesk::cli {
namespace {

// Presence alone decides: false, 0, "" and an empty list are copied too, so `max_memory_mb = 0`
// replaces a default of 1024.
template <class T>
void replace_if(T& target, const std::optional<T>& value) {
  if (value) target = *value;
}

// The JSON reader of one VESK_LIMITS field.
Status read_limit_field(const nlohmann::json& value, std::string_view key,
                        config::SandboxConfig& out) {
  // The failf() result converts to Status as well as to the Result types below, so the branches
  // and the helpers can share this lambda.
  auto type_error = [&](std::string_view expected) {
    return failf("invalid type: {}, expected {} for `{}`", json::describe(value), expected, key);
  };
  auto unsigned_value = [&](uint64_t max, std::string_view expected) -> Result<uint64_t> {
    // This test has to come first: is_number_integer() is also true for unsigned numbers, and its
    // branch rejects what reaches it.
    if (value.is_number_unsigned()) {
      const uint64_t v = value.get<uint64_t>();
      // Never true with the u64 maximum; it matters for max_pids, where 4294967295 passes and
      // 4294967296 fails.
      if (v > max)
        return failf("invalid value: integer `{}`, expected {} for `{}`", v, expected, key);
      return v;
    }
    if (value.is_number_integer()) {
      return failf("invalid value: integer `{}`, expected {} for `{}`", value.get<int64_t>(),
                   expected, key);
    }
    return type_error(expected);
  };
  auto string_list = [&]() -> Result<std::vector<std::string>> {
    if (!value.is_array()) return type_error("a sequence");
    // Hides the config parameter of the same name. The elements gather here, so a bad one fails
    // before the config's list is touched.
    std::vector<std::string> out;
    for (const auto& e : value) {
      if (!e.is_string()) {
        return failf("invalid type: {}, expected a string in `{}`", json::describe(e), key);
      }
      out.push_back(e.get<std::string>());
    }
    return out;
  };

  if (key == "enabled" || key == "allow_network") {
    // null is not a boolean, so `"enabled":null` is an error; the way to get the default is to
    // leave the key out.
    if (!value.is_boolean()) return type_error("a boolean");
    (key == "enabled" ? out.enabled : out.allow_network) = value.get<bool>();
  } else if (key == "backend") {
    if (!value.is_string()) return type_error("a string");
    out.backend = value.get<std::string>();
  } else if (key == "read_dirs" || key == "write_dirs") {
    auto list = string_list();
    if (!list) return fail(std::move(list.error()));
    (key == "read_dirs" ? out.read_dirs : out.write_dirs) = std::move(*list);
  } else if (key == "max_memory_mb" || key == "timeout_secs") {
    auto v = unsigned_value(std::numeric_limits<uint64_t>::max(), "u64");
    if (!v) return fail(std::move(v.error()));
    (key == "max_memory_mb" ? out.max_memory_mb : out.timeout_secs) = *v;
  } else if (key == "max_pids") {
    auto v = unsigned_value(std::numeric_limits<uint32_t>::max(), "u32");
    if (!v) return fail(std::move(v.error()));
    // The range check above makes this narrowing lossless.
    out.max_pids = static_cast<uint32_t>(*v);
  }
  // Any other key is skipped with its value.
  return {};
}

}  // namespace

Result<SandboxConfigFile> read_sandbox_section(const TomlValue& section) {
  SandboxConfigFile out;
  // Ties each key to its member of `out` and to the reader that fills it. The order here is also
  // the order in which the message for an unknown key lists the expected names.
  const std::array fields = {
      field("enabled", out.enabled, read_bool),
      field("backend", out.backend, read_string),
      field("read_dirs", out.read_dirs, read_string_list),
      field("write_dirs", out.write_dirs, read_string_list),
      field("allow_network", out.allow_network, read_bool),
      field("max_memory_mb", out.max_memory_mb, read_usize),
      field("max_pids", out.max_pids, read_u32),
      field("timeout_secs", out.timeout_secs, read_usize),
  };
  if (auto st = read_section(section.node, "SandboxConfigFile", fields); !st) {
    return fail(std::move(st.error()));
  }
  return out;
}

Result<SandboxPythonConfigFile> read_sandbox_python_section(const TomlValue& section) {
  SandboxPythonConfigFile out;
  const std::array fields = {
      field("wasm_path", out.wasm_path, read_string),
      field("stdlib_dir", out.stdlib_dir, read_string),
      field("timeout", out.timeout, read_usize),
      field("read_dirs", out.read_dirs, read_string_list),
      field("write_dirs", out.write_dirs, read_string_list),
      field("package_dirs", out.package_dirs, read_string_list),
  };
  // The name appears when the value is not a table: `sandbox_python = 1` reports "expected struct
  // SandboxPythonConfigFile".
  if (auto st = read_section(section.node, "SandboxPythonConfigFile", fields); !st) {
    return fail(std::move(st.error()));
  }
  return out;
}

void merge_sandbox_sections(const std::optional<SandboxConfigFile>& sandbox,
                            const std::optional<SandboxPythonConfigFile>& python,
                            CliSettings& settings) {
  // An absent section changes nothing. When files are merged in turn, the later one wins key by
  // key and keys it omits keep their earlier values.
  if (sandbox) {
    config::SandboxConfig& s = settings.sandbox;
    replace_if(s.enabled, sandbox->enabled);
    replace_if(s.backend, sandbox->backend);
    replace_if(s.read_dirs, sandbox->read_dirs);
    replace_if(s.write_dirs, sandbox->write_dirs);
    replace_if(s.allow_network, sandbox->allow_network);
    replace_if(s.max_memory_mb, sandbox->max_memory_mb);
    replace_if(s.max_pids, sandbox->max_pids);
    replace_if(s.timeout_secs, sandbox->timeout_secs);
  }
  if (python) {
    config::SandboxPythonConfig& p = settings.sandbox_python;
    replace_if(p.wasm_path, python->wasm_path);
    replace_if(p.stdlib_dir, python->stdlib_dir);
    replace_if(p.timeout, python->timeout);
    replace_if(p.read_dirs, python->read_dirs);
    replace_if(p.write_dirs, python->write_dirs);
    replace_if(p.package_dirs, python->package_dirs);
  }
}

Result<config::SandboxConfig> parse_sandbox_limits(std::string_view text) {
  // Duplicate keys have to be rejected at this stage, since the parsed object holds one value per
  // key and would hide them.
  auto doc = json::parse_strict(text);
  if (!doc) return fail(std::move(doc.error()));
  if (!doc->is_object()) {
    return failf("invalid type: {}, expected struct SandboxConfig", json::describe(*doc));
  }
  // Starts from the defaults, not from the files' settings: `{"enabled":true}` gives the default
  // max_pids of 64 even where a file set 7.
  config::SandboxConfig out = config::default_sandbox_config();
  for (const auto& [key, value] : doc->items()) {
    if (auto st = read_limit_field(value, key, out); !st) {
      return fail(std::move(st.error()));
    }
  }
  return out;
}

void apply_sandbox_limits_env(const EnvLookup& env, CliSettings& settings, Warnings& warnings) {
  const auto text = env("VESK_LIMITS");
  // An unset variable is silent; an empty one goes on to the parser, fails there and adds a
  // warning.
  if (!text) return;
  if (!text::is_valid_utf8(*text)) {
    warnings.emplace_back("ignoring VESK_LIMITS: value is not valid UTF-8");
    return;
  }
  auto limits = parse_sandbox_limits(*text);
  if (!limits) {
    // Silently running without the limits the user asked for would be worse than
    // any noise: say so, and keep the sandbox settings of the files.
    warnings.push_back(fmt::format("ignoring VESK_LIMITS: {}", limits.error().message()));
    return;
  }
  // `enabled` defaults to false, so `{"max_pids":10}` is parsed, found disabled and dropped
  // without a warning. The variable can turn the sandbox on or replace its limits, but it cannot
  // turn off a sandbox that a file enabled.
  if (limits->enabled) settings.sandbox = std::move(*limits);
}

}  // namespace vesk::cli
