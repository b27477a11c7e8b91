// The `[provider]` section and its `[provider.image]` subtable: their records, the
// reader, and the provider branch of the per-file merge.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/config/env.h"
#include "cli/config/toml_value.h"
#include "core/base/error.h"
#include "core/config/shared_json.h"

namespace vesk::cli {

using config::SharedJson;

struct CliSettings;

// Which layer of the configuration a file is; the project file's layer is limited
// (project_limits.h).
enum class ConfigLayer : uint8_t { UserFile, ProjectFile, ConfigText };

// `[provider.image]`; every key optional.
struct ImageConfigFile {
  std::optional<std::string> detail;
  std::optional<uint64_t> max_images_per_request;
  std::optional<std::string> max_image_bytes_per_request;
  std::optional<std::string> max_image_bytes;
  std::optional<uint32_t> max_dimension;
  std::optional<std::string> max_pixels;
};

// `[provider]`; every key optional.
struct ProviderConfigFile {
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::optional<std::string> model;
  std::optional<std::map<std::string, std::string>> model_aliases;
  std::optional<std::string> openai_reasoning_effort;
  std::optional<bool> openai_include_usage;
  std::optional<std::string> openai_token_param;
  std::optional<SharedJson> openai_tool_choice;
  std::optional<std::map<std::string, SharedJson>> openai_extra_body;
  std::optional<std::string> image_input;
  std::optional<std::vector<std::string>> vision_models;
  std::optional<ImageConfigFile> image;
};

// Reads the `provider` value of a configuration text; fails with the section
// reader's first error.
Result<ProviderConfigFile> read_provider_section(const TomlValue& section);

// Applies one file's `[provider]` values to the settings (keys given on the command
// line are left alone), adding the warnings of ignored values. Never fails.
void merge_provider_section(const ProviderConfigFile& file, CliSettings& settings,
                            Warnings& warnings);

}  // namespace vesk::cli
