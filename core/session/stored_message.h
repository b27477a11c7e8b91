// A conversation message held as a value that never changes once made, shared by the
// conversation store's cache, a turn's working list and every request built from it.
// What the requests derive from a message (its compact JSON text, the token estimate
// of that text, its digest, the wire projection of the model client) is computed on
// first use and kept with the message, so that a request over a long conversation
// costs one pass over these kept parts instead of serialising every message again.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

namespace vesk::session {

using Json = nlohmann::json;
using MessageDigest = std::array<uint8_t, 32>;

class StoredMessage {
 public:
  explicit StoredMessage(Json value);
  // `compact` is the compact JSON text of `value` (as json::dump writes it).
  StoredMessage(Json value, std::string compact);
  StoredMessage(const StoredMessage&) = delete;
  StoredMessage& operator=(const StoredMessage&) = delete;

  const Json& value() const { return value_; }
  // The compact JSON text (keys in the value's order, no spaces).
  const std::string& compact_text() const;
  // ceil(bytes of the compact text / 3), at least 1.
  uint64_t estimate_tokens() const;
  // SHA-256 of the compact text.
  const MessageDigest& digest() const;
  // Whether the "content" array holds a part whose "type" is "tool_attachment" (an
  // image the requests materialise or demote) or "image_url" (a materialised one).
  bool has_attachment() const { return has_attachment_; }
  bool has_image_url() const { return has_image_url_; }

  // One value that a later stage derives from the message: made by `make` on the first
  // call and kept as long as the message; later calls return it whatever their `make`.
  // Only one kind of value may be kept per message (the model client's wire projection).
  const std::shared_ptr<const void>& derived(
      const std::function<std::shared_ptr<const void>(const Json&)>& make) const;

 private:
  // Runs `make` unless `done` is set, once among all callers; afterwards a call costs one
  // atomic load.
  template <class Make>
  void once(std::atomic<bool>& done, const Make& make) const {
    if (done.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mu_);
    if (done.load(std::memory_order_relaxed)) return;
    make();
    done.store(true, std::memory_order_release);
  }

  Json value_;
  bool has_attachment_ = false;
  bool has_image_url_ = false;
  mutable std::mutex mu_;  // held while a kept part is made
  mutable std::atomic<bool> compact_done_{false};
  mutable std::string compact_;
  mutable std::atomic<bool> digest_done_{false};
  mutable MessageDigest digest_{};
  mutable std::atomic<bool> derived_done_{false};
  mutable std::shared_ptr<const void> derived_;
};

using MessageRef = std::shared_ptr<const StoredMessage>;
using MessageList = std::vector<MessageRef>;

MessageRef make_message(Json value);
MessageList make_message_list(std::vector<Json> values);
// Copies of the values, for callers that change them.
std::vector<Json> message_values(std::span<const MessageRef> messages);

}  // namespace vesk::session
