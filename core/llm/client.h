// Opening one model request for an agent: estimate it, materialise its images,
// prepare its usage accounting, send it through the provider and hand back the
// answer stream wrapped in a usage guard, so that every request leaves exactly one
// usage line in `usage.jsonl` however it ends (plus at most one extra line when
// the provider sends a second usage object).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async/recv.h"
#include "core/base/error.h"
#include "core/cancel.h"
#include "core/llm/image_capability.h"
#include "core/llm/image_projection.h"
#include "core/llm/provider.h"
#include "core/session/usage_ledger.h"
#include "core/ui/sink.h"

namespace vesk::async {
class BlockingPool;
}
namespace vesk::config {
struct AgentConfig;
}
namespace vesk::session {
class ImageStore;
}

namespace vesk::llm {

// ---- What the context subsystem reads of a request ----
// The digests themselves are request_digest.h's.

using MessageDigest = std::array<uint8_t, 32>;

// A request's snapshot with its messages reduced to their digests.
struct DigestedRequestSnapshot {
  std::string model;
  std::string system_prompt;
  ToolDefinitions tools;
  std::vector<MessageDigest> message_digests;
};

// What the session remembers of the most recent agent request (the context
// subsystem reads it for its compaction checks).
struct AgentRequestRecord {
  std::string model_id;
  std::optional<std::string> prefix_digest;
  std::string cache_domain;  // the provider's kind name
  std::string system_prompt;
  ToolDefinitions tools;
  std::optional<DigestedRequestSnapshot> request_snapshot;
  uint64_t local_tokens = 0;
  uint64_t projection_generation = 0;
};

// The session's request baseline, the provider-usage reference of context-pressure
// measurement. `mu` (the request-baseline lock) guards every member. The request
// opener replaces `latest_request` on every successful main-agent request; the
// context subsystem keeps the accepted baseline.
struct RequestBaseline {
  std::mutex mu;
  // Shared, never changed: a record is kept or handed on without copying it.
  std::shared_ptr<const AgentRequestRecord> latest_request;
  std::shared_ptr<const AgentRequestRecord> baseline_request;
  int64_t baseline_input_tokens = -1;  // -1 until a provider count was accepted
};

// ---- The agent's context for one request ----

// What open_chat_stream takes from the running agent's context; the turn engine fills
// it per request from the agent context.
struct ChatStreamContext {
  std::shared_ptr<const config::AgentConfig> settings;  // max_tokens, max_context, verbose...
  ModelProviderRef provider;
  std::string url;  // chat_completions_url of the configured base URL
  std::string api_key;
  session::UsageLedgerHandle ledger;
  session::UsageKind usage_kind = session::UsageKind::Agent;  // SubAgent for sub-agents
  std::string session_id;                                     // the originating session
  std::shared_ptr<const session::ImageStore> images;
  std::shared_ptr<const SessionModelCapabilities> capabilities;  // the frozen image input
  std::shared_ptr<ThisTurnImages> this_turn_images;
  std::shared_ptr<ImageNoticeSet> image_notices;
  async::BlockingPool* pool = nullptr;  // runs the image pass; null runs it inline
  CancelToken cancel;
  ui::UiSinkRef ui = ui::null_ui_sink();
  // Told when the server has answered (ChatRequest::on_answer); may be empty.
  std::function<void()> on_answer;
  // The main agent's request-baseline state; null for sub-agents, whose requests
  // leave no record.
  std::shared_ptr<RequestBaseline> baseline;
  // The session's compaction counter (the projection generation a request record
  // is stamped with); null counts as 0.
  std::shared_ptr<const std::atomic<uint64_t>> compaction_counter;
  // The request's estimate (estimate_request_tokens of its messages, system prompt and
  // tools) when the caller has made it; otherwise it is made here.
  std::optional<uint64_t> estimate;
  // The context window the session learned from a server's refusals (0: none): the
  // request's `max_tokens` keeps within the answer's share of it.
  uint64_t server_window = 0;
  // The request's messages as the caller planned them for the wire; the body is written
  // from this plan when the messages reach the provider unchanged (no image to
  // materialise), instead of planning them again.
  std::shared_ptr<const WireMessages> wire;
  // prefix_digest of the request's system prompt and tools when the caller keeps it
  // (the turn's request prefix does); otherwise it is computed here for the record.
  std::string prefix_digest;
};

// ---- The usage-guarded stream ----

// The provider's usage counts as a ledger TokenUsage, or "negative provider {name}:
// {value}" for the first negative count in the order input_tokens,
// cache_read_input_tokens, cache_creation_input_tokens, output_tokens.
Result<session::TokenUsage> validate_provider_usage(const StreamEvent::Usage& usage);

// The stream of one request. Passes every item of the inner stream through
// unchanged and writes the request's usage outcome line from what passes: the
// first Usage (reported, or "invalid_provider_usage: {}"), a UsageMissing, a
// failure, or the end of the stream; one extra line for a second Usage. Releasing
// it before any outcome writes "stream_dropped_before_usage" and stops the reader.
// Move-only; belongs to whoever polls it.
class UsageGuardedStream {
 public:
  UsageGuardedStream(session::StreamUsageGuard guard, ChatEventStream inner);
  UsageGuardedStream(UsageGuardedStream&&) noexcept = default;
  UsageGuardedStream& operator=(UsageGuardedStream&&) noexcept;
  ~UsageGuardedStream();

  // The next item (waiting for it); nullopt at the end of the stream.
  std::optional<StreamItem> next();
  // The same, giving up after `timeout` (RecvError::timeout) or when `cancel` fires
  // (RecvError::cancelled); RecvError::closed at the end of the stream.
  async::RecvResult<StreamItem> next_for(std::chrono::nanoseconds timeout);
  async::RecvResult<StreamItem> next(const CancelToken& cancel);
  // Nothing is known in advance: zero and no upper bound.
  std::pair<size_t, std::optional<size_t>> size_hint() const { return {0, std::nullopt}; }
  // Writes the dropped line when no outcome was written, then releases the inner
  // stream. Idempotent; the destructor calls it.
  void release();

  uint32_t attempt_count() const { return guard_.attempt_count(); }
  bool usage_recorded() const { return guard_.outcome_recorded(); }

 private:
  // Acts on one received result before it is handed out.
  void observe(const async::RecvResult<StreamItem>& received);

  session::StreamUsageGuard guard_;
  ChatEventStream inner_;
};

// Opens one model request for `messages` (stored form) with `system_prompt` and
// `tools`: estimates it, materialises its image attachments (the frozen limits,
// the this-turn set, the notice set), then sends it through the provider and wraps
// the stream. Errors: the estimate's or the image pass's (no usage line is
// written), or the provider's (one "request_failed: {}" line with the failure's
// attempt count). A main-agent request replaces the session's latest request
// record on success. Blocks the calling thread for the send loop; cancelling
// `ctx.cancel` ends it at once, and a request given up that way is recorded as
// "request_cancelled_before_usage", like a request abandoned before its stream (a
// compaction's summary request as "compaction_interrupted").
Result<UsageGuardedStream> open_chat_stream(const ChatStreamContext& ctx, std::string_view model,
                                            session::MessageList messages,
                                            std::string_view system_prompt,
                                            const ToolDefinitions& tools);

// The same, also giving the provider's failure with its attempt count.
std::expected<UsageGuardedStream, ChatStreamError> open_chat_stream_detailed(
    const ChatStreamContext& ctx, std::string_view model, session::MessageList messages,
    std::string_view system_prompt, const ToolDefinitions& tools);

// What the settings hold back of a request's window for the answer: the smaller of
// `context_reserve_tokens` and `max_tokens`, each taken as at least 1.
uint64_t held_for_answer(const config::AgentConfig& settings);

// What a request holds back for the answer within a model server's context window of
// `window` tokens: held_for_answer, of which at most a quarter of the window (at least
// 1), since a server with a small window rarely answers at length. The rest of the window
// is the request's input budget.
uint64_t answer_share(const config::AgentConfig& settings, uint64_t window);

// The output-token limit of a request: `max_tokens`, or with a context budget
// (`max_context` > 0) held_for_answer; within a server window the session learned
// (`server_window` > 0), answer_share of it, as a server that counts the requested
// output in its window refuses more.
int32_t request_max_tokens(const config::AgentConfig& settings, uint64_t server_window = 0);

// What a context-overflow refusal states of the request it refused, when it splits the
// count as local servers do ("However, you requested 72067 tokens (8067 in the messages,
// 64000 in the completion)").
struct StatedRequestCount {
  uint64_t messages = 0;
  uint64_t completion = 0;
};
std::optional<StatedRequestCount> stated_request_count(std::string_view text);

// The whole count a context-overflow refusal says was requested ("However, you requested
// 70049 tokens"), the output limit asked for included; nullopt when it names none.
std::optional<uint64_t> stated_requested_tokens(std::string_view text);

}  // namespace vesk::llm
