// The `[sandbox]` and `[sandbox_python]` sections and the VESK_LIMITS document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/config/env.h"
#include "cli/config/toml_value.h"
#include "core/base/error.h"
#include "core/config/sandbox.h"

namespace vesk::cli {

struct CliSettings;

// `[sandbox]`; every key optional.
struct SandboxConfigFile {
  std::optional<bool> enabled;
  std::optional<std::string> backend;
  std::optional<std::vector<std::string>> read_dirs;
  std::optional<std::vector<std::string>> write_dirs;
  std::optional<bool> allow_network;
  std::optional<uint64_t> max_memory_mb;
  std::optional<uint32_t> max_pids;
  std::optional<uint64_t> timeout_secs;
};

// `[sandbox_python]`; every key optional.
struct SandboxPythonConfigFile {
  std::optional<std::string> wasm_path;
  std::optional<std::string> stdlib_dir;
  std::optional<uint64_t> timeout;
  std::optional<std::vector<std::string>> read_dirs;
  std::optional<std::vector<std::string>> write_dirs;
  std::optional<std::vector<std::string>> package_dirs;
};

// Read the `sandbox` / `sandbox_python` value of a configuration text; fail with the
// section reader's first error.
Result<SandboxConfigFile> read_sandbox_section(const TomlValue& section);
Result<SandboxPythonConfigFile> read_sandbox_python_section(const TomlValue& section);

// Every present key replaces its field (lists whole); no checks, no marks.
void merge_sandbox_sections(const std::optional<SandboxConfigFile>& sandbox,
                            const std::optional<SandboxPythonConfigFile>& python,
                            CliSettings& settings);

// Parses a VESK_LIMITS document: one JSON object with the eight `[sandbox]` keys;
// missing keys take the defaults, unknown keys are skipped. Fails on a duplicate key,
// a wrong type (null included), a number that is negative, fractional or too large,
// or text after the document.
Result<config::SandboxConfig> parse_sandbox_limits(std::string_view text);

// Applies VESK_LIMITS after the files: an enabled document replaces the whole
// sandbox settings; a disabled one changes nothing. A document that does not parse
// changes nothing and adds "ignoring VESK_LIMITS: {reason}".
void apply_sandbox_limits_env(const EnvLookup& env, CliSettings& settings, Warnings& warnings);

}  // namespace vesk::cli
