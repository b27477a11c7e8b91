/*
 * Keeps one immutable list of JSON definitions behind a shared pointer, so copies of a
 * ToolDefinitions share both the list and the two texts derived from it. Each text is made under a
 * lock the first time it is asked for, and later calls return the stored string.
 */
#include "core/llm/tool_definitions.h"

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/base/json_writer.h"
#include "core/llm/projection.h"

namespace vesk::llm {

struct ToolDefinitions::Shared {
  explicit Shared(std::vector<Json> v) : items(std::move(v)) {}

  // `text` made by `make` on first use; afterwards one atomic load.
  template <class Make>
  const std::string& once(std::atomic<bool>& done, std::string& text, const Make& make) const {
    if (!done.load(std::memory_order_acquire)) {
      std::lock_guard lock(mu);
      // Checked again because another thread may have made the text while this one waited for the
      // lock; without it, `make` would append a second copy.
      if (!done.load(std::memory_order_relaxed)) {
        make(text);
        // Set only after the text is complete: the release store pairs with the acquire load
        // above, so lock-free readers see the whole string.
        done.store(true, std::memory_order_release);
      }
    }
    return text;
  }

  const std::vector<Json> items;
  mutable std::mutex mu;  // held while a text is made
  mutable std::atomic<bool> wire_done{false};
  mutable std::string wire;
  mutable std::atomic<bool> compact_done{false};
  mutable std::string compact;
};

ToolDefinitions::ToolDefinitions() : ToolDefinitions(std::vector<Json>()) {}

ToolDefinitions::ToolDefinitions(std::vector<Json> items)
    : shared_(std::make_shared<const Shared>(std::move(items))) {}

ToolDefinitions::ToolDefinitions(std::initializer_list<Json> items)
    : ToolDefinitions(std::vector<Json>(items)) {}

const std::vector<Json>& ToolDefinitions::items() const { return shared_->items; }
bool ToolDefinitions::empty() const { return items().empty(); }
size_t ToolDefinitions::size() const { return items().size(); }

const std::string& ToolDefinitions::wire_text() const {
  return shared_->once(shared_->wire_done, shared_->wire,
                       [this](std::string& out) { append_wire_tools(out, items()); });
}

const std::string& ToolDefinitions::compact_text() const {
  return shared_->once(shared_->compact_done, shared_->compact, [this](std::string& out) {
    // No items give "[]"; two items a and b give "[a,b]".
    out += '[';
    for (size_t i = 0; i < items().size(); ++i) {
      if (i > 0) out += ',';
      json::dump_to(out, items()[i]);
    }
    out += ']';
  });
}

bool ToolDefinitions::operator==(const ToolDefinitions& other) const {
  return shared_ == other.shared_ || items() == other.items();
}

}  // namespace vesk::llm
