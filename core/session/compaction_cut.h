// The pure part of the compaction decision: which triggers are forced, the local token
// estimate of messages, the threshold, the cut point with its boundary rules and the
// savings rule. Everything here works on values; the run that reads the session and
// the settings around it is core/agent/compactor.
//
// Token counts are unsigned 64-bit; every addition saturates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string_view>

#include "core/session/stored_message.h"

namespace vesk::config {
struct AgentConfig;
}

namespace vesk::session {

using Json = nlohmann::json;

// Skip reasons: a run that ends with one of these compacted nothing and failed nothing.
inline constexpr std::string_view kSkipDisabled = "automatic compaction disabled";
inline constexpr std::string_view kSkipBelowThreshold = "below threshold";
inline constexpr std::string_view kSkipEmpty = "empty";
inline constexpr std::string_view kSkipNoSafeBoundary = "no safe boundary";
inline constexpr std::string_view kSkipSavingsTooSmall = "savings too small";

// "manual", "overflow" and "preflight" (exact text) skip the threshold test.
bool is_forced_trigger(std::string_view trigger);
// With `max_context` 0 the triggers "auto" and "preflight" (exact text) never compact.
bool automatic_compaction_disabled(const config::AgentConfig& settings, std::string_view trigger);

// Per message ceil(bytes of its compact JSON / 3), at least 1; summed with saturation.
uint64_t estimate_message_tokens(std::span<const Json> messages);

// min(max_context - reserve (0 when negative), floor(max_context * pct / 100)) with the
// percentage clamped to 1..100.
uint64_t compaction_threshold(const config::AgentConfig& settings);

// A user message that a person wrote: a text content, not internal, no `_vesk`
// member, and not one of the injected reminder or note texts.
bool is_genuine_user_message(const Json& message);
// An assistant message or a genuine user message: where a kept tail may begin.
bool is_cut_boundary_message(const Json& message);

// The index of the first message kept when the messages after it fill `tail_budget`
// tokens, moved to a boundary and back far enough to keep two genuine user messages;
// 0 when nothing can be cut. With a `tail_limit` the tail never grows beyond it for
// those two rules: a tail over the limit is shortened to the boundary with the largest
// tail within it (the last boundary when none is), even inside a turn.
size_t choose_compaction_cut(std::span<const Json> messages, uint64_t tail_budget,
                             std::optional<uint64_t> tail_limit = std::nullopt);
// The same over shared messages, from the estimates they keep.
size_t choose_compaction_cut(std::span<const MessageRef> messages, uint64_t tail_budget,
                             std::optional<uint64_t> tail_limit = std::nullopt);

// Whether the messages before `cut` make up at least a tenth of the whole estimate.
bool compaction_savings_sufficient(std::span<const Json> messages, size_t cut);
bool compaction_savings_sufficient(std::span<const MessageRef> messages, size_t cut);

}  // namespace vesk::session
