// Compaction: replacing the older part of the active conversation by a model-written
// checkpoint. The decision (pressure against the threshold, then the cut and savings
// rules of core/session/compaction_cut), the summary request, the run that sends it
// and stores the new state, and the projection that every load of the active
// conversation goes through (checkpoint messages first, then the stored messages from
// `active_start` on).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/llm/models.h"
#include "core/llm/provider.h"
#include "core/runtime/handle.h"
#include "core/runtime/session.h"
#include "core/session/stored_message.h"
#include "core/session/usage.h"

namespace vesk::agent {

using Json = nlohmann::json;

// ---- Pressure and the provider baseline ----

struct ContextPressure {
  bool calibrated = false;
  std::optional<uint64_t> provider_baseline_tokens;  // only when calibrated
  std::string pressure_source;  // "provider_calibrated", "local_fallback", "local_preflight"
  uint64_t tokens = 0;          // what the threshold is compared with
};

// The pressure of the request about to be sent: for "auto" the provider's count of the
// last accepted request moved by the local estimate's growth since, when that request
// still describes the current one; otherwise (and for every other trigger) the local
// estimate.
ContextPressure compaction_pressure(runtime::SessionContext& session, std::string_view trigger,
                                    uint64_t local_tokens, std::string_view model_id,
                                    const std::optional<std::string>& prefix_digest,
                                    const std::optional<llm::RequestSnapshot>& snapshot);

// Whether the check of a request can find the pressure at or over the compaction
// threshold, whatever the request's snapshot: always for a forced trigger; otherwise when
// the pressure, taking the snapshot as matching, reaches it. When it cannot, the check
// skips below the threshold with or without the snapshot, so taking it may be skipped.
bool pressure_may_reach_threshold(runtime::SessionContext& session, std::string_view trigger,
                                  uint64_t local_tokens, std::string_view model_id,
                                  const std::optional<std::string>& prefix_digest);

// Accepts the usage of the latest agent request as the pressure baseline, when that
// request belongs to the current projection and the counts fit in signed 64 bits.
void record_provider_usage_baseline(runtime::SessionContext& session,
                                    const session::TokenUsage& usage);

// ---- The summary request ----

// The model's summary without its `ds_` markup tags (opening and closing, with
// attributes); other tags stay.
std::string strip_ds_tags(std::string_view text);

// The injected user message that carries a summary (its trimmed text).
Json compaction_checkpoint_message(std::string_view summary);
// The confirmed plan as an injected message; nullopt when `plan.md` is absent or blank.
// Error: "cannot read active plan checkpoint {path}: {error}".
Result<std::optional<Json>> active_plan_checkpoint_message(const runtime::SessionContext& session);
// The closing instruction of every summary request.
Json compaction_merge_instruction();
// The reduced one-text transcript of `messages`.
std::string reduced_history_transcript(const std::vector<Json>& messages);
// `text` cut to `limit` characters: head, "\n... tool content reduced ...\n", tail.
std::string shorten_tool_content(std::string_view text, size_t limit);

struct CompactionRequest {
  std::string system;
  llm::ToolDefinitions tools;
  session::MessageList messages;
  std::string input_mode;  // "cache_aligned", "partial_aligned", "raw", "reduced"
  std::optional<std::string> fallback_reason;
  uint64_t aligned_messages = 0;
  uint64_t aligned_estimated_tokens = 0;
  uint64_t reduced_suffix_messages = 0;
  // When the oldest messages of the span did not fit the request: the note, also sent
  // in it, that the new summary carries about them; else empty.
  std::string omitted_note;
};

// The summary request over active[0 .. cut-1], aligned with the latest agent request
// when it is still a prefix of the conversation, else the raw or reduced fallback. The
// summary input budget is `max_context` less the summary's output limit, lowered to a
// server window the session learned. A fallback over it goes in with each message kept
// within a quarter of the budget (the tool results of one message sharing it, a user's
// text cut alike, each cut to its head and tail with the whole text kept as an
// artifact), the previous summary likewise cut to a quarter, and, when still too large,
// first without the tool results of its oldest batches, then without its oldest
// messages (see `omitted_note`), so that the user's requests are the last to go.
Result<CompactionRequest> build_compaction_request(runtime::SessionContext& session,
                                                   const session::MessageList& active, size_t cut,
                                                   std::string_view previous_summary,
                                                   bool compacted_before,
                                                   const config::AgentConfig& settings,
                                                   std::string_view model_id);

// ---- The run ----

struct CompactionOutcome {
  enum class Kind { Compacted, Skipped };
  Kind kind = Kind::Skipped;
  std::string text;  // the record text, or the skip reason
};

struct CompactionInput {
  std::string trigger{};  // "auto", "preflight", "overflow", "manual"
  std::string model_id{};
  uint64_t local_tokens = 0;
  std::optional<std::string> prefix_digest{};
  std::optional<llm::RequestSnapshot> snapshot{};
};

// One compaction of `session` with its own settings (see the header comment). The kept
// tail stays within half of the input budget (lowered to a server window the session
// learned). A summary request the server refuses as too long teaches the session that
// window and is built again within it, once; a second refusal fails with "the server's
// context window is smaller than max_context (N); lower max_context". Skips are
// outcomes; failures leave the state and both files as they were, except a failed
// `summary.txt` write, after which the new state stays in force.
Result<CompactionOutcome> run_compaction(runtime::SessionContext& session,
                                         const CompactionInput& input);

// The manual compaction (`/compact`) with `model`, as the orchestrator runs it; the
// session's request prefix is built first where no request of the run built it (its
// errors are this call's), so that the kept tail and summary leave room for it.
Result<runtime::CompactReply> run_manual_compaction(runtime::SessionContext& session,
                                                    const llm::ResolvedModel& model);

// ---- The active conversation ----

// `loaded` (the stored messages from `state.active_start` on) with the checkpoint of
// the summary and the confirmed plan in front, once something was compacted.
Result<session::MessageList> apply_compaction_projection(const runtime::SessionContext& session,
                                                         session::MessageList loaded,
                                                         const session::CompactionState& state);

// The messages every request of the session starts from (shared with the store's
// cache; nothing is copied).
Result<session::MessageList> load_active_conversation(const runtime::SessionContext& session);

// The load of the active conversation when a session is opened. An active conversation
// that does not begin with a boundary message (an assistant message or a genuine user
// message) is repaired first: `active_start` moves to its first boundary (past every
// message when there is none), both projection files are written again, the skipped
// messages are kept as the session's deferred legacy messages for the next compaction
// to summarise, and a `compact` event "startup_repair" records "skipped {n}
// message(s) from index {old} to {new} (unsafe legacy boundary)".
Status load_startup_projection(runtime::SessionContext& session);

}  // namespace vesk::agent
