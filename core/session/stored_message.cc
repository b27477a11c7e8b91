/*
 * Wraps a message's JSON and computes what is derived from it at most once per message. The
 * attachment flags are settled in the constructor, while the text, digest and derived value are
 * filled in lazily through `once`, under a mutex they share. Digest and token estimate both start
 * from the compact text, so asking for either one makes that text first.
 */
#include "core/session/stored_message.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "core/base/hash.h"
#include "core/base/json_writer.h"
#include "core/base/token_estimate.h"

namespace vesk::session {
namespace {

bool is_part_of_type(const Json& part, std::string_view type) {
  if (!part.is_object()) return false;
  const auto it = part.find("type");
  return it != part.end() && it->is_string() && it->get_ref<const std::string&>() == type;
}

}  // namespace

StoredMessage::StoredMessage(Json value) : value_(std::move(value)) {
  // A message that is no object, or whose content is a plain string, keeps both flags false.
  if (!value_.is_object()) return;
  const auto content = value_.find("content");
  if (content == value_.end() || !content->is_array()) return;
  for (const Json& part : *content) {
    has_attachment_ = has_attachment_ || is_part_of_type(part, "tool_attachment");
    has_image_url_ = has_image_url_ || is_part_of_type(part, "image_url");
  }
}

// The given text is taken without comparing it to `value`; digest and token estimate follow the
// text, so a differing one would change both.
StoredMessage::StoredMessage(Json value, std::string compact) : StoredMessage(std::move(value)) {
  compact_ = std::move(compact);
  compact_done_.store(true, std::memory_order_release);
}

const std::string& StoredMessage::compact_text() const {
  once(compact_done_, [this] { compact_ = json::dump(value_); });
  return compact_;
}

uint64_t StoredMessage::estimate_tokens() const {
  const uint64_t bytes = compact_text().size();
  return std::max<uint64_t>(base::tokens_for_bytes(bytes), 1);
}

const MessageDigest& StoredMessage::digest() const {
  // The mutex is not recursive: asking for the text inside the lambda would deadlock whenever the
  // text was not made yet.
  const std::string& text = compact_text();  // before the lock, which it may take itself
  once(digest_done_, [&] { digest_ = hash::sha256(text); });
  return digest_;
}

const std::shared_ptr<const void>& StoredMessage::derived(
    const std::function<std::shared_ptr<const void>(const Json&)>& make) const {
  // `make` runs with the message's mutex held, so it must not call `compact_text`, `digest` or
  // `derived` on the same message. If it throws, the done flag stays unset and the next call tries
  // again.
  once(derived_done_, [&] { derived_ = make(value_); });
  return derived_;
}

MessageRef make_message(Json value) { return std::make_shared<const StoredMessage>(std::move(value)); }

MessageList make_message_list(std::vector<Json> values) {
  MessageList out;
  out.reserve(values.size());
  for (Json& v : values) out.push_back(make_message(std::move(v)));
  return out;
}

std::vector<Json> message_values(std::span<const MessageRef> messages) {
  std::vector<Json> out;
  out.reserve(messages.size());
  for (const MessageRef& m : messages) out.push_back(m->value());
  return out;
}

}  // namespace vesk::session
