/*
 * Decides whether a session's model accepts images and under which limits, and fingerprints the
 * decision. resolve_image_capability resolves the model alias, picks a capability from the
 * settings or the provider default, applies limit overrides and normalises the MIME list. The
 * result is then written as fixed-form JSON and hashed, so equal capabilities give equal
 * fingerprints.
 */
#include "core/llm/image_capability.h"

#include <algorithm>

#include "core/base/hash.h"
#include "core/config/agent_config.h"
#include "core/llm/models.h"

namespace vesk::llm {

std::string_view kind_word(ImageInputCapability::Kind kind) {
  return kind == ImageInputCapability::Kind::Unsupported ? "unsupported" : "open_ai_chat_image_url";
}

// The match is exact, so an alias must be resolved before the call. Every listed model gets the
// same default limits.
std::optional<OpenAiChatImageUrlLimits> vision_model_image_capability(
    std::span<const std::string> vision_models, std::string_view model_id) {
  if (std::ranges::find(vision_models, model_id) == vision_models.end()) return std::nullopt;
  return config::default_image_url_limits();
}

// Written by hand rather than by a JSON writer: the key order and number forms
// are part of the fingerprint, which other processes must reproduce exactly. No
// value here needs escaping.
std::string image_capability_json(const ImageInputCapability& capability) {
  // Limits are left out when unsupported, so leftover values in them cannot alter the fingerprint.
  if (!capability.supported()) return R"({"kind":"unsupported"})";
  const OpenAiChatImageUrlLimits& l = capability.limits;
  std::string out;
  // Only spares reallocations; longer text still fits.
  out.reserve(320);
  out += R"({"kind":"open_ai_chat_image_url","detail":")";
  out += config::word(l.detail);
  out += R"(","wire_protocol":"open_ai_chat_image_url","token_estimator":"open_ai_tile",)";
  out += R"("allowed_mime":[)";
  for (size_t i = 0; i < l.allowed_mime.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    out += config::word(l.allowed_mime[i]);
    out += '"';
  }
  out += R"(],"max_images_per_request":)";
  out += std::to_string(l.max_images_per_request);
  out += R"(,"max_image_bytes_per_request":)";
  out += std::to_string(l.max_image_bytes_per_request);
  out += R"(,"max_image_bytes":)";
  out += std::to_string(l.max_image_bytes);
  out += R"(,"max_dimension":)";
  out += std::to_string(l.max_dimension);
  out += R"(,"max_pixels":)";
  out += std::to_string(l.max_pixels);
  out += '}';
  return out;
}

// The tag and the zero byte after it are hashed along with the JSON, so changing either changes
// every fingerprint, just as reordering keys would.
std::string image_capability_fingerprint(const ImageInputCapability& capability) {
  std::string bytes("vesk-image-input-capability-v1");
  bytes += '\0';
  bytes += image_capability_json(capability);
  return hash::sha256_hex(bytes);
}

SessionModelCapabilities resolve_image_capability(std::string_view model,
                                                  const config::AgentConfig& settings,
                                                  const DefaultImageCapability& provider_default) {
  const ResolvedModel resolved =
      resolve_model_alias(build_model_aliases(settings.model_aliases), model);

  ImageInputCapability capability;
  // On and Off settle the matter without asking the provider. Unset asks it, if a callback was
  // given, using the resolved model name and not the alias; no answer leaves the capability as
  // constructed.
  switch (settings.image_input.kind) {
    case config::ImageInputOverride::Kind::On:
      capability = ImageInputCapability::open_ai_chat_image_url(settings.image_input.limits);
      break;
    case config::ImageInputOverride::Kind::Off:
      break;
    case config::ImageInputOverride::Kind::Unset:
      if (provider_default) {
        if (auto limits = provider_default(resolved.model)) {
          capability = ImageInputCapability::open_ai_chat_image_url(std::move(*limits));
        }
      }
      break;
  }

  // Overrides adjust a supported capability but never enable one. They apply equally to limits
  // from the settings and from the provider, and an unset field keeps its earlier value.
  if (capability.supported()) {
    OpenAiChatImageUrlLimits& l = capability.limits;
    if (const auto& o = settings.image_limits) {
      if (o->detail) l.detail = *o->detail;
      if (o->max_images_per_request) l.max_images_per_request = *o->max_images_per_request;
      if (o->max_image_bytes_per_request) {
        l.max_image_bytes_per_request = *o->max_image_bytes_per_request;
      }
      if (o->max_image_bytes) l.max_image_bytes = *o->max_image_bytes;
      if (o->max_dimension) l.max_dimension = *o->max_dimension;
      if (o->max_pixels) l.max_pixels = *o->max_pixels;
    }
    // unique drops only adjacent repeats, so sorting must come first. It also makes the configured
    // order irrelevant: b, a, b and a, b both end as a, b and hash alike.
    std::ranges::sort(l.allowed_mime);
    const auto repeated = std::ranges::unique(l.allowed_mime);
    l.allowed_mime.erase(repeated.begin(), repeated.end());
    // With no MIME type allowed no image could be sent, so this counts as unsupported.
    if (l.allowed_mime.empty()) capability = ImageInputCapability::unsupported();
  }

  SessionModelCapabilities record;
  record.version = 1;
  record.initial_model = resolved.model;
  // Taken after normalisation, so it describes the stored value, and before the move below empties
  // capability's list.
  record.capability_fingerprint = image_capability_fingerprint(capability);
  record.image_input = std::move(capability);
  return record;
}

}  // namespace vesk::llm
