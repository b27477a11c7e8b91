// Whether a session's model takes images and within which limits: the capability
// record, its resolution from a model name and the settings, and its fingerprint,
// which identifies a capability across processes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/config/image_limits.h"

namespace vesk::config {
struct AgentConfig;
}

namespace vesk::llm {

using config::ImageDetail;
using config::ImageMime;
using config::OpenAiChatImageUrlLimits;

// A tagged choice: no images, or chat-completions `image_url` parts within limits.
struct ImageInputCapability {
  enum class Kind : uint8_t { Unsupported, OpenAiChatImageUrl };
  Kind kind = Kind::Unsupported;
  OpenAiChatImageUrlLimits limits;  // meaningful only for OpenAiChatImageUrl

  static ImageInputCapability unsupported() { return {}; }
  static ImageInputCapability open_ai_chat_image_url(OpenAiChatImageUrlLimits l) {
    return {Kind::OpenAiChatImageUrl, std::move(l)};
  }
  bool supported() const { return kind == Kind::OpenAiChatImageUrl; }
  bool operator==(const ImageInputCapability&) const = default;
};

// "unsupported" / "open_ai_chat_image_url".
std::string_view kind_word(ImageInputCapability::Kind kind);

// A session's frozen image capability, fields in the order of its file.
struct SessionModelCapabilities {
  uint32_t version = 1;
  std::string initial_model;  // the model id it was resolved for
  ImageInputCapability image_input;
  std::string capability_fingerprint;  // image_capability_fingerprint(image_input)

  bool operator==(const SessionModelCapabilities&) const = default;
};

// The provider's default image capability of a model id: the default limits when
// the id is one of its vision models, else nothing.
using DefaultImageCapability =
    std::function<std::optional<OpenAiChatImageUrlLimits>(std::string_view model_id)>;

// That operation over a vision model list: byte-exact comparison, no trimming.
std::optional<OpenAiChatImageUrlLimits> vision_model_image_capability(
    std::span<const std::string> vision_models, std::string_view model_id);

// The compact JSON text the fingerprint covers, built field by field:
// {"kind":"unsupported"}, or "kind" then the nine limits in their fixed order.
std::string image_capability_json(const ImageInputCapability& capability);

// SHA-256, as 64 lowercase hex digits, of "vesk-image-input-capability-v1", one zero
// byte and image_capability_json(capability).
std::string image_capability_fingerprint(const ImageInputCapability& capability);

// Resolves `model` through the configured aliases, takes the `image_input` setting
// when set (on: its limits, off: unsupported) or else asks `provider_default` about
// the model id, applies the `[provider.image]` overrides to a capability that takes
// images, sorts and de-duplicates `allowed_mime` (an empty list means unsupported)
// and returns version 1, the model id, the capability and its fingerprint. An empty
// `provider_default` stands for a provider without vision models. Never fails.
SessionModelCapabilities resolve_image_capability(std::string_view model,
                                                  const config::AgentConfig& settings,
                                                  const DefaultImageCapability& provider_default);

}  // namespace vesk::llm
