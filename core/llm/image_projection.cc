#include "core/llm/image_projection.h"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/base/hash.h"
#include "core/session/image_cache.h"

namespace vesk::llm {

namespace {

constexpr std::string_view kImageScheme = "image://";

// A JSON value as a non-negative integer, if it is one.
std::optional<uint64_t> non_negative(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<uint64_t>();
  if (value->is_number_integer()) {
    const int64_t v = value->get<int64_t>();
    if (v >= 0) return static_cast<uint64_t>(v);
  }
  return std::nullopt;
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* text_member(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

bool is_attachment(const Json& part) {
  const std::string* type = text_member(part, "type");
  return type != nullptr && *type == "tool_attachment";
}

Json text_part(std::string text) { return Json{{"type", "text"}, {"text", std::move(text)}}; }

std::string_view capitalised(config::ImageMime mime) {
  switch (mime) {
    case config::ImageMime::Png:
      return "Png";
    case config::ImageMime::Jpeg:
      return "Jpeg";
    case config::ImageMime::Gif:
      return "Gif";
    case config::ImageMime::Webp:
      return "Webp";
  }
  return "Png";
}

std::optional<config::ImageMime> declared_mime(std::string_view format) {
  if (format == "png") return config::ImageMime::Png;
  if (format == "jpeg" || format == "jpg") return config::ImageMime::Jpeg;
  if (format == "gif") return config::ImageMime::Gif;
  if (format == "webp") return config::ImageMime::Webp;
  return std::nullopt;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// Checks one attachment against its stored object and the limits. On success the
// part has become the image_url part; otherwise the error says why.
Status materialize_checked(Json& part, std::string_view id, const MaterializeInputs& in) {
  const std::string* format = text_member(part, "format");
  if (format == nullptr) return fail("missing or invalid format field");
  const auto width = non_negative(member(part, "width"));
  if (!width) return fail("missing or invalid width field");
  const auto height = non_negative(member(part, "height"));
  if (!height) return fail("missing or invalid height field");
  const auto declared_bytes = non_negative(member(part, "bytes"));
  if (!declared_bytes) return fail("missing or invalid bytes field");

  auto opened = session::open_image_object(in.store, id, in.limits.max_image_bytes);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!opened->has_value()) return fail("object missing");
  const std::string& bytes = **opened;

  const auto probed = probe_image(bytes);
  if (!probed) return fail("stored bytes are not a readable image");
  const auto declared = declared_mime(*format);
  if (!declared) return failf("unknown declared format {}", *format);

  if (*declared != probed->mime) {
    return failf("format mismatch: declared {}, stored {}", *format, capitalised(probed->mime));
  }
  if (*width != probed->width) {
    return failf("width mismatch: declared {}, stored {}", *width, probed->width);
  }
  if (*height != probed->height) {
    return failf("height mismatch: declared {}, stored {}", *height, probed->height);
  }
  if (*declared_bytes != bytes.size()) {
    return failf("byte mismatch: declared {}, stored {}", *declared_bytes, bytes.size());
  }

  const auto& limits = in.limits;
  bool allowed = false;
  for (config::ImageMime m : limits.allowed_mime) allowed = allowed || m == probed->mime;
  if (!allowed) return failf("mime {} not allowed by the current model", mime_type(probed->mime));
  if (in.counters.images >= limits.max_images_per_request) {
    return failf(
        "exceeds max_images_per_request ({}); the first {} attachments already materialized",
        limits.max_images_per_request, in.counters.images);
  }
  const uint64_t byte_sum = saturating_add(in.counters.bytes, bytes.size());
  if (byte_sum > limits.max_image_bytes_per_request) {
    return failf("exceeds max_image_bytes_per_request ({} bytes)",
                 limits.max_image_bytes_per_request);
  }
  if (probed->width > limits.max_dimension || probed->height > limits.max_dimension) {
    return failf("image side {}x{} exceeds the {}px per-side limit", probed->width, probed->height,
                 limits.max_dimension);
  }
  if (uint64_t{probed->width} * probed->height > limits.max_pixels) {
    return failf("image exceeds the {}px decoded-size limit", limits.max_pixels);
  }

  in.counters.images += 1;
  in.counters.bytes = byte_sum;
  std::string url = fmt::format("data:{};base64,", mime_type(probed->mime));
  url += hash::base64_encode(bytes);
  part =
      Json{{"type", "image_url"},
           {"image_url", Json{{"url", std::move(url)}, {"detail", config::word(limits.detail)}}}};
  return {};
}

// ---- Image headers ----

uint32_t be16(std::string_view b, size_t i) {
  return (uint32_t{static_cast<uint8_t>(b[i])} << 8) | static_cast<uint8_t>(b[i + 1]);
}
uint32_t be32(std::string_view b, size_t i) { return (be16(b, i) << 16) | be16(b, i + 2); }
uint32_t le16(std::string_view b, size_t i) {
  return static_cast<uint8_t>(b[i]) | (uint32_t{static_cast<uint8_t>(b[i + 1])} << 8);
}
uint32_t le24(std::string_view b, size_t i) {
  return le16(b, i) | (uint32_t{static_cast<uint8_t>(b[i + 2])} << 16);
}

std::optional<ProbedImage> probe_jpeg(std::string_view b) {
  size_t i = 2;
  while (i + 1 < b.size()) {
    if (static_cast<uint8_t>(b[i]) != 0xFF) return std::nullopt;
    while (i < b.size() && static_cast<uint8_t>(b[i]) == 0xFF) ++i;  // fill bytes
    if (i >= b.size()) return std::nullopt;
    const uint8_t marker = static_cast<uint8_t>(b[i]);
    ++i;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // no frame header before scan
    if (i + 2 > b.size()) return std::nullopt;
    const uint32_t length = be16(b, i);
    if (length < 2) return std::nullopt;
    const bool frame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (i + 7 > b.size()) return std::nullopt;
      return ProbedImage{config::ImageMime::Jpeg, be16(b, i + 5), be16(b, i + 3)};
    }
    i += length;
  }
  return std::nullopt;
}

std::optional<ProbedImage> probe_webp(std::string_view b) {
  if (b.size() < 30) return std::nullopt;
  const std::string_view chunk = b.substr(12, 4);
  if (chunk == "VP8 ") {
    if (static_cast<uint8_t>(b[23]) != 0x9D || static_cast<uint8_t>(b[24]) != 0x01 ||
        static_cast<uint8_t>(b[25]) != 0x2A) {
      return std::nullopt;
    }
    return ProbedImage{config::ImageMime::Webp, le16(b, 26) & 0x3FFF, le16(b, 28) & 0x3FFF};
  }
  if (chunk == "VP8L") {
    if (static_cast<uint8_t>(b[20]) != 0x2F) return std::nullopt;
    const uint32_t bits = le16(b, 21) | (le16(b, 23) << 16);
    return ProbedImage{config::ImageMime::Webp, (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
  }
  if (chunk == "VP8X") {
    return ProbedImage{config::ImageMime::Webp, le24(b, 24) + 1, le24(b, 27) + 1};
  }
  return std::nullopt;
}

}  // namespace

// ---- Sets ----

void ThisTurnImages::add(std::string id) {
  std::lock_guard lock(mu);
  ids.insert(std::move(id));
}
void ThisTurnImages::clear() {
  std::lock_guard lock(mu);
  ids.clear();
}
std::set<std::string> ThisTurnImages::snapshot() {
  std::lock_guard lock(mu);
  return ids;
}

// ---- Demotion and the walk ----

std::vector<Json> demote_earlier_images(const std::vector<Json>& messages) {
  std::vector<Json> out = messages;
  size_t last_assistant = out.size();
  for (size_t i = out.size(); i-- > 0;) {
    const std::string* role = text_member(out[i], "role");
    if (role != nullptr && *role == "assistant") {
      last_assistant = i;
      break;
    }
  }
  if (last_assistant == out.size()) return out;
  for (size_t i = 0; i < last_assistant; ++i) {
    // find, not operator[]: a message without "content" must not gain the key.
    if (!out[i].is_object()) continue;
    const auto content = out[i].find("content");
    if (content == out[i].end() || !content->is_array()) continue;
    for (Json& part : *content) {
      if (!is_attachment(part)) continue;
      const std::string* url = text_member(part, "url");
      const std::string* format = text_member(part, "format");
      part = text_part(fmt::format(
          "[Previously attached image: {} ({}x{} {}). Use Read with this image reference if "
          "visual inspection is needed again.]",
          url != nullptr ? *url : "image://?",
          static_cast<uint32_t>(non_negative(member(part, "width")).value_or(0)),
          static_cast<uint32_t>(non_negative(member(part, "height")).value_or(0)),
          format != nullptr ? *format : "image"));
    }
  }
  return out;
}

Status project_tool_attachments(Json& message, const AttachmentCallback& callback) {
  if (!message.is_object()) return {};
  auto it = message.find("content");
  if (it == message.end() || !it->is_array()) return {};
  for (Json& part : *it) {
    if (!is_attachment(part)) continue;
    PartDecision decision = callback(part);
    if (auto* error = std::get_if<Error>(&decision)) return std::unexpected(std::move(*error));
    if (auto* unavailable = std::get_if<UnavailablePart>(&decision)) {
      part = text_part(fmt::format("[image unavailable: image://{}]", unavailable->reason));
    }
  }
  return {};
}

// ---- Callbacks ----

PartDecision images_disabled_reason(Json& /*part*/) {
  return UnavailablePart{"capability disabled"};
}

PartDecision image_part_placeholder(Json& part) {
  const std::string* format = text_member(part, "format");
  const std::string* url = text_member(part, "url");
  part = text_part(fmt::format("[image {} {}x{}: {}]", format != nullptr ? *format : "?",
                               non_negative(member(part, "width")).value_or(0),
                               non_negative(member(part, "height")).value_or(0),
                               url != nullptr ? *url : "?"));
  return KeepPart{};
}

PartDecision materialize_image_attachment(Json& part, const MaterializeInputs& inputs) {
  const std::string* url_ptr = text_member(part, "url");
  if (url_ptr == nullptr || !url_ptr->starts_with(kImageScheme)) return KeepPart{};
  const std::string url = *url_ptr;
  const std::string id = url.substr(kImageScheme.size());
  if (id.empty() || !session::is_valid_image_object_id(id)) {
    return UnavailablePart{fmt::format("invalid reference {}", url)};
  }
  Status checked = materialize_checked(part, id, inputs);
  if (checked) return KeepPart{};
  const std::string& why = checked.error().message();
  if (inputs.this_turn.contains(id)) {
    return failf("failed to materialize this-turn image {}: {}", url, why).error();
  }
  if (inputs.notices_shown.insert(id).second) {
    inputs.ui.on_notice(fmt::format("Image attachment unavailable: image://{} ({})", id, why));
  }
  return UnavailablePart{fmt::format("{}: {}", id, why)};
}

Result<std::vector<Json>> project_attachments_task(std::vector<Json> messages,
                                                   const ImageInputCapability& image_input,
                                                   const session::ImageStore* store,
                                                   const std::set<std::string>& this_turn,
                                                   ImageNoticeSet& notices, ui::UiSink& ui) {
  std::lock_guard lock(notices.mu);
  if (store == nullptr) {
    for (Json& message : messages) {
      if (Status walked = project_tool_attachments(message, images_disabled_reason); !walked) {
        return std::unexpected(std::move(walked.error()));
      }
    }
    return messages;
  }
  ImageRequestCounters counters;
  const MaterializeInputs inputs{image_input.limits, *store, this_turn,
                                 notices.shown,      ui,     counters};
  const AttachmentCallback callback = image_input.supported()
                                          ? AttachmentCallback([&inputs](Json& part) {
                                              return materialize_image_attachment(part, inputs);
                                            })
                                          : AttachmentCallback(images_disabled_reason);
  for (Json& message : messages) {
    if (Status walked = project_tool_attachments(message, callback); !walked) {
      return std::unexpected(std::move(walked.error()));
    }
  }
  return messages;
}

// ---- Texts ----

std::string_view mime_type(config::ImageMime mime) {
  switch (mime) {
    case config::ImageMime::Png:
      return "image/png";
    case config::ImageMime::Jpeg:
      return "image/jpeg";
    case config::ImageMime::Gif:
      return "image/gif";
    case config::ImageMime::Webp:
      return "image/webp";
  }
  return "image/png";
}

std::string describe_image_attachment(uint32_t width, uint32_t height, config::ImageMime mime,
                                      uint64_t size, std::string_view source) {
  std::string size_text;
  if (size < 1024) {
    size_text = fmt::format("{} bytes", size);
  } else if (size < 1048576) {
    size_text = fmt::format("{:.1f} KB", static_cast<double>(size) / 1024.0);
  } else {
    size_text = fmt::format("{:.1f} MB", static_cast<double>(size) / 1048576.0);
  }
  return fmt::format(
      "Image: {}x{} {} ({}) — {}\n[The image will be attached to the next model request.]", width,
      height, mime_type(mime), size_text, source);
}

std::optional<ProbedImage> probe_image(std::string_view b) {
  if (b.size() >= 24 && b.starts_with("\x89PNG\r\n\x1a\n") && b.substr(12, 4) == "IHDR") {
    return ProbedImage{config::ImageMime::Png, be32(b, 16), be32(b, 20)};
  }
  if (b.size() >= 10 && (b.starts_with("GIF87a") || b.starts_with("GIF89a"))) {
    return ProbedImage{config::ImageMime::Gif, le16(b, 6), le16(b, 8)};
  }
  if (b.size() >= 4 && static_cast<uint8_t>(b[0]) == 0xFF && static_cast<uint8_t>(b[1]) == 0xD8) {
    return probe_jpeg(b);
  }
  if (b.size() >= 16 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return probe_webp(b);
  return std::nullopt;
}

}  // namespace vesk::llm
