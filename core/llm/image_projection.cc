/*
 * Rewrites the "tool_attachment" parts in a request's copy of the messages. Demotion turns those
 * before the last assistant message into text; the projection pass then walks what remains and
 * lets a callback either load the stored image into a data URL or give a reason for its absence.
 * Demotion has to come first, or old images would be loaded again and use up the request's limits.
 * One pass shares its counters across all messages in order, so earlier images claim the limits
 * first. A failing image of the current turn ends the pass with an error, while other failures
 * become text.
 */
#include "core/llm/image_projection.h"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/base/hash.h"
#include "core/base/image_probe.h"
#include "core/session/image_cache.h"

namespace vesk::llm {

namespace {

// Serves both as the test for a reference and as the length to strip; what follows it is the
// object id.
constexpr std::string_view kImageScheme = "image://";

// A JSON value as a non-negative integer, if it is one.
std::optional<uint64_t> non_negative(const Json* value) {
  // The unsigned case comes first because is_number_integer() is true for unsigned values as well,
  // and reading one above the int64_t maximum as signed would turn it negative. The signed branch
  // accepts values such as a 5 built in code from an int. Floating-point numbers are refused, even
  // 640.0.
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<uint64_t>();
  if (value->is_number_integer()) {
    const int64_t v = value->get<int64_t>();
    if (v >= 0) return static_cast<uint64_t>(v);
  }
  return std::nullopt;
}

// The returned pointer leads into `object` and dies when that value is reassigned, which matters
// because callers overwrite the part they read from.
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

// Names the stored format in mismatch messages, as in "declared png, stored Jpeg". The last return
// covers values outside the enumerators.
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

// Matching is case-sensitive: "jpg" and "jpeg" both give Jpeg, but "PNG" gives nothing and is
// reported as an unknown format.
std::optional<config::ImageMime> declared_mime(std::string_view format) {
  if (format == "png") return config::ImageMime::Png;
  if (format == "jpeg" || format == "jpg") return config::ImageMime::Jpeg;
  if (format == "gif") return config::ImageMime::Gif;
  if (format == "webp") return config::ImageMime::Webp;
  return std::nullopt;
}

// Comparing with max - b avoids doing the addition that would wrap. For a = max - 1 and b = 5, a
// exceeds max - 5, so the result is max.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// Checks one attachment against its stored object and the limits. On success the
// part has become the image_url part; otherwise the error says why.
Status materialize_checked(Json& part, std::string_view id, const MaterializeInputs& in) {
  // `format` points into `part`, so it may be read only until the part is replaced at the end. The
  // order of the checks decides which reason is reported when several apply.
  const std::string* format = text_member(part, "format");
  if (format == nullptr) return fail("missing or invalid format field");
  const auto width = non_negative(member(part, "width"));
  if (!width) return fail("missing or invalid width field");
  const auto height = non_negative(member(part, "height"));
  if (!height) return fail("missing or invalid height field");
  const auto declared_bytes = non_negative(member(part, "bytes"));
  if (!declared_bytes) return fail("missing or invalid bytes field");

  // Two outcomes are kept apart: a failed open carries its own error, while a successful open with
  // an empty value means the object isn't there. The limit on one image's bytes is handed to the
  // store here and is not compared again below.
  auto opened = session::open_image_object(in.store, id, in.limits.max_image_bytes);
  if (!opened) return fail(std::move(opened.error()));
  if (!opened->has_value()) return fail("object missing");
  const std::string& bytes = **opened;

  const base::ImageProbe header = base::probe_image(bytes);
  if (header.format == base::kNotAnImage) return fail("stored bytes are not a readable image");
  // The cast relies on the probe numbering its formats like ImageMime, and is reached only once
  // kNotAnImage is excluded.
  const auto mime = static_cast<config::ImageMime>(header.format);
  const auto declared = declared_mime(*format);
  if (!declared) return failf("unknown declared format {}", *format);

  // The declared fields are compared with what the stored bytes say, so a part declaring width 640
  // over an 800 pixel image fails. From here on the limits are applied to the stored values.
  if (*declared != mime) {
    return failf("format mismatch: declared {}, stored {}", *format, capitalised(mime));
  }
  if (*width != header.width) {
    return failf("width mismatch: declared {}, stored {}", *width, header.width);
  }
  if (*height != header.height) {
    return failf("height mismatch: declared {}, stored {}", *height, header.height);
  }
  if (*declared_bytes != bytes.size()) {
    return failf("byte mismatch: declared {}, stored {}", *declared_bytes, bytes.size());
  }

  const auto& limits = in.limits;
  // Starts as false, so an empty list allows no format.
  bool allowed = false;
  for (config::ImageMime m : limits.allowed_mime) allowed = allowed || m == mime;
  if (!allowed) return failf("mime {} not allowed by the current model", mime_type(mime));
  // The counter holds the images already accepted, so with a limit of 2 the third one finds 2 >= 2
  // and is refused.
  if (in.counters.images >= limits.max_images_per_request) {
    return failf(
        "exceeds max_images_per_request ({}); the first {} attachments already materialized",
        limits.max_images_per_request, in.counters.images);
  }
  // The sum is kept local until the remaining checks pass. With 10000000 bytes used and a limit of
  // 16777216, an image of 8000000 bytes is refused, yet a later one of 5000000 still fits.
  const uint64_t byte_sum = saturating_add(in.counters.bytes, bytes.size());
  if (byte_sum > limits.max_image_bytes_per_request) {
    return failf("exceeds max_image_bytes_per_request ({} bytes)",
                 limits.max_image_bytes_per_request);
  }
  if (header.width > limits.max_dimension || header.height > limits.max_dimension) {
    return failf("image side {}x{} exceeds the {}px per-side limit", header.width, header.height,
                 limits.max_dimension);
  }
  // One factor is widened before multiplying, since 65536x65536 would come out as 0 in 32 bits.
  // This check is separate from the side limit: under the default limits 5000x4000 passes the
  // sides but has 20000000 pixels, over the 16000000 allowed.
  if (uint64_t{header.width} * header.height > limits.max_pixels) {
    return failf("image exceeds the {}px decoded-size limit", limits.max_pixels);
  }

  // The counters move only after the last check, so a refused image uses up nothing.
  in.counters.images += 1;
  in.counters.bytes = byte_sum;
  std::string url = fmt::format("data:{};base64,", mime_type(mime));
  // Base64 makes 4 characters of every 3 bytes, so the URL is about a third longer than the byte
  // count the limits are checked against.
  url += hash::base64_encode(bytes);
  part =
      Json{{"type", "image_url"},
           {"image_url", Json{{"url", std::move(url)}, {"detail", config::word(limits.detail)}}}};
  return {};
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
  // Returning a copy made under the lock lets a pass work on a fixed set while tools go on adding
  // ids.
  std::lock_guard lock(mu);
  return ids;
}

// ---- Demotion and the walk ----

namespace {

bool is_assistant(const Json& message) {
  const std::string* role = text_member(message, "role");
  return role != nullptr && *role == "assistant";
}

// Replaces every attachment part of `message` by its demotion text.
void demote_attachments(Json& message) {
  // find, not operator[]: a message without "content" must not gain the key.
  if (!message.is_object()) return;
  const auto content = message.find("content");
  // Content that is a plain string holds no parts and stays as it is.
  if (content == message.end() || !content->is_array()) return;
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

}  // namespace

std::vector<Json> demote_earlier_images(const std::vector<Json>& messages) {
  std::vector<Json> out = messages;
  // The size stands for "no assistant message found". With roles user, assistant, tool, assistant,
  // tool, the index becomes 3: messages 0 to 2 are demoted and the tool result at 4 keeps its
  // image.
  size_t last_assistant = out.size();
  // The condition tests `i` before decrementing it, so index 0 is visited and an empty list ends
  // at once without wrapping.
  for (size_t i = out.size(); i-- > 0;) {
    if (is_assistant(out[i])) {
      last_assistant = i;
      break;
    }
  }
  if (last_assistant == out.size()) return out;
  for (size_t i = 0; i < last_assistant; ++i) demote_attachments(out[i]);
  return out;
}

session::MessageList demote_earlier_images(const session::MessageList& messages) {
  session::MessageList out = messages;
  size_t last_assistant = out.size();
  for (size_t i = out.size(); i-- > 0;) {
    if (is_assistant(out[i]->value())) {
      last_assistant = i;
      break;
    }
  }
  if (last_assistant == out.size()) return out;
  for (size_t i = 0; i < last_assistant; ++i) {
    // Skipping messages without attachments keeps them shared and spares a deep copy of their
    // JSON.
    if (!out[i]->has_attachment()) continue;
    // The stored message may be shared with the conversation, so the change is made on a copy and
    // only this list's entry is pointed at it.
    Json demoted = out[i]->value();
    demote_attachments(demoted);
    out[i] = session::make_message(std::move(demoted));
  }
  return out;
}

// Parts are replaced in place and the array keeps its length, so the loop stays valid while a
// callback overwrites its part. On an error the parts before the failing one are already changed,
// so the caller must drop the message.
Status project_tool_attachments(Json& message, const AttachmentCallback& callback) {
  if (!message.is_object()) return {};
  auto it = message.find("content");
  if (it == message.end() || !it->is_array()) return {};
  for (Json& part : *it) {
    if (!is_attachment(part)) continue;
    PartDecision decision = callback(part);
    if (auto* error = std::get_if<Error>(&decision)) return fail(std::move(*error));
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

// Answers KeepPart because it has already put the text in place; UnavailablePart would make the
// walk overwrite it. A part with no usable fields gives "[image ? 0x0: ?]".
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
  // Copies, because a successful check overwrites the part that `url_ptr` points into while `id`
  // is still in use as a view.
  const std::string url = *url_ptr;
  const std::string id = url.substr(kImageScheme.size());
  // The id is validated before the store is asked for it. This answer comes ahead of the this-turn
  // test, so a malformed reference never fails the request.
  if (id.empty() || !session::is_valid_image_object_id(id)) {
    return UnavailablePart{fmt::format("invalid reference {}", url)};
  }
  Status checked = materialize_checked(part, id, inputs);
  if (checked) return KeepPart{};
  const std::string& why = checked.error().message();
  // An image attached in this turn must not quietly turn into text, so its failure becomes an
  // Error, which stops the walk and the request with it.
  if (inputs.this_turn.contains(id)) {
    return failf("failed to materialize this-turn image {}: {}", url, why).error();
  }
  // The insert succeeds only for the first failure of an id, which limits the notice to one; the
  // text in the request is still produced each time.
  if (inputs.notices_shown.insert(id).second) {
    inputs.ui.on_notice(fmt::format("Image attachment unavailable: image://{} ({})", id, why));
  }
  return UnavailablePart{fmt::format("{}: {}", id, why)};
}

namespace {

// Applies `callback` to the attachments of every message that may hold one; for shared
// messages only those are replaced, by changed copies.
Status walk_attachments(std::vector<Json>& messages, const AttachmentCallback& callback) {
  for (Json& message : messages) {
    if (Status walked = project_tool_attachments(message, callback); !walked) return walked;
  }
  return {};
}

Status walk_attachments(session::MessageList& messages, const AttachmentCallback& callback) {
  for (session::MessageRef& message : messages) {
    if (!message->has_attachment()) continue;
    // Works on a copy for the same reason as demotion: other holders of the message must not see
    // the change.
    Json changed = message->value();
    if (Status walked = project_tool_attachments(changed, callback); !walked) return walked;
    message = session::make_message(std::move(changed));
  }
  return {};
}

// One body serves both list types; the type of `messages` selects the walk_attachments overload.
template <class Messages>
Result<Messages> project_attachments(Messages messages, const ImageInputCapability& image_input,
                                     const session::ImageStore* store,
                                     const std::set<std::string>& this_turn,
                                     ImageNoticeSet& notices, ui::UiSink& ui) {
  // Materialising writes to notices.shown through a reference without locking, so the lock has to
  // be taken here and outlast the walk.
  std::lock_guard lock(notices.mu);
  // Must precede the building of `inputs`, which dereferences the store.
  if (store == nullptr) {
    if (Status walked = walk_attachments(messages, images_disabled_reason); !walked) {
      return fail(std::move(walked.error()));
    }
    return messages;
  }
  // Fresh for each pass and shared by all its messages, so the per-request limits span the whole
  // request and not one message.
  ImageRequestCounters counters;
  const MaterializeInputs inputs{image_input.limits, *store, this_turn,
                                 notices.shown,      ui,     counters};
  // The lambda refers to `inputs`, which in turn refers to locals and arguments, so the callback
  // must not outlive this call.
  const AttachmentCallback callback = image_input.supported()
                                          ? AttachmentCallback([&inputs](Json& part) {
                                              return materialize_image_attachment(part, inputs);
                                            })
                                          : AttachmentCallback(images_disabled_reason);
  if (Status walked = walk_attachments(messages, callback); !walked) {
    // The partly changed messages are dropped with the error; the caller gets no half-projected
    // list.
    return fail(std::move(walked.error()));
  }
  return messages;
}

}  // namespace

Result<std::vector<Json>> project_attachments_task(std::vector<Json> messages,
                                                   const ImageInputCapability& image_input,
                                                   const session::ImageStore* store,
                                                   const std::set<std::string>& this_turn,
                                                   ImageNoticeSet& notices, ui::UiSink& ui) {
  return project_attachments(std::move(messages), image_input, store, this_turn, notices, ui);
}

Result<session::MessageList> project_attachments_task(session::MessageList messages,
                                                      const ImageInputCapability& image_input,
                                                      const session::ImageStore* store,
                                                      const std::set<std::string>& this_turn,
                                                      ImageNoticeSet& notices, ui::UiSink& ui) {
  return project_attachments(std::move(messages), image_input, store, this_turn, notices, ui);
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
  // The unit is chosen before rounding: 1023 gives "1023 bytes", 1536 gives "1.5 KB" and 1048576
  // gives "1.0 MB", while 1048575 is still in the KB range and prints "1024.0 KB".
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

}  // namespace vesk::llm
