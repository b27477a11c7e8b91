#include "core/session/compaction_cut.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "core/base/json_writer.h"
#include "core/base/saturate.h"
#include "core/base/token_estimate.h"
#include "core/config/agent_config.h"
#include "core/session/stored_message.h"

namespace vesk::session {
namespace {

uint64_t message_tokens(const Json& message) {
  uint64_t bytes = 0;
  try {
    bytes = json::dump(message).size();
  } catch (const std::exception&) {
    bytes = 0;  // a message that cannot be written counts as empty
  }
  return std::max<uint64_t>(base::tokens_for_bytes(bytes), 1);
}
// A shared message keeps its estimate (the same count).
uint64_t message_tokens(const MessageRef& message) { return message->estimate_tokens(); }

const Json& value_of(const Json& message) { return message; }
const Json& value_of(const MessageRef& message) { return message->value(); }

template <class Message>
uint64_t estimate_tokens(std::span<const Message> messages) {
  uint64_t total = 0;
  for (const Message& m : messages) total = base::sat_add(total, message_tokens(m));
  return total;
}

constexpr std::array<std::string_view, 4> kInjectedPrefixes = {
    "<todo-progress-reminder>", "<todo-final-reminder>", "<todo-sync", "[System note:"};

}  // namespace

bool is_forced_trigger(std::string_view trigger) {
  return trigger == "manual" || trigger == "overflow" || trigger == "preflight";
}

bool automatic_compaction_disabled(const config::AgentConfig& settings, std::string_view trigger) {
  return settings.max_context == 0 && (trigger == "auto" || trigger == "preflight");
}

uint64_t estimate_message_tokens(std::span<const Json> messages) {
  return estimate_tokens(messages);
}

uint64_t compaction_threshold(const config::AgentConfig& settings) {
  const unsigned pct = std::clamp<unsigned>(settings.context_compact_pct, 1, 100);
  const uint64_t max_context = settings.max_context;
  // floor(max_context * pct / 100) without overflow: pct <= 100.
  const uint64_t share = max_context / 100 * pct + max_context % 100 * pct / 100;
  const uint64_t reserve = settings.context_reserve_tokens;
  const uint64_t room = max_context > reserve ? max_context - reserve : 0;
  return std::min(room, share);
}

bool is_genuine_user_message(const Json& message) {
  if (!message.is_object()) return false;
  auto role = message.find("role");
  if (role == message.end() || !role->is_string() || role->get_ref<const std::string&>() != "user") {
    return false;
  }
  auto internal = message.find("internal");
  if (internal != message.end() && internal->is_boolean() && internal->get<bool>()) return false;
  if (message.contains("_vesk")) return false;
  auto content = message.find("content");
  if (content == message.end() || !content->is_string()) return false;
  const std::string& text = content->get_ref<const std::string&>();
  return std::none_of(kInjectedPrefixes.begin(), kInjectedPrefixes.end(),
                      [&](std::string_view p) { return text.starts_with(p); });
}

bool is_cut_boundary_message(const Json& message) {
  if (message.is_object()) {
    auto role = message.find("role");
    if (role != message.end() && role->is_string() &&
        role->get_ref<const std::string&>() == "assistant") {
      return true;
    }
  }
  return is_genuine_user_message(message);
}

namespace {

template <class Message>
size_t choose_cut(std::span<const Message> messages, uint64_t tail_budget) {
  const size_t len = messages.size();
  const auto m = [&](size_t i) -> const Json& { return value_of(messages[i]); };
  if (len < 2) return 0;

  // The tail from the end backwards until it fills the budget.
  size_t k = len;
  uint64_t sum = 0;
  for (size_t i = len; i-- > 0;) {
    sum = base::sat_add(sum, message_tokens(messages[i]));
    if (i == 0) return 0;  // the tail would be the whole conversation
    if (sum >= tail_budget) {
      k = i;
      break;
    }
  }

  // Back to a boundary; m[0] is never a cut.
  size_t cut = 0;
  for (size_t i = k; i >= 2; --i) {
    if (is_cut_boundary_message(m(i))) {
      cut = i;
      break;
    }
  }
  if (cut == 0 && is_cut_boundary_message(m(1))) cut = 1;

  // Keep two genuine user messages in the tail when the conversation has two.
  size_t genuine_total = 0;
  for (size_t i = 0; i < len; ++i) genuine_total += is_genuine_user_message(m(i)) ? 1 : 0;
  if (genuine_total < 2 || cut == 0) return cut;
  size_t in_tail = 0;
  for (size_t i = cut; i < len; ++i) in_tail += is_genuine_user_message(m(i)) ? 1 : 0;
  while (in_tail < 2) {
    if (cut == 0) return 0;
    --cut;
    if (is_genuine_user_message(m(cut))) ++in_tail;
  }
  return cut;
}

// The cut above, unless the tail it keeps is larger than `tail_limit`: then the cut is
// the boundary with the largest tail within the limit, or the last boundary when no
// tail fits. Such a cut may fall inside a turn, at the assistant message after a tool
// result, so a call and its result are never separated.
template <class Message>
size_t choose_limited_cut(std::span<const Message> messages, uint64_t tail_budget,
                          std::optional<uint64_t> tail_limit) {
  const size_t cut = choose_cut(messages, std::min(tail_budget, tail_limit.value_or(tail_budget)));
  if (!tail_limit || messages.size() < 2) return cut;
  // tails[i]: the estimate of messages[i ..]; falling as i grows.
  std::vector<uint64_t> tails(messages.size() + 1, 0);
  for (size_t i = messages.size(); i-- > 0;)
    tails[i] = base::sat_add(tails[i + 1], message_tokens(messages[i]));
  if (tails[cut] <= *tail_limit) return cut;
  size_t last_boundary = 0;
  for (size_t i = 1; i < messages.size(); ++i) {
    if (!is_cut_boundary_message(value_of(messages[i]))) continue;
    if (tails[i] <= *tail_limit) return i;
    last_boundary = i;
  }
  return last_boundary;
}

template <class Message>
bool savings_sufficient(std::span<const Message> messages, size_t cut) {
  const uint64_t total = estimate_tokens(messages);
  const uint64_t tail = estimate_tokens(messages.subspan(std::min(cut, messages.size())));
  const uint64_t savings = total > tail ? total - tail : 0;
  // savings * 10 >= total, without overflow.
  return total != 0 && savings >= total / 10 + (total % 10 != 0 ? 1 : 0);
}

}  // namespace

size_t choose_compaction_cut(std::span<const Json> messages, uint64_t tail_budget,
                             std::optional<uint64_t> tail_limit) {
  return choose_limited_cut(messages, tail_budget, tail_limit);
}

size_t choose_compaction_cut(std::span<const MessageRef> messages, uint64_t tail_budget,
                             std::optional<uint64_t> tail_limit) {
  return choose_limited_cut(messages, tail_budget, tail_limit);
}

bool compaction_savings_sufficient(std::span<const Json> messages, size_t cut) {
  return savings_sufficient(messages, cut);
}

bool compaction_savings_sufficient(std::span<const MessageRef> messages, size_t cut) {
  return savings_sufficient(messages, cut);
}

}  // namespace vesk::session
