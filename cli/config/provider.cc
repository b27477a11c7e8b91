/*
 * Reads one file's `[provider]` table into optionals, then lays those that are set over the
 * settings in force. A read error refuses the whole section, while the merge cannot fail: a word
 * it does not recognise adds a warning and leaves the earlier value standing. Since each merge
 * overwrites what came before, layers must be merged from weakest to strongest. The
 * `settings.given` flags are the exception, shielding the model, the API key and the server from
 * any file.
 */
#include "cli/config/provider.h"

#include <fmt/format.h>

#include <array>

#include "cli/config/settings.h"
#include "cli/config/toml_sections.h"
#include "cli/config/values.h"
#include "core/base/text.h"

namespace vesk::cli {
namespace {

// The three size keys stay text here. check_image_block parses them at merge time, so a malformed
// size costs only the image block and a warning, while a wrong TOML type is already an error at
// this point.
Result<ImageConfigFile> read_image_section(const toml::node& node) {
  ImageConfigFile out;
  const std::array fields = {
      field("detail", out.detail, read_string),
      field("max_images_per_request", out.max_images_per_request, read_usize),
      field("max_image_bytes_per_request", out.max_image_bytes_per_request, read_string),
      field("max_image_bytes", out.max_image_bytes, read_string),
      field("max_dimension", out.max_dimension, read_u32),
      field("max_pixels", out.max_pixels, read_string),
  };
  if (auto st = read_section(node, "ImageConfigFile", fields); !st) {
    return fail(std::move(st.error()));
  }
  return out;
}

// The key may be a secret: a value of the wrong type is described without itself.
Result<std::string> read_secret_string(const toml::node& node) {
  if (const auto* s = node.as_string()) return s->get();
  return std::unexpected(toml_type_error_redacted(node, "a string"));
}

// The six `[provider.image]` values of one file, checked all together: the first bad
// value costs the file its whole image block.
Result<config::ImageLimitOverrides> check_image_block(const ImageConfigFile& file) {
  config::ImageLimitOverrides out;
  if (file.detail) {
    const std::string w = text::ascii_lower(text::trim(*file.detail));
    if (w == "high") {
      out.detail = config::ImageDetail::High;
    } else if (w == "low") {
      out.detail = config::ImageDetail::Low;
    } else {
      return failf("invalid image.detail {}: expected \"high\" or \"low\"", w);
    }
  }
  // The order here fixes the indexes of `parsed` below: 0 is the per-request size, 1 the per-image
  // size, 2 the pixels. Reordering one without the other would swap limits silently.
  const std::array<std::pair<std::string_view, const std::optional<std::string>*>, 3> sizes = {{
      {"max_image_bytes_per_request", &file.max_image_bytes_per_request},
      {"max_image_bytes", &file.max_image_bytes},
      {"max_pixels", &file.max_pixels},
  }};
  std::array<std::optional<uint64_t>, 3> parsed;
  for (size_t i = 0; i < sizes.size(); ++i) {
    const auto& text = *sizes[i].second;
    // An absent key leaves its slot empty, which overlay later takes as "keep the earlier value".
    if (!text) continue;
    auto n = parse_size(*text);
    if (!n) return failf("invalid image.{} {}: expected a byte count", sizes[i].first, *text);
    parsed[i] = *n;
  }
  out.max_image_bytes_per_request = parsed[0];
  out.max_image_bytes = parsed[1];
  out.max_pixels = parsed[2];
  out.max_images_per_request = file.max_images_per_request;
  out.max_dimension = file.max_dimension;
  return out;
}

// An unset value never clears the target: a file with only `detail = "low"` keeps the `max_pixels`
// of an earlier layer.
template <class T>
void overlay(std::optional<T>& target, const std::optional<T>& value) {
  if (value) target = value;
}

}  // namespace

Result<ProviderConfigFile> read_provider_section(const TomlValue& section) {
  ProviderConfigFile out;
  // Each entry ties a key to a member of `out`, which read_section fills. The key has its own
  // reader so that a type error does not print it.
  const std::array fields = {
      field("api_key", out.api_key, read_secret_string),
      field("base_url", out.base_url, read_string),
      field("model", out.model, read_string),
      field("model_aliases", out.model_aliases, read_string_map),
      field("openai_reasoning_effort", out.openai_reasoning_effort, read_string),
      field("openai_include_usage", out.openai_include_usage, read_bool),
      field("openai_token_param", out.openai_token_param, read_string),
      field("openai_tool_choice", out.openai_tool_choice,
            [](const toml::node& n) -> Result<SharedJson> { return toml_to_json(n); }),
      field("openai_extra_body", out.openai_extra_body, read_json_map),
      field("image_input", out.image_input, read_string),
      field("vision_models", out.vision_models, read_string_list),
      subsection("image", out.image, read_image_section),
  };
  if (auto st = read_section(section.node, "ProviderConfigFile", fields); !st) {
    return fail(std::move(st.error()));
  }
  return out;
}

void merge_provider_section(const ProviderConfigFile& file, CliSettings& settings,
                            Warnings& warnings) {
  ProviderSettings& p = settings.provider;

  if (file.model && !settings.given.model) p.model = *file.model;

  // Merged name by name: {a = x} over {a = y, b = z} gives {a = x, b = z}.
  if (file.model_aliases) {
    for (const auto& [alias, target] : *file.model_aliases) p.model_aliases[alias] = target;
  }

  if (file.openai_reasoning_effort) {
    const std::string_view trimmed = text::trim(*file.openai_reasoning_effort);
    const std::string w = text::ascii_lower(trimmed);
    // These words clear an effort set by an earlier layer, which leaving the key out cannot do.
    // Case is ignored only for this test: " OFF " clears, while " High " is stored as "High".
    if (w.empty() || w == "off" || w == "none" || w == "false" || w == "disabled") {
      p.openai_reasoning_effort.reset();
    } else {
      p.openai_reasoning_effort = std::string(trimmed);
    }
  }

  if (file.openai_include_usage) p.openai_include_usage = *file.openai_include_usage;

  if (file.openai_token_param) {
    const std::string w = text::ascii_lower(text::trim(*file.openai_token_param));
    if (w == "max_completion_tokens" || w == "max-completion-tokens") {
      p.openai_token_param = config::TokenParam::MaxCompletionTokens;
    } else if (w == "max_tokens" || w == "max-tokens" || w == "max_tokens_param") {
      p.openai_token_param = config::TokenParam::MaxTokens;
    } else {
      warnings.push_back(fmt::format("ignoring openai_token_param={}", *file.openai_token_param));
    }
  }

  if (file.openai_tool_choice) p.openai_tool_choice = *file.openai_tool_choice;

  if (file.image_input) {
    auto v = parse_image_input(*file.image_input);
    if (v) {
      p.image_input = std::move(*v);
    } else {
      warnings.push_back(
          fmt::format("ignoring image_input={}: {}", *file.image_input, v.error().message()));
    }
  }

  // Unlike the aliases, the list is replaced whole, so an empty list drops the earlier names.
  if (file.vision_models) p.vision_models = *file.vision_models;

  if (file.image) {
    auto block = check_image_block(*file.image);
    if (!block) {
      warnings.push_back(fmt::format("ignoring [provider.image]: {}", block.error().message()));
    } else if (*block != config::ImageLimitOverrides{}) {
      // Reached only when the block sets something, so an empty `[provider.image]` leaves
      // `p.image` unset.
      config::ImageLimitOverrides& target = p.image ? *p.image : p.image.emplace();
      overlay(target.detail, block->detail);
      overlay(target.max_images_per_request, block->max_images_per_request);
      overlay(target.max_image_bytes_per_request, block->max_image_bytes_per_request);
      overlay(target.max_image_bytes, block->max_image_bytes);
      overlay(target.max_dimension, block->max_dimension);
      overlay(target.max_pixels, block->max_pixels);
    }
  }

  // Merged by top-level name; a nested object replaces the earlier one whole, without a deep
  // merge.
  if (file.openai_extra_body) {
    for (const auto& [name, value] : *file.openai_extra_body) p.openai_extra_body[name] = value;
  }

  // Recorded before the `given` test, so a file's key is known even when another key is in force.
  if (file.api_key) settings.known_keys.push_back(*file.api_key);
  if (file.api_key && !settings.given.api_key) p.api_key = *file.api_key;
  if (file.base_url && !settings.given.base_url) p.base_url = *file.base_url;
}

}  // namespace vesk::cli
