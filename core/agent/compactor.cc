#include "core/agent/compactor.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <map>
#include <numeric>
#include <nlohmann/json.hpp>
#include <span>
#include <unordered_set>

#include "core/agent/input_budget.h"
#include "core/agent/prefix.h"
#include "core/agent/stream.h"
#include "core/agent/tool_signals.h"
#include "core/agent/window_retry.h"
#include "core/agent/turn.h"
#include "core/base/fileops.h"
#include "core/base/json_writer.h"
#include "core/base/redact.h"
#include "core/base/saturate.h"
#include "core/base/text.h"
#include "core/base/token_estimate.h"
#include "core/base/time.h"
#include "core/cancel.h"
#include "core/config/validate.h"
#include "core/llm/client.h"
#include "core/llm/estimate.h"
#include "core/llm/image_projection.h"
#include "core/llm/projection.h"
#include "core/llm/send.h"
#include "core/runtime/handle.h"
#include "core/session/compaction_cut.h"
#include "core/session/event_log.h"
#include "core/session/state_file.h"
#include "core/session/usage_ledger.h"
#include "core/tools/artifacts.h"

namespace vesk::agent {
namespace {

constexpr std::string_view kSummarizerSystem =
    "Summarize coding-agent history for a later model. Preserve user goals, constraints, "
    "decisions, progress, blockers, file changes, commands, errors, pending work, and exact "
    "identifiers. Do not continue the task.";

constexpr std::string_view kMergeInstruction =
    "Merge the conversation history above into one checkpoint. Preserve the current user goals, "
    "constraints, decisions, progress, blockers, file changes, commands, errors, pending work and "
    "exact identifiers. An earlier <compacted-summary>, if present, is established background: "
    "merge it with the newer history. Write these seven fields, each non-empty, in this order: "
    "Task focus:, Latest request:, Progress:, Errors:, Decisions:, Tool evidence:, Reflections: "
    "(write (none) for a field without content). Start directly with \"Task focus:\". Use no code "
    "fences, do not continue the task and do not call tools.";

constexpr std::string_view kInterrupted = "compaction interrupted";

Json internal_user_message(std::string content) {
  Json m = Json::object();
  m["content"] = std::move(content);
  m["internal"] = true;
  m["role"] = "user";
  return m;
}

std::string member_text(const Json& obj, std::string_view key, std::string_view fallback) {
  if (!obj.is_object()) return std::string(fallback);
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::string(fallback);
  return it->get<std::string>();
}

uint64_t member_u64(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return 0;
  return it->is_number_unsigned() ? it->get<uint64_t>()
                                  : static_cast<uint64_t>(std::max<int64_t>(it->get<int64_t>(), 0));
}

std::string image_text(const Json& part) {
  return fmt::format("[image {} {}x{}: {}]", member_text(part, "format", "?"),
                     member_u64(part, "width"), member_u64(part, "height"),
                     member_text(part, "url", "?"));
}

// Replaces every tool_attachment part of `messages` by its text form.
std::vector<Json> attachments_as_text(std::vector<Json> messages) {
  for (Json& m : messages) {
    (void)llm::project_tool_attachments(m, [](Json& part) -> llm::PartDecision {
      part = Json{{"text", image_text(part)}, {"type", "text"}};
      return llm::KeepPart{};
    });
  }
  return messages;
}

// The settings of the summary request: the agent's, with the compaction's output limit
// as all that is held back for the answer.
config::AgentConfig summary_request_settings(const config::AgentConfig& agent) {
  config::AgentConfig s = agent;
  s.max_context = 0;  // request_max_tokens then sends max_tokens as it is
  s.max_tokens = std::max<int32_t>(agent.context_compact_max_output_tokens, 1);
  s.context_reserve_tokens = static_cast<uint64_t>(s.max_tokens);
  return s;
}

// The input budget of a summary request: `max_context` less its output limit and the
// window's margin (window_margin), and within a server window the session learned, that
// window less the answer's share of it (llm::answer_share) and its margin. None with
// neither.
std::optional<uint64_t> summary_input_budget(const runtime::SessionContext& session,
                                             const config::AgentConfig& s) {
  const auto out = static_cast<uint64_t>(std::max<int32_t>(s.context_compact_max_output_tokens, 1));
  std::optional<uint64_t> budget;
  if (s.max_context != 0) {
    const uint64_t held = out + window_margin(s.max_context);
    budget = s.max_context > held ? s.max_context - held : 0;
  }
  const uint64_t window = learned_server_window(session);
  if (window != 0) {
    const uint64_t within = server_window_input_budget(summary_request_settings(s), window);
    budget = budget ? std::min(*budget, within) : within;
  }
  return budget;
}

// The largest tail a compaction keeps, when there is an input budget: half of what the
// system prompt and the tool definitions leave of that budget (config::kept_tail_share),
// so that the next request holds them, the tail, the checkpoint and what the turn adds.
// With the default settings the tail budget is below it; within a small window (16,384
// tokens, of which every tool's definitions take half) it is not.
std::optional<uint64_t> kept_tail_limit(runtime::SessionContext& session,
                                        const config::AgentConfig& s) {
  const std::optional<uint64_t> budget = compaction_input_budget(session, s);
  if (!budget) return std::nullopt;
  return config::kept_tail_share(*budget, fixed_request_tokens(session).value_or(0));
}

// The largest summary a compaction keeps, in tokens, when there is an input budget: a
// quarter of what the system prompt and the tool definitions leave of it, beside the
// kept tail's half (kept_tail_limit), so that the next request holds them, the
// checkpoint, the tail and what the turn adds. Within a small window (16,384 tokens, of
// which every tool's definitions take half) a summary as long as its output limit allows
// would fill that room alone.
std::optional<uint64_t> kept_summary_limit(runtime::SessionContext& session,
                                           const config::AgentConfig& s) {
  const std::optional<uint64_t> budget = compaction_input_budget(session, s);
  if (!budget) return std::nullopt;
  const uint64_t fixed = fixed_request_tokens(session).value_or(0);
  return std::max<uint64_t>((*budget > fixed ? *budget - fixed : 0) / 4, 1);
}

session::MessageList copy_deferred(runtime::SessionContext& session) {
  std::lock_guard lock(session.deferred_legacy_messages.mu);
  session::MessageList out;
  for (const session::JsonValue& m : session.deferred_legacy_messages.messages) {
    out.push_back(session::make_message(m.get()));
  }
  return out;
}

uint64_t projection_generation(const runtime::SessionContext& session) {
  return session.compaction ? session.compaction->projection_generation() : 0;
}

// The first index of the messages before which every tool_use has its result among them.
size_t safe_aligned_prefix(std::span<const session::MessageRef> messages, size_t k) {
  const size_t limit = std::min(messages.size(), k);
  const auto content_of = [](const Json& m) -> const Json* {
    if (!m.is_object()) return nullptr;
    const auto it = m.find("content");
    return it != m.end() && it->is_array() ? &*it : nullptr;
  };
  const auto is_block = [](const Json& block, std::string_view type) {
    if (!block.is_object()) return false;
    const auto it = block.find("type");
    return it != block.end() && it->is_string() && it->get_ref<const std::string&>() == type;
  };
  std::unordered_set<std::string_view> answered;
  for (size_t i = 0; i < limit; ++i) {
    const Json* content = content_of(messages[i]->value());
    if (content == nullptr) continue;
    for (const Json& block : *content) {
      if (!is_block(block, "tool_result")) continue;
      const auto id = block.find("tool_use_id");
      answered.insert(id != block.end() && id->is_string()
                          ? std::string_view(id->get_ref<const std::string&>())
                          : std::string_view());
    }
  }
  for (size_t i = 0; i < limit; ++i) {
    const Json& m = messages[i]->value();
    if (member_text(m, "role", "") != "assistant") continue;
    const Json* content = content_of(m);
    if (content == nullptr) continue;
    for (const Json& block : *content) {
      if (!is_block(block, "tool_use")) continue;
      const auto id = block.find("id");
      if (id == block.end() || !id->is_string() || id->get_ref<const std::string&>().empty() ||
          !answered.contains(id->get_ref<const std::string&>())) {
        return i;
      }
    }
  }
  return k;
}

// The cache-aligned request, or the reason why there is none.
std::expected<CompactionRequest, std::string> try_aligned(
    runtime::SessionContext& session, const session::MessageList& prefix_list,
    const session::MessageList& active, size_t cut, const config::AgentConfig& settings,
    std::string_view model_id) {
  std::shared_ptr<const llm::AgentRequestRecord> record;
  if (session.request_baseline) {
    std::lock_guard lock(session.request_baseline->mu);
    record = session.request_baseline->latest_request;
  }
  if (!record) return std::unexpected("no_recent_agent_request");
  if (record->model_id != model_id) return std::unexpected("model_changed");
  if (!session.provider || record->cache_domain != session.provider->provider_name()) {
    return std::unexpected("cache_domain_changed");
  }
  if (record->projection_generation != projection_generation(session)) {
    return std::unexpected("projection_generation_changed");
  }
  if (!record->request_snapshot) return std::unexpected("backend_projection_unavailable");
  const llm::DigestedRequestSnapshot& recorded = *record->request_snapshot;

  session::MessageList candidates = prefix_list;
  for (session::MessageRef& m : llm::demote_earlier_images(active)) candidates.push_back(std::move(m));
  const size_t n = prefix_list.size() + cut;
  llm::ChatRequest request{.model = std::string(model_id),
                           .url = session.endpoint,
                           .api_key = settings.api_key,
                           .system_prompt = record->system_prompt,
                           .messages = std::move(candidates),
                           .tools = record->tools,
                           .max_tokens = llm::request_max_tokens(settings)};
  auto snapshot = session.provider->provider_request_snapshot(request, n);
  if (!snapshot) return std::unexpected("backend_projection_unavailable");
  if (snapshot->model != recorded.model) return std::unexpected("model_changed");
  if (snapshot->system_prompt != recorded.system_prompt || snapshot->tools != recorded.tools) {
    return std::unexpected("system_tools_changed");
  }
  if (snapshot->messages.size() != n) return std::unexpected("source_boundary_unproven");

  size_t k = 0;
  while (k < snapshot->messages.size() && k < recorded.message_digests.size() &&
         snapshot->messages[k]->digest() == recorded.message_digests[k]) {
    ++k;
  }
  const size_t a = safe_aligned_prefix(snapshot->messages, k);
  if (a == 0) return std::unexpected("no_safe_message_prefix");

  CompactionRequest out;
  out.system = snapshot->system_prompt;
  out.tools = snapshot->tools;
  const auto aligned_end = snapshot->messages.begin() + static_cast<std::ptrdiff_t>(a);
  out.messages.assign(snapshot->messages.begin(), aligned_end);
  auto aligned_estimate = llm::estimate_request_tokens(out.messages, out.system, out.tools);
  if (!aligned_estimate) {
    return std::unexpected(fmt::format("aligned_estimate_failed:{}", aligned_estimate.error().message()));
  }
  if (aligned_end != snapshot->messages.end()) {
    std::vector<Json> suffix =
        session::message_values(std::span(aligned_end, snapshot->messages.end()));
    if (settings.context_compact_input_reduction) {
      out.messages.push_back(session::make_message(internal_user_message(
          fmt::format("<compaction-uncached-suffix>\n{}\n</compaction-uncached-suffix>",
                      reduced_history_transcript(suffix)))));
    } else {
      for (Json& m : attachments_as_text(std::move(suffix))) {
        out.messages.push_back(session::make_message(std::move(m)));
      }
    }
  }
  out.messages.push_back(session::make_message(compaction_merge_instruction()));
  if (const std::optional<uint64_t> budget = summary_input_budget(session, settings)) {
    auto whole = llm::estimate_request_tokens(out.messages, out.system, out.tools);
    if (!whole) return std::unexpected(fmt::format("aligned_estimate_failed:{}", whole.error().message()));
    if (*whole > *budget) return std::unexpected("aligned_input_over_budget");
  }
  out.input_mode = a == n ? "cache_aligned" : "partial_aligned";
  out.aligned_messages = a;
  out.aligned_estimated_tokens = *aligned_estimate;
  out.reduced_suffix_messages = n - a;
  return out;
}

// Counts of a usage fit in signed 64 bits, as do their partial sums.
std::optional<uint64_t> input_size(const session::TokenUsage& u) {
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (u.input_tokens > kMax || u.cache_read_tokens > kMax || u.cache_creation_tokens > kMax) {
    return std::nullopt;
  }
  const uint64_t first = u.input_tokens + u.cache_read_tokens;
  if (first > kMax) return std::nullopt;
  const uint64_t total = first + u.cache_creation_tokens;
  if (total > kMax) return std::nullopt;
  return total;
}

bool snapshots_match(const llm::DigestedRequestSnapshot& recorded,
                     const std::optional<llm::RequestSnapshot>& current) {
  if (!current) return false;
  if (current->model != recorded.model || current->system_prompt != recorded.system_prompt ||
      current->tools != recorded.tools ||
      current->messages.size() < recorded.message_digests.size()) {
    return false;
  }
  for (size_t i = 0; i < recorded.message_digests.size(); ++i) {
    if (current->messages[i]->digest() != recorded.message_digests[i]) return false;
  }
  return true;
}

void emit_blocking(runtime::SessionContext& session, session::SessionEvent event) {
  if (!session.events.log_events) return;
  session::emit_event_blocking(session.events.event_log, std::move(event));
}

}  // namespace

// ---- Pressure and baseline ----

namespace {

// compaction_pressure, with a null `snapshot` taken as one that matches the baseline's.
ContextPressure pressure_of(runtime::SessionContext& session, std::string_view trigger,
                            uint64_t local_tokens, std::string_view model_id,
                            const std::optional<std::string>& prefix_digest,
                            const std::optional<llm::RequestSnapshot>* snapshot) {
  ContextPressure local{false, std::nullopt, "local_fallback", local_tokens};
  if (trigger == "preflight") {
    local.pressure_source = "local_preflight";
    return local;
  }
  if (trigger != "auto" || !session.request_baseline) return local;
  std::lock_guard lock(session.request_baseline->mu);
  const llm::RequestBaseline& b = *session.request_baseline;
  if (!b.baseline_request || b.baseline_input_tokens < 0) return local;
  const llm::AgentRequestRecord& r = *b.baseline_request;
  if (r.model_id != model_id) return local;
  if (!prefix_digest || !r.prefix_digest || *prefix_digest != *r.prefix_digest) return local;
  if (r.projection_generation != projection_generation(session)) return local;
  if (!session.provider || !session.provider->provider_usage_calibrates()) return local;
  if (snapshot != nullptr && r.request_snapshot && !snapshots_match(*r.request_snapshot, *snapshot)) {
    return local;
  }

  const auto provider = static_cast<uint64_t>(b.baseline_input_tokens);
  // local + provider - recorded local, clamped to 0 .. largest u64.
  uint64_t clamped = 0;
  if (local_tokens >= r.local_tokens) {
    clamped = base::sat_add(local_tokens - r.local_tokens, provider);
  } else {
    const uint64_t shrink = r.local_tokens - local_tokens;
    clamped = provider > shrink ? provider - shrink : 0;
  }
  return ContextPressure{true, provider, "provider_calibrated", clamped};
}

}  // namespace

ContextPressure compaction_pressure(runtime::SessionContext& session, std::string_view trigger,
                                    uint64_t local_tokens, std::string_view model_id,
                                    const std::optional<std::string>& prefix_digest,
                                    const std::optional<llm::RequestSnapshot>& snapshot) {
  return pressure_of(session, trigger, local_tokens, model_id, prefix_digest, &snapshot);
}

bool pressure_may_reach_threshold(runtime::SessionContext& session, std::string_view trigger,
                                  uint64_t local_tokens, std::string_view model_id,
                                  const std::optional<std::string>& prefix_digest) {
  if (session::is_forced_trigger(trigger)) return true;
  const uint64_t threshold = session::compaction_threshold(session.config);
  // The pressure is either the local estimate (no snapshot, or one that does not match)
  // or the calibrated one: below the threshold only when both are.
  const uint64_t calibrated =
      pressure_of(session, trigger, local_tokens, model_id, prefix_digest, nullptr).tokens;
  return std::max(local_tokens, calibrated) >= threshold;
}

void record_provider_usage_baseline(runtime::SessionContext& session,
                                    const session::TokenUsage& usage) {
  const std::optional<uint64_t> size = input_size(usage);
  if (!size || !session.request_baseline) return;
  std::lock_guard lock(session.request_baseline->mu);
  llm::RequestBaseline& b = *session.request_baseline;
  if (!b.latest_request || b.latest_request->projection_generation != projection_generation(session)) {
    return;
  }
  b.baseline_request = b.latest_request;
  b.baseline_input_tokens = static_cast<int64_t>(*size);
}

// ---- Messages and texts ----

std::string strip_ds_tags(std::string_view text) {
  static const RE2 kTag("</?ds_\\w+[^>]*>");
  std::string out(text);
  RE2::GlobalReplace(&out, kTag, "");
  return out;
}

Json compaction_checkpoint_message(std::string_view summary) {
  return internal_user_message(fmt::format(
      "This is an automatically generated checkpoint condensing an earlier span of the "
      "conversation. Treat it as established background and continue from the messages that "
      "follow without acknowledging the checkpoint.\n\n<compacted-summary>\n{}\n</compacted-summary>",
      text::trim(summary)));
}

Result<std::optional<Json>> active_plan_checkpoint_message(const runtime::SessionContext& session) {
  const std::string path = session.paths.plan_path.string();
  base::FileOps& ops = session.file_ops ? *session.file_ops : *base::real_file_ops();
  auto read = ops.read_file(path, session::kMaxStateFileBytes);
  if (!read) {
    if (read.error().is_not_found()) return std::optional<Json>();
    return failf("cannot read active plan checkpoint {}: {}", path, read.error().message());
  }
  if (!text::is_valid_utf8(*read)) {
    return failf("cannot read active plan checkpoint {}: stream did not contain valid UTF-8", path);
  }
  const std::string_view trimmed = text::trim(*read);
  if (trimmed.empty()) return std::optional<Json>();
  return std::optional<Json>(internal_user_message(
      fmt::format("<active-plan-checkpoint>\n{}\n</active-plan-checkpoint>", trimmed)));
}

Json compaction_merge_instruction() { return internal_user_message(std::string(kMergeInstruction)); }

std::string shorten_tool_content(std::string_view text, size_t limit) {
  const size_t chars = text::char_count(text);
  if (chars <= limit) return std::string(text);
  const size_t budget = limit > 30 ? limit - 30 : 0;
  const size_t head = budget * 2 / 3;
  const size_t tail = budget - head;
  const std::string_view tail_text = text.substr(text::prefix_chars(text, chars - tail).size());
  return std::string(text::prefix_chars(text, head)) + "\n... tool content reduced ...\n" +
         std::string(tail_text);
}

namespace {

// The one-line summary of a tool call's input in the reduced transcript.
std::string tool_input_summary(std::string_view name, const Json& input) {
  auto text_of = [&](std::string_view key) -> std::optional<std::string> {
    if (!input.is_object()) return std::nullopt;
    auto it = input.find(key);
    if (it == input.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  std::optional<std::string> summary;
  if (name == "Read" || name == "Edit" || name == "Write") {
    if (auto v = text_of("path")) summary = "path=" + *v;
  } else if (name == "Bash") {
    if (auto v = text_of("command")) summary = "command=" + *v;
  } else if (name == "Grep") {
    summary = fmt::format("pattern={} path={}", text_of("pattern").value_or(""),
                          text_of("path").value_or(""));
  } else if (name == "Glob") {
    if (auto v = text_of("pattern")) summary = "pattern=" + *v;
  } else if (name == "Python" || name == "PythonSandbox") {
    if (auto v = text_of("script")) {
      summary = "script=" + *v;
    } else if (auto f = text_of("script_file")) {
      summary = "script=" + *f;
    }
  }
  if (!summary) summary = json::dump(input);
  return shorten_tool_content(*summary, 1000);
}

// A tool result of the reduced transcript: at most 2000 characters, keeping the lines
// that need attention when it has to be cut.
std::string reduced_tool_result(std::string_view result) {
  if (text::char_count(result) <= 2000) return std::string(result);
  std::string evidence;
  size_t pos = 0;
  while (pos <= result.size()) {
    size_t end = result.find('\n', pos);
    if (end == std::string_view::npos) end = result.size();
    const std::string_view line = result.substr(pos, end - pos);
    if (needs_attention(line)) {
      if (!evidence.empty()) evidence += '\n';
      evidence += line;
    }
    pos = end + 1;
  }
  if (evidence.empty()) return shorten_tool_content(result, 2000);
  evidence = shorten_tool_content(evidence, 1000);
  const size_t e = text::char_count(evidence);
  const size_t keep = 2000 > e + 64 ? 2000 - (e + 64) : 0;
  return fmt::format("{}\n... extracted evidence ...\n{}", shorten_tool_content(result, keep),
                     evidence);
}

void append_text_entry(std::string& out, std::string_view role, std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return;
  out += fmt::format("[{}]\n{}\n", role, trimmed);
}

}  // namespace

std::string reduced_history_transcript(const std::vector<Json>& messages) {
  std::string out = "<conversation>\n";
  for (const Json& m : messages) {
    if (!m.is_object()) continue;
    const std::string role = member_text(m, "role", "unknown");
    auto content = m.find("content");
    if (content == m.end()) continue;
    if (content->is_string()) {
      append_text_entry(out, role, content->get_ref<const std::string&>());
      continue;
    }
    if (!content->is_array()) continue;
    for (const Json& part : *content) {
      if (!part.is_object()) continue;
      const std::string type = member_text(part, "type", "");
      if (type == "text") {
        append_text_entry(out, role, member_text(part, "text", ""));
      } else if (type == "tool_use") {
        const std::string name = member_text(part, "name", "unknown");
        const Json input = part.contains("input") ? part["input"] : Json();
        out += fmt::format("[tool {} id={}] {}\n", name, member_text(part, "id", "unknown"),
                           tool_input_summary(name, input));
      } else if (type == "tool_result") {
        auto c = part.find("content");
        const std::string_view result =
            c != part.end() && c->is_string() ? text::trim(c->get_ref<const std::string&>()) : "";
        out += fmt::format("[tool_result id={}] {}\n", member_text(part, "tool_use_id", "unknown"),
                           reduced_tool_result(result));
      } else if (type == "tool_attachment") {
        out += image_text(part) + "\n";
      }
    }
  }
  out += "</conversation>";
  return out;
}

namespace {

// The note that stands in a summary for the `omitted` oldest messages of its span that
// did not fit the summary request.
std::string omitted_history_note(size_t omitted) {
  if (omitted == 0) return {};
  return fmt::format(
      "[{} older message(s) did not fit the summary input budget and were left out "
      "of this checkpoint; session://current/history still holds them.]",
      omitted);
}

// What stands in a summary request for a tool result `text` left out of it: where it
// is kept whole, the artifact that its note names when it was cut to one.
std::string result_left_out(std::string_view text) {
  if (const std::optional<std::string> artifact = tools::noted_artifact(text)) {
    return fmt::format("[this result did not fit the summary input budget and was left out; "
                       "it is kept whole at artifact://{}]",
                       *artifact);
  }
  return "[this result did not fit the summary input budget and was left out; "
         "session://current/history still holds it]";
}

// Whether `part` is a tool_result part with a text content.
bool is_result_text(const Json& part) {
  if (member_text(part, "type", "") != "tool_result") return false;
  const auto text = part.find("content");
  return text != part.end() && text->is_string();
}

// The tool_result parts of `m` with a text content, in order.
template <class J>
std::vector<J*> result_parts(J& m) {
  std::vector<J*> out;
  const auto content = m.is_object() ? m.find("content") : m.end();
  if (!m.is_object() || content == m.end() || !content->is_array()) return out;
  for (J& part : *content) {
    if (is_result_text(part)) out.push_back(&part);
  }
  return out;
}

// `m` with the text of each of its tool results replaced by result_left_out.
Json without_results(Json m) {
  for (Json* part : result_parts(m)) {
    Json& text = (*part)["content"];
    text = result_left_out(text.get_ref<const std::string&>());
  }
  return m;
}

// Keeps each message of `history` within a quarter of the summary input budget
// `budget`, as new results and prompts are kept when they are stored (MessageFitter):
// one oversized message then no longer pushes the rest of the history out. Fails with
// the storage error of a listing the disk refused (MessageFitter::storage_failure).
Status shorten_oversized_messages(runtime::SessionContext& session, std::vector<Json>& history,
                                  uint64_t budget) {
  MessageFitter fitter(session, budget);
  for (Json& m : history) {
    if (std::optional<Json> fitted = fitter.fit(m)) m = std::move(*fitted);
  }
  if (const std::optional<Error>& failure = fitter.storage_failure()) return fail(*failure);
  return {};
}

// The bytes that the wire projection of `messages` (no system prompt) takes: the
// estimator's own measure of them.
uint64_t list_wire_size(std::span<const Json> messages) {
  std::string text;
  llm::append_wire_messages(text, messages, "");
  return text.size();
}

// What each message of a history costs a summary request, in the bytes the request
// estimate counts, as it is sent whole and with its tool results left out. In a raw
// request: its wire projection and a comma; a message with tool results also carries
// the calls of the message before it, which the projection sends only when they are
// answered (a plan never parts the two: the kept history starts at a boundary). In a
// reduced one: its entry of the transcript, as the transcript's JSON string carries it.
struct MessageCosts {
  std::vector<uint64_t> whole;
  std::vector<uint64_t> without_results;
};

uint64_t wire_size(const Json& message) { return list_wire_size(std::span(&message, 1)); }

// The cost of `m` alone (the note of left-out messages too) in a request of that form.
uint64_t message_cost(const Json& m, bool reduced) {
  if (!reduced) return wire_size(m) - 1;  // the brackets, and a comma after it
  const uint64_t wrapper = wire_size(internal_user_message(reduced_history_transcript({})));
  const uint64_t entry = wire_size(internal_user_message(reduced_history_transcript({m})));
  return entry > wrapper ? entry - wrapper : 0;
}

MessageCosts message_costs(const std::vector<Json>& history, bool reduced) {
  MessageCosts out;
  out.whole.reserve(history.size());
  out.without_results.reserve(history.size());
  for (size_t i = 0; i < history.size(); ++i) {
    const Json& m = history[i];
    const bool has_results = !result_parts(m).empty();
    if (reduced || !has_results || i == 0) {
      out.whole.push_back(message_cost(m, reduced));
      out.without_results.push_back(has_results ? message_cost(without_results(m), reduced)
                                                : out.whole.back());
      continue;
    }
    // With the message before it, less that message alone (as it was counted).
    const uint64_t before = wire_size(history[i - 1]);
    const std::array<Json, 2> pair{history[i - 1], m};
    const std::array<Json, 2> pair_without{history[i - 1], without_results(m)};
    const uint64_t whole = list_wire_size(pair);
    const uint64_t without = list_wire_size(pair_without);
    out.whole.push_back(whole > before ? whole - before : 0);
    out.without_results.push_back(without > before ? without - before : 0);
  }
  return out;
}

// The bytes of `r` that the request estimate counts: its wire messages (the system
// prompt first) and its tool definitions.
uint64_t request_bytes(const CompactionRequest& r) {
  return base::sat_add<uint64_t>(llm::wire_messages_size(r.messages, r.system),
                                 r.tools.wire_text().size());
}

}  // namespace

Result<CompactionRequest> build_compaction_request(runtime::SessionContext& session,
                                                   const session::MessageList& active, size_t cut,
                                                   std::string_view previous_summary,
                                                   bool compacted_before,
                                                   const config::AgentConfig& settings,
                                                   std::string_view model_id) {
  const bool has_summary = !text::trim(previous_summary).empty();
  const session::MessageList deferred = copy_deferred(session);
  session::MessageList prefix_list;
  if (has_summary) {
    prefix_list.push_back(session::make_message(compaction_checkpoint_message(previous_summary)));
  }
  if (compacted_before) {
    auto plan = active_plan_checkpoint_message(session);
    if (!plan) return fail(std::move(plan.error()));
    if (*plan) prefix_list.push_back(session::make_message(std::move(**plan)));
  }
  prefix_list.insert(prefix_list.end(), deferred.begin(), deferred.end());

  auto aligned = try_aligned(session, prefix_list, active, cut, settings, model_id);
  if (aligned) return std::move(*aligned);

  // The fallback: the summarizer over the history as plain messages or one transcript.
  std::vector<Json> history;
  for (const session::MessageRef& m : deferred) history.push_back(m->value());
  const session::MessageList before_cut(active.begin(),
                                        active.begin() + static_cast<std::ptrdiff_t>(cut));
  for (const session::MessageRef& m : llm::demote_earlier_images(before_cut)) {
    history.push_back(m->value());
  }
  history = attachments_as_text(std::move(history));

  std::optional<Json> checkpoint =
      has_summary ? std::optional<Json>(compaction_checkpoint_message(previous_summary))
                  : std::nullopt;
  const bool reduced = settings.context_compact_input_reduction;
  const auto build = [&](std::span<const Json> kept, std::string_view note) {
    std::vector<Json> input;
    if (checkpoint) input.push_back(*checkpoint);
    if (!note.empty()) input.push_back(internal_user_message(std::string(note)));
    input.insert(input.end(), kept.begin(), kept.end());
    CompactionRequest out;
    if (reduced) {
      out.input_mode = "reduced";
      out.messages.push_back(
          session::make_message(internal_user_message(reduced_history_transcript(input))));
    } else {
      out.input_mode = "raw";
      out.messages = session::make_message_list(std::move(input));
    }
    out.messages.push_back(session::make_message(compaction_merge_instruction()));
    out.system = std::string(kSummarizerSystem);
    out.reduced_suffix_messages = cut;
    out.fallback_reason = aligned.error();
    out.omitted_note = std::string(note);
    return out;
  };
  const std::optional<uint64_t> budget = summary_input_budget(session, settings);
  if (!budget) return build(history, "");

  const auto estimate = [&](const CompactionRequest& r) {
    return llm::estimate_request_tokens(r.messages, r.system, r.tools);
  };
  CompactionRequest whole = build(history, "");
  auto whole_estimate = estimate(whole);
  if (!whole_estimate) return fail(std::move(whole_estimate.error()));
  if (*whole_estimate <= *budget) return whole;

  // Too large for one summary request: each message is kept within a quarter of the
  // budget; so is the previous summary, when it is that large (written under a larger
  // window or output limit than the one in force now), since the new summary replaces it.
  if (Status ok = shorten_oversized_messages(session, history, *budget); !ok) {
    return fail(std::move(ok.error()));
  }
  if (has_summary && previous_summary.size() > quarter_budget_bytes(*budget)) {
    checkpoint = compaction_checkpoint_message(
        tools::truncate_head_tail(previous_summary, quarter_budget_bytes(*budget)));
  }
  whole = build(history, "");
  whole_estimate = estimate(whole);
  if (!whole_estimate) return fail(std::move(whole_estimate.error()));
  if (*whole_estimate <= *budget) return whole;

  // Still too large: something must be left out. The tool results go first, batch by
  // batch from the oldest, so that the user's requests stay; then the oldest messages,
  // back to a boundary so that no result loses its call, with a note in their place.
  // The plans are searched over the messages' costs, summed once, in the bytes that the
  // request estimate counts (a third of them, rounded up, are its tokens: a fallback
  // request carries no image), so the predicted size of a plan is its request's own
  // unless a call stands away from its results. Such a call is sent with them but is in
  // no message's cost: the whole request's share of it is counted in `frame`, where a
  // plan that leaves it out still pays for it. A prediction is therefore never below the
  // request's size, and the first plan predicted to fit is the one to send.
  const MessageCosts costs = message_costs(history, reduced);
  const size_t n = history.size();
  std::vector<size_t> batches;  // the messages with tool results, oldest first
  for (size_t i = 0; i < n; ++i) {
    if (!result_parts(history[i]).empty()) batches.push_back(i);
  }
  std::vector<size_t> starts;  // where the kept history may begin after its start
  for (size_t i = 1; i <= n; ++i) {
    if (i == n || session::is_cut_boundary_message(history[i])) starts.push_back(i);
  }
  // bytes_left[i]: the history from i on, every result left out.
  std::vector<uint64_t> bytes_left(n + 1, 0);
  for (size_t i = n; i-- > 0;) bytes_left[i] = base::sat_add(bytes_left[i + 1], costs.without_results[i]);
  const uint64_t history_bytes =
      std::accumulate(costs.whole.begin(), costs.whole.end(), uint64_t{0});
  // What the request adds to its history (system text, instruction, checkpoint).
  const uint64_t whole_bytes = request_bytes(whole);
  const uint64_t frame = whole_bytes > history_bytes ? whole_bytes - history_bytes : 0;
  const uint64_t limit = base::bytes_for_tokens(*budget);
  // Plan p: results of the first min(p, B) batches left out; past B, the history starts
  // at starts[p - B - 1] as well.
  const size_t plans = batches.size() + starts.size();
  std::vector<uint64_t> saved(batches.size() + 1, 0);
  for (size_t b = 0; b < batches.size(); ++b) {
    saved[b + 1] = saved[b] + (costs.whole[batches[b]] - costs.without_results[batches[b]]);
  }
  const auto plan_start = [&](size_t p) { return p <= batches.size() ? 0 : starts[p - batches.size() - 1]; };
  const auto predicted = [&](size_t p) -> uint64_t {
    if (p <= batches.size()) return frame + history_bytes - saved[p];
    const size_t start = plan_start(p);
    return frame + bytes_left[start] +
           message_cost(internal_user_message(omitted_history_note(start)), reduced);
  };
  // The first plan of [lo, hi) predicted to fit, else hi; the predictions fall as p
  // grows within that range.
  const auto first_fitting = [&](size_t lo, size_t hi) {
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (predicted(mid) <= limit) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    return lo;
  };
  // Each kind of plan is searched on its own: the note that stands for left-out messages
  // may cost more than the first messages it replaces, so the first plan that leaves
  // out messages may be larger than the last that keeps them all.
  const size_t chosen = !batches.empty() && predicted(batches.size()) <= limit
                            ? first_fitting(1, batches.size() + 1)
                            : first_fitting(batches.size() + 1, plans + 1);
  if (chosen <= plans) {
    const size_t start = plan_start(chosen);
    std::vector<Json> kept(history.begin() + static_cast<std::ptrdiff_t>(start), history.end());
    for (size_t b = 0; b < std::min(chosen, batches.size()); ++b) {
      if (batches[b] >= start)
        kept[batches[b] - start] = without_results(std::move(kept[batches[b] - start]));
    }
    CompactionRequest request = build(kept, omitted_history_note(start));
    // The prediction is never below the request's own estimate, which confirms it: a
    // request over the budget is never sent, and one there is a fault of this program
    // that no setting mends.
    auto fits = estimate(request);
    if (!fits) return fail(std::move(fits.error()));
    if (*fits > *budget) {
      return failf("internal error: the summary request of the plan predicted to fit its input "
                   "budget of {} tokens is estimated at {} tokens",
                   *budget, *fits);
    }
    return request;
  }
  return fail(
      "compaction summary input exceeds configured budget; raise max_context or lower "
      "context_compact_max_output_tokens");
}

namespace {

// What the summary stream left behind.
struct SummaryAnswer {
  std::string text;
  std::optional<llm::ToolCall> tool_call;
  std::string finish_reason;
  std::string error;
};

void record_compaction_usage(runtime::SessionContext& session, const llm::StreamEvent::Usage& u) {
  emit_blocking(session, session::UsageEvent{.input_tokens = u.input_tokens,
                                             .output_tokens = u.output_tokens,
                                             .cache_read_input_tokens = u.cache_read_tokens,
                                             .cache_creation_input_tokens = u.cache_creation_tokens,
                                             .kind = "compact"});
  auto valid = llm::validate_provider_usage(u);
  if (!valid) {
    std::fprintf(stderr, "[vesk] Warning: ignoring invalid compaction usage: %s\n",
                 valid.error().message().c_str());
    return;
  }
  if (session.stats) session.stats->record_compaction_request(*valid);
}

Error compaction_interrupted() { return Error(ErrorKind::Cancelled, std::string(kInterrupted)); }

// The error of a summary of `bytes` too long to keep in the requests whose whole text
// could not be stored as an artifact: a cut would keep less of it than any file does.
Error summary_not_kept(size_t bytes, const Error& failure) {
  return Error(failure.kind(),
               fmt::format("the compaction summary of {} bytes that a request cannot hold whole "
                           "was not stored as an artifact: {}; nothing was compacted, continue "
                           "the session once that is fixed",
                           bytes, failure.full()));
}

// Sends the summary request and folds its stream under the agent requests' first-event
// and idle watchdogs; fails with "compaction interrupted" once `cancel` fires.
Result<SummaryAnswer> request_summary(runtime::SessionContext& session,
                                      const CompactionRequest& request, std::string_view model_id,
                                      const CancelToken& cancel) {
  llm::ChatStreamContext ctx;
  ctx.settings = std::make_shared<const config::AgentConfig>(summary_request_settings(session.config));
  ctx.server_window = learned_server_window(session);
  ctx.provider = session.provider;
  ctx.url = session.endpoint;
  ctx.api_key = session.config.api_key;
  ctx.ledger = session.usage;
  ctx.usage_kind = session::UsageKind::Compaction;
  // The session that makes the request: a sub-agent's summary request names the
  // sub-agent, not the session it was started from.
  ctx.session_id = session.session_id;
  ctx.images = session.images;
  ctx.capabilities = session.model_capabilities;
  ctx.this_turn_images = session.turn_images;
  ctx.image_notices = session.image_notices;
  ctx.pool = session.blocking_pool.get();
  ctx.ui = session.ui;
  // No baseline: summary requests leave no request record.
  const OpenRequest open = [&](const CancelToken& request_cancel,
                               const AnswerSignal& answered) -> Result<std::unique_ptr<ResponseStream>> {
    llm::ChatStreamContext request_ctx = ctx;
    request_ctx.cancel = request_cancel;
    request_ctx.on_answer = answered;
    auto opened =
        llm::open_chat_stream(request_ctx, model_id, request.messages, request.system, request.tools);
    if (!opened) return fail(std::move(opened.error()));
    return guarded_response_stream(std::move(*opened));
  };

  StreamWatchContext watch;
  watch.events = &session.events;
  watch.cancel = cancel;
  watch.interrupt = session.interrupt;
  watch.watch = StreamWatchSettings::from(session.config);
  watch.watch.heartbeat.reset();  // the summary shows no waiting notices
  if (session.provider) watch.threads = session.provider->request_threads();
  RequestWatchdog watchdog(watch);
  auto opened = open_watched(watch, open, watchdog);
  if (!opened) {
    if (opened.error().kind == RequestErrorKind::Interrupted || cancel.is_cancelled()) {
      return fail(compaction_interrupted());
    }
    return fail(std::move(opened.error().error));
  }
  std::unique_ptr<ResponseStream> stream = std::move(*opened);

  SummaryAnswer answer;
  watchdog.saw_event(false);
  for (;;) {
    auto item = stream->next_for(kStreamTick);
    if (item) {
      if (!*item) {
        if (cancel.is_cancelled()) return fail(compaction_interrupted());
        return fail(std::move(item->error()));
      }
      llm::StreamEvent& event = **item;
      watchdog.saw_event(!event.is<llm::StreamEvent::Retry>());
      if (auto* t = event.get_if<llm::StreamEvent::TextDelta>()) {
        answer.text += t->text;
      } else if (auto* u = event.get_if<llm::StreamEvent::Usage>()) {
        record_compaction_usage(session, *u);
      } else if (auto* call = event.get_if<llm::ToolCall>()) {
        if (!answer.tool_call) answer.tool_call = *call;
      } else if (auto* f = event.get_if<llm::StreamEvent::Finish>()) {
        answer.finish_reason = f->reason;
      } else if (auto* e = event.get_if<llm::StreamEvent::Error>()) {
        answer.error = e->message;
      } else if (event.is<llm::StreamEvent::Retry>()) {
        answer = SummaryAnswer{};
      }
    } else if (item.error() == async::RecvError::closed) {
      break;  // the end of the stream
    }
    if (cancel.is_cancelled()) return fail(compaction_interrupted());
    if (auto timeout = watchdog.timed_out()) return fail(std::move(*timeout));
  }
  if (cancel.is_cancelled()) return fail(compaction_interrupted());
  return answer;
}

// The new summary out of a finished answer, or why there is none.
Result<std::string> summary_from_answer(const SummaryAnswer& answer) {
  constexpr std::string_view kFailed = "failed to generate context summary: ";
  if (!answer.error.empty()) return failf("{}{}", kFailed, answer.error);
  if (answer.tool_call) {
    return failf("{}compaction attempted invalid tool call {} ({})", kFailed, answer.tool_call->name,
                 answer.tool_call->id);
  }
  if (answer.finish_reason != "stop" && answer.finish_reason != "end_turn") {
    return failf("{}invalid stop reason {}", kFailed, answer.finish_reason);
  }
  const std::string stripped = strip_ds_tags(answer.text);
  const std::string_view summary = text::trim(stripped);
  if (summary.empty()) return failf("{}empty response", kFailed);
  return std::string(summary);
}

bool interrupted(const runtime::SessionContext& session) {
  return cancelled_or_interrupted(session.cancel, session.interrupt);
}

// The decision and the run after it; called with the compaction lock held.
Result<CompactionOutcome> run_locked(runtime::SessionContext& session, const CompactionInput& input) {
  using Kind = CompactionOutcome::Kind;
  const config::AgentConfig& settings = session.config;
  if (session::automatic_compaction_disabled(settings, input.trigger)) {
    return CompactionOutcome{Kind::Skipped, std::string(session::kSkipDisabled)};
  }
  const ContextPressure pressure = compaction_pressure(
      session, input.trigger, input.local_tokens, input.model_id, input.prefix_digest, input.snapshot);
  const uint64_t threshold = session::compaction_threshold(settings);
  emit_blocking(session, session::CompactionCheckEvent{
                             .trigger = input.trigger,
                             .pressure_source = pressure.pressure_source,
                             .local_tokens = input.local_tokens,
                             .provider_baseline_tokens = pressure.provider_baseline_tokens,
                             .calibrated_tokens = pressure.calibrated
                                                      ? std::optional<uint64_t>(pressure.tokens)
                                                      : std::nullopt,
                             .threshold_tokens = threshold,
                             .projection_generation = projection_generation(session)});
  if (!session::is_forced_trigger(input.trigger) && pressure.tokens < threshold) {
    return CompactionOutcome{Kind::Skipped, std::string(session::kSkipBelowThreshold)};
  }

  if (!session.compaction) return fail("no compaction state");
  auto state = session::snapshot_compaction_state(*session.compaction);
  if (!state) return fail(std::move(state.error()));
  auto active = session.conversation.load_messages(state->active_start);
  if (!active) return fail(std::move(active.error()));
  if (active->empty()) return CompactionOutcome{Kind::Skipped, std::string(session::kSkipEmpty)};
  // The cut and whether the old summary must go too, within the window the session knows.
  size_t cut = 0;
  bool summary_oversized = false;
  const auto plan_cut = [&] {
    cut = session::choose_compaction_cut(*active,
                                         std::max<uint64_t>(settings.context_compact_tail_tokens, 1),
                                         kept_tail_limit(session, settings));
    // A summary that alone fills a quarter of the summary input budget (written under a
    // larger window or output limit than the one in force now) is summarised again even
    // when no message can go with it: the request may be over the budget for it alone.
    const std::optional<uint64_t> summary_budget = summary_input_budget(session, settings);
    summary_oversized =
        summary_budget && state->summary.size() > quarter_budget_bytes(*summary_budget);
  };
  plan_cut();
  if (cut == 0 && !summary_oversized) {
    return CompactionOutcome{Kind::Skipped, std::string(session::kSkipNoSafeBoundary)};
  }
  if (!summary_oversized && !session::compaction_savings_sufficient(*active, cut)) {
    return CompactionOutcome{Kind::Skipped, std::string(session::kSkipSavingsTooSmall)};
  }

  // The summary request, guarded by its own token that the user's interrupt cancels.
  CancelToken token = session.cancel.child();
  std::optional<CompactionRequest> request_facts;
  Result<std::string> summary = [&]() -> Result<std::string> {
    std::jthread watcher = start_interrupt_canceller(session.interrupt, token);
    // A summary request refused as too long while it was built for a larger window than
    // the one known after the refusal (WindowRetry): the cut is chosen again and the
    // request built again within the window now known; one that comes out as the one
    // refused, or with nothing to summarise, within a window a step smaller. What its
    // refusals show beyond a window they state holds for this run only.
    const config::AgentConfig request_settings = summary_request_settings(settings);
    WindowRetry window(session, request_settings, /*summary=*/true);
    // Whether, `again` after a refusal, a cut is found within the window now known, or
    // within one a step smaller while there is none (WindowRetry::step_down).
    const auto cut_within_smaller = [&](bool again) {
      for (; again; again = window.step_down()) {
        plan_cut();
        if (cut != 0 || summary_oversized) return true;
      }
      return false;
    };
    std::optional<Error> refusal;
    for (;;) {
      window.building();
      auto built = build_compaction_request(session, *active, cut, state->summary,
                                            state->active_start != 0, settings, input.model_id);
      if (!built) return fail(std::move(built.error()));
      auto sent = llm::estimate_request_tokens(built->messages, built->system, built->tools);
      if (!sent) return fail(std::move(sent.error()));
      if (const std::optional<uint64_t> budget = summary_input_budget(session, settings);
          budget && *sent > *budget) {
        return failf("compaction summary input exceeds configured budget: {} > {} tokens", *sent,
                     *budget);
      }
      // Built again no smaller than the refused one: within a window a step smaller.
      if (refusal && window.unchanged(*sent)) {
        if (cut_within_smaller(window.step_down())) continue;
        return fail(
            server_window_error(session, settings, std::move(*refusal), window.refused()));
      }
      // An interrupt that came with a refusal sends nothing again.
      if (interrupted(session)) return fail(compaction_interrupted());
      auto answer = request_summary(session, *built, input.model_id, token);
      refusal.reset();
      if (!answer && answer.error().kind() != ErrorKind::Cancelled &&
          llm::is_context_overflow_error(answer.error().message())) {
        refusal = std::move(answer.error());
      } else if (answer && llm::is_context_overflow_error(answer->error)) {
        refusal = Error(answer->error);
      }
      if (refusal) {
        if (cut_within_smaller(window.again(refusal->message(), *sent))) continue;
        return fail(
            server_window_error(session, settings, std::move(*refusal), window.refused()));
      }
      if (answer && answer->error.empty()) window.accepted(*sent);
      if (!answer) {
        return fail(refusal_in_other_words(settings, std::move(answer.error()),
                                           RefusedRequest{*sent, window.output()}));
      }
      auto text = summary_from_answer(*answer);
      if (!text) return text;
      // The summary is kept in the session's files (summary.txt, its state) as written,
      // and sent in every later request: an end that begins a key is masked with it.
      *text = settings.secrets.mask_ended(*text);
      // Within its share of the room the fixed part leaves, the whole text kept as an
      // artifact when it is longer. The cut may end where the start of a key stood
      // inside the text, so its end is masked again.
      // Where that artifact cannot be stored, nothing is cut: the compaction fails with
      // the storage error, and the state stays as it was.
      if (const std::optional<uint64_t> limit = kept_summary_limit(session, settings)) {
        const uint64_t bytes = base::bytes_for_tokens(*limit);
        const uint64_t note = built->omitted_note.empty() ? 0 : built->omitted_note.size() + 2;
        tools::SpilledText kept =
            cut_within(session, "summary", *text, bytes > note ? bytes - note : 1, false);
        if (kept.storage_failure) return fail(summary_not_kept(text->size(), *kept.storage_failure));
        *text = settings.secrets.mask_ended(kept.text);
      }
      if (!built->omitted_note.empty()) *text += "\n\n" + built->omitted_note;
      request_facts = std::move(*built);
      return text;
    }
  }();
  token.cancel();
  if (interrupted(session)) return fail(compaction_interrupted());
  if (!summary) return fail(std::move(summary.error()));

  // The kept tail must still make a request of its own.
  const std::span<const session::MessageRef> tail =
      std::span<const session::MessageRef>(*active).subspan(cut);
  if (auto body = llm::build_chat_request_body(input.model_id, tail, {}, "",
                                               llm::request_max_tokens(settings), {}, nullptr, {});
      !body) {
    return fail(std::move(body.error()));
  }
  if (interrupted(session)) return fail(compaction_interrupted());

  const session::CompactionState next{state->active_start + cut, *summary};
  const uint64_t generation_before = session.compaction->projection_generation();
  Status updated = session.compaction->update(next);
  if (session.compaction->projection_generation() != generation_before) {
    // The new state is in force (even when only summary.txt failed): the cache follows.
    session.conversation.move_cache_start(next.active_start);
  }
  if (!updated) return fail(std::move(updated.error()));
  {
    std::lock_guard lock(session.deferred_legacy_messages.mu);
    session.deferred_legacy_messages.messages.clear();
  }
  const CompactionRequest& r = *request_facts;
  std::string record = fmt::format(
      "compacted_at_trigger={}_kept={}_input_reduction={}_input_mode={}_aligned_messages={}_"
      "aligned_estimated_tokens={}_reduced_suffix_messages={}_fallback_reason={}",
      input.trigger, active->size() - cut, settings.context_compact_input_reduction, r.input_mode,
      r.aligned_messages, r.aligned_estimated_tokens, r.reduced_suffix_messages,
      r.fallback_reason.value_or("none"));
  emit_blocking(session, session::CompactEvent{.trigger = input.trigger, .result = record});
  return CompactionOutcome{Kind::Compacted, std::move(record)};
}

}  // namespace

Result<CompactionOutcome> run_compaction(runtime::SessionContext& session,
                                         const CompactionInput& input) {
  if (session.persistence_fault) {
    if (Status healthy = session::check_persistence_fault(*session.persistence_fault); !healthy) {
      return fail(std::move(healthy.error()));
    }
  }
  // The wait for another compaction of the session ends with the user's interrupt.
  if (!session.compaction_lock.try_lock()) {
    const CancelToken waiting = session.cancel.child();
    std::jthread watcher = start_interrupt_canceller(session.interrupt, waiting);
    const bool locked = session.compaction_lock.lock(waiting);
    waiting.cancel();  // ends the watcher at once
    if (!locked) return fail(compaction_interrupted());
  }
  std::unique_lock lock(session.compaction_lock, std::adopt_lock);
  return run_locked(session, input);
}

Result<runtime::CompactReply> run_manual_compaction(runtime::SessionContext& session,
                                                    const llm::ResolvedModel& model) {
  // The kept tail and summary are bounded by what the system prompt and the tool
  // definitions leave of the budget: a `/compact` before any request of the run built
  // them builds them first, as the next request would, so that what it keeps fits that.
  bool built = false;
  {
    std::lock_guard lock(session.prefix_cache.mu);
    built = session.prefix_cache.record != nullptr;
  }
  if (!built) {
    auto prefix = build_request_prefix(session);
    if (!prefix) return fail(std::move(prefix.error().error));
  }
  auto outcome = run_compaction(session, CompactionInput{.trigger = "manual", .model_id = model.model});
  if (!outcome) return fail(std::move(outcome.error()));
  return runtime::CompactReply{outcome->kind == CompactionOutcome::Kind::Compacted
                                   ? runtime::CompactReply::Kind::Compacted
                                   : runtime::CompactReply::Kind::Skipped,
                               std::move(outcome->text)};
}

Result<session::MessageList> apply_compaction_projection(const runtime::SessionContext& session,
                                                         session::MessageList loaded,
                                                         const session::CompactionState& state) {
  if (state.active_start == 0) return loaded;
  session::MessageList out;
  out.reserve(loaded.size() + 2);
  if (!text::trim(state.summary).empty()) {
    out.push_back(session::make_message(compaction_checkpoint_message(state.summary)));
  }
  auto plan = active_plan_checkpoint_message(session);
  if (!plan) return fail(std::move(plan.error()));
  if (*plan) out.push_back(session::make_message(std::move(**plan)));
  out.insert(out.end(), std::make_move_iterator(loaded.begin()),
             std::make_move_iterator(loaded.end()));
  return out;
}

namespace {

// The compaction state and the stored messages from its `active_start` on.
struct StoredActive {
  session::CompactionState state;
  session::MessageList messages;
};

Result<StoredActive> load_stored_active(const runtime::SessionContext& session) {
  StoredActive out;
  if (session.compaction) {
    auto snapshot = session::snapshot_compaction_state(*session.compaction);
    if (!snapshot) return fail(std::move(snapshot.error()));
    out.state = std::move(*snapshot);
  }
  auto loaded = session.conversation.load_messages(out.state.active_start);
  if (!loaded) return fail(std::move(loaded.error()));
  out.messages = std::move(*loaded);
  return out;
}

}  // namespace

Result<session::MessageList> load_active_conversation(const runtime::SessionContext& session) {
  auto stored = load_stored_active(session);
  if (!stored) return fail(std::move(stored.error()));
  return apply_compaction_projection(session, std::move(stored->messages), stored->state);
}

Status load_startup_projection(runtime::SessionContext& session) {
  auto stored = load_stored_active(session);
  if (!stored) return fail(std::move(stored.error()));
  const session::CompactionState& state = stored->state;
  const session::MessageList* loaded = &stored->messages;
  size_t skip = 0;
  while (skip < loaded->size() && !session::is_cut_boundary_message((*loaded)[skip]->value())) {
    ++skip;
  }
  if (skip == 0 || !session.compaction) return {};

  // The active conversation must begin where a request may begin: the messages before
  // its first boundary (a tool result, an injected note) move out of it, to be
  // summarised by the next compaction.
  const session::CompactionState next{base::sat_add<uint64_t>(state.active_start, skip),
                                      state.summary};
  const uint64_t generation_before = session.compaction->projection_generation();
  Status updated = session.compaction->update(next);
  if (session.compaction->projection_generation() != generation_before) {
    session.conversation.move_cache_start(next.active_start);
    std::lock_guard lock(session.deferred_legacy_messages.mu);
    for (size_t i = 0; i < skip; ++i) {
      session.deferred_legacy_messages.messages.emplace_back((*loaded)[i]->value());
    }
  }
  if (!updated) return updated;
  emit_blocking(session,
                session::CompactEvent{
                    .trigger = "startup_repair",
                    .result = fmt::format("skipped {} message(s) from index {} to {} (unsafe legacy "
                                          "boundary)",
                                          skip, state.active_start, next.active_start)});
  return {};
}

}  // namespace vesk::agent
