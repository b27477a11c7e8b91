// One configuration text (a `.veskrc` file or the `--config` text) as a record of
// its seven optional sections, and how a file is found, read and parsed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/config/env.h"
#include "cli/config/generation.h"
#include "cli/config/provider.h"
#include "cli/config/sandbox.h"
#include "cli/config/tools.h"
#include "core/base/error.h"

namespace vesk::cli {

struct ConfigFile {
  // The file it was read from (load_config_file); empty for the `--config` text.
  std::string path;
  std::optional<ProviderConfigFile> provider;
  std::optional<GenerationConfigFile> generation;
  std::optional<ContextConfigFile> context;
  std::optional<ToolsConfigFile> tools;
  std::optional<SignalPolicyFile> signal;
  std::optional<SandboxConfigFile> sandbox;
  std::optional<SandboxPythonConfigFile> sandbox_python;
};

// Parses a configuration text. Fails with the screen's error (screen_toml_text), the
// TOML syntax error (a number too large for 64 bits naming its key where it can be
// found), or the first error of the section reader (an unknown top-level key lists the
// seven section names).
Result<ConfigFile> read_config_toml(std::string_view text);

// "failed to parse config file {path}: {error}".
Error config_parse_error(std::string_view path, const Error& error);
// "failed to parse the --config text: {error}".
Error config_text_parse_error(const Error& error);

// Reads and parses the file at `path`: nothing when it does not exist. A file that
// cannot be read (no permission, a directory, not UTF-8) adds
// "failed to read config file {path}: {reason}" and fails with the reason; a file
// that does not parse fails with config_parse_error. With `tree` (the project file,
// which comes with a repository, and that repository's directory) a link in the file's
// place is followed only while it stays inside `tree` (base::read_tree_text): one that
// leads outside it ("it leads outside {tree}") or into /proc or /sys is a file that
// cannot be read.
Result<std::optional<ConfigFile>> load_config_file(
    const std::string& path, Warnings& warnings,
    const std::optional<std::filesystem::path>& tree = std::nullopt);

// `.veskrc` in the home base directory.
std::string user_config_path(std::string_view home_dir);
// `.veskrc` in the working directory, or the relative `.veskrc` when the working
// directory is unknown (empty).
std::string project_config_path(std::string_view working_dir);

}  // namespace vesk::cli
