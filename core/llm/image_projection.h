// Image attachments in requests. The conversation keeps an image only as a
// "tool_attachment" part naming "image://{object id}"; this module decides what the
// model receives for it: before a request, attachments older than the last
// assistant message are demoted to a short text; while the request is opened, the
// rest become base64 data URLs within the session's frozen limits, or a text
// saying why the image is unavailable. Only the request's copy of the messages is
// changed, never the conversation.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/error.h"
#include "core/config/image_limits.h"
#include "core/llm/image_capability.h"
#include "core/session/stored_message.h"
#include "core/ui/sink.h"

namespace vesk::session {
class ImageStore;
}

namespace vesk::llm {

using Json = nlohmann::json;

// The ids of the image objects that tool results attached during the current
// turn. One per session context; the tool runner adds, the turn start clears, and
// the request opener takes a copy. `mu` guards `ids`.
struct ThisTurnImages {
  std::mutex mu;
  std::set<std::string> ids;

  void add(std::string id);
  void clear();
  std::set<std::string> snapshot();
};

// The ids for which the "Image attachment unavailable" notice was already shown
// in this session. One per session context. `mu` is held for a whole pass, so a
// second pass of the same session waits for the first.
struct ImageNoticeSet {
  std::mutex mu;
  std::set<std::string> shown;
};

// What the per-part callback of the walk answers.
struct KeepPart {};  // leave the part (the callback may have replaced it itself)
struct UnavailablePart {
  std::string reason;  // the part becomes "[image unavailable: image://{reason}]"
};
using PartDecision = std::variant<KeepPart, UnavailablePart, Error>;
using AttachmentCallback = std::function<PartDecision(Json& part)>;

// A copy of `messages` in which every "tool_attachment" part of a message before
// the last assistant message is replaced by the text "[Previously attached image:
// {url} ({w}x{h} {format}). Use Read with this image reference if visual
// inspection is needed again.]". Without an assistant message, an unchanged copy.
std::vector<Json> demote_earlier_images(const std::vector<Json>& messages);
// The same for shared messages: only the messages that change are replaced.
session::MessageList demote_earlier_images(const session::MessageList& messages);

// Calls `callback` on each "tool_attachment" part of the message's "content"
// array, in order, applying its decision. Returns the first error a callback
// gives, at once.
Status project_tool_attachments(Json& message, const AttachmentCallback& callback);

// The running counts of one request's materialised images.
struct ImageRequestCounters {
  uint64_t images = 0;
  uint64_t bytes = 0;  // saturating
};

// The answer for every attachment of a session that takes no images.
PartDecision images_disabled_reason(Json& part);

// What materialisation needs besides the part.
struct MaterializeInputs {
  const config::OpenAiChatImageUrlLimits& limits;
  const session::ImageStore& store;
  const std::set<std::string>& this_turn;
  std::set<std::string>& notices_shown;  // under the notice set's lock
  ui::UiSink& ui;
  ImageRequestCounters& counters;
};

// Replaces a valid "image://" attachment by an "image_url" part carrying a base64
// data URL (detail from the limits), checking the stored object against the
// declared fields and the limits. A problem gives an "unavailable" reason
// "{id}: {why}" (and the notice "Image attachment unavailable: image://{id} ({why})"
// once per id and session), or, for an image attached in this turn, the error
// "failed to materialize this-turn image {url}: {why}". Non-"image://" urls are left
// alone; a malformed id gives "invalid reference {url}" without a notice.
PartDecision materialize_image_attachment(Json& part, const MaterializeInputs& inputs);

// Replaces the part by the text "[image {format} {w}x{h}: {url}]" (compaction input).
PartDecision image_part_placeholder(Json& part);

// The pass over a request's messages: with an `unsupported` capability every
// attachment becomes the "capability disabled" text, else each is materialised.
// Holds the notice set's lock for the whole pass. Returns the changed messages or
// the first this-turn error (nothing is sent then). Without a store (null) the
// session takes no images, whatever the capability says. Blocking (reads and hashes
// files); run it on the blocking pool.
Result<std::vector<Json>> project_attachments_task(std::vector<Json> messages,
                                                   const ImageInputCapability& image_input,
                                                   const session::ImageStore* store,
                                                   const std::set<std::string>& this_turn,
                                                   ImageNoticeSet& notices, ui::UiSink& ui);
// The same for shared messages: only the messages holding an attachment are replaced.
Result<session::MessageList> project_attachments_task(session::MessageList messages,
                                                      const ImageInputCapability& image_input,
                                                      const session::ImageStore* store,
                                                      const std::set<std::string>& this_turn,
                                                      ImageNoticeSet& notices, ui::UiSink& ui);

// The tool-result text of an image read: "Image: {w}x{h} {mime} ({size}) — {source}\n
// [The image will be attached to the next model request.]", size as "{n} bytes",
// "{:.1} KB" or "{:.1} MB".
std::string describe_image_attachment(uint32_t width, uint32_t height, config::ImageMime mime,
                                      uint64_t size, std::string_view source);

// "image/png", "image/jpeg", "image/gif", "image/webp".
std::string_view mime_type(config::ImageMime mime);

}  // namespace vesk::llm
