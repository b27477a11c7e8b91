/*
 * Carries a conversation through to one provider request and wraps the answer stream that comes
 * back. The estimate and the image pass come first and can fail without touching the ledger; the
 * usage guard is created after them, so it settles what follows. The output limit placed in the
 * request comes from the token helpers, which weigh the settings against a learned server window.
 * On success the request record is published under the baseline lock and the accounting passes to
 * the stream, which shows each received result to its guard before handing it on. The readers of
 * refusal text are plain string scanners that share number_before.
 */
#include "core/llm/client.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/async/blocking_pool.h"
#include "core/config/agent_config.h"
#include "core/llm/estimate.h"
#include "core/llm/request_digest.h"
#include "core/llm/send.h"
#include "core/session/image_cache.h"

namespace vesk::llm {

namespace {

// The image pass, on the blocking pool when there is one. Only the messages that
// hold an attachment are replaced; without any there is nothing to run.
Result<session::MessageList> materialize_images(const ChatStreamContext& ctx,
                                                session::MessageList messages) {
  const bool supported =
      ctx.capabilities != nullptr && ctx.capabilities->image_input.supported() && ctx.images;
  // Without a frozen capability or a store the session takes no images: every
  // attachment becomes the "capability disabled" text.
  const ImageInputCapability image_input =
      supported ? ctx.capabilities->image_input : ImageInputCapability::unsupported();
  // An empty list leaves here too, because none_of holds for it.
  if (std::none_of(messages.begin(), messages.end(),
                   [](const session::MessageRef& m) { return m->has_attachment(); })) {
    return messages;
  }
  // The pass reads a copy, so images added to the live set while it runs do not change its
  // decisions.
  std::set<std::string> this_turn =
      ctx.this_turn_images ? ctx.this_turn_images->snapshot() : std::set<std::string>{};
  // With no shared set, a fresh one serves this pass alone, and nothing it collects carries over
  // to a later request.
  std::shared_ptr<ImageNoticeSet> notices =
      ctx.image_notices ? ctx.image_notices : std::make_shared<ImageNoticeSet>();
  std::shared_ptr<const session::ImageStore> store = ctx.images;
  ui::UiSinkRef ui = ctx.ui ? ctx.ui : ui::null_ui_sink();

  // The closure owns the messages and holds shared references to the store, notices and sink, so
  // it needs nothing from `ctx` or this frame when it runs on another thread. It moves the
  // messages out, hence `mutable`, and can run only once.
  auto pass = [messages = std::move(messages), image_input, store, this_turn = std::move(this_turn),
               notices, ui]() mutable {
    return project_attachments_task(std::move(messages), image_input, store.get(), this_turn,
                                    *notices, *ui);
  };
  if (ctx.pool == nullptr) return pass();
  auto reply = ctx.pool->spawn(std::move(pass));
  auto result = reply.recv();
  // This covers a task that delivered no result at all. An error from the pass itself arrives
  // inside `*result` and is returned unchanged below.
  if (!result) return fail("image attachment task did not complete");
  return std::move(*result);
}

}  // namespace

// ---- Usage ----

Result<session::TokenUsage> validate_provider_usage(const StreamEvent::Usage& usage) {
  // This array's order, not the field order of StreamEvent::Usage, decides which count is named:
  // with output -2 and cache creation -1, the message is about cache_creation_input_tokens.
  const std::pair<std::string_view, int64_t> counts[] = {
      {"input_tokens", usage.input_tokens},
      {"cache_read_input_tokens", usage.cache_read_tokens},
      {"cache_creation_input_tokens", usage.cache_creation_tokens},
      {"output_tokens", usage.output_tokens},
  };
  for (const auto& [name, value] : counts) {
    if (value < 0) return failf("negative provider {}: {}", name, value);
  }
  // All four counts are non-negative by now, so the casts keep their values; a -1 would have
  // become 2^64 - 1.
  return session::TokenUsage{static_cast<uint64_t>(usage.input_tokens),
                             static_cast<uint64_t>(usage.cache_read_tokens),
                             static_cast<uint64_t>(usage.cache_creation_tokens),
                             static_cast<uint64_t>(usage.output_tokens)};
}

UsageGuardedStream::UsageGuardedStream(session::StreamUsageGuard guard, ChatEventStream inner)
    : guard_(std::move(guard)), inner_(std::move(inner)) {}

// The stream being replaced is released while it still has its own guard, so its line is written
// for its own request. The self check keeps a stream from releasing itself.
UsageGuardedStream& UsageGuardedStream::operator=(UsageGuardedStream&& other) noexcept {
  if (this != &other) {
    release();
    guard_ = std::move(other.guard_);
    inner_ = std::move(other.inner_);
  }
  return *this;
}

// A moved-from stream ends here as well, so the guard and the inner stream must accept a release
// after being moved from.
UsageGuardedStream::~UsageGuardedStream() { release(); }

void UsageGuardedStream::release() {
  // The line first, then the reader is stopped: a drop mid-answer is recorded even
  // when stopping the reader takes a moment.
  guard_.on_released();
  inner_.release();
}

// Translates one result into at most one call on the guard. A timeout or a cancelled wait is no
// outcome: the guard is left alone and the stream may be polled again.
void UsageGuardedStream::observe(const async::RecvResult<StreamItem>& received) {
  if (!received) {
    if (received.error() == async::RecvError::closed) guard_.on_stream_end();
    return;
  }
  const StreamItem& item = *received;
  if (!item) {
    guard_.on_stream_failure(item.error().message());
    return;
  }
  if (const auto* usage = item->get_if<StreamEvent::Usage>()) {
    // The validation result goes over whole, so a negative count reaches the guard as an error
    // instead of being dropped. Repeated usage events are passed on too; limiting their lines is
    // left to the guard.
    guard_.on_usage(validate_provider_usage(*usage));
  } else if (item->is<StreamEvent::UsageMissing>()) {
    guard_.on_usage_missing();
  }
}

std::optional<StreamItem> UsageGuardedStream::next() {
  std::optional<StreamItem> item = inner_.next();
  if (item) {
    // Wrapped only so that observe sees one type from all three read methods. It takes a const
    // reference, so the item moved out afterwards is unchanged.
    async::RecvResult<StreamItem> view(std::move(*item));
    observe(view);
    return std::move(*view);
  }
  observe(std::unexpected(async::RecvError::closed));
  return std::nullopt;
}

async::RecvResult<StreamItem> UsageGuardedStream::next_for(std::chrono::nanoseconds timeout) {
  auto received = inner_.next_for(timeout);
  observe(received);
  return received;
}

async::RecvResult<StreamItem> UsageGuardedStream::next(const CancelToken& cancel) {
  auto received = inner_.next(cancel);
  observe(received);
  return received;
}

// ---- Opening a request ----

uint64_t held_for_answer(const config::AgentConfig& settings) {
  const uint64_t reserve = std::max<uint64_t>(settings.context_reserve_tokens, 1);
  // Clamped while still signed: a `max_tokens` of -3 becomes 1, whereas casting first would give a
  // value near 2^64 and the reserve would win.
  const uint64_t limit = static_cast<uint64_t>(std::max<int32_t>(settings.max_tokens, 1));
  // The result never exceeds `limit`, which began as an int32_t, so request_max_tokens can cast it
  // back without loss.
  return std::min(reserve, limit);
}

uint64_t answer_share(const config::AgentConfig& settings, uint64_t window) {
  // With 5000 held, a window of 8192 gives 2048. A window of 3 has a quarter of 0, which the outer
  // max lifts to 1.
  return std::max<uint64_t>(std::min(held_for_answer(settings), window / 4), 1);
}

int32_t request_max_tokens(const config::AgentConfig& settings, uint64_t server_window) {
  // A learned window takes precedence even when no context budget is configured.
  if (server_window != 0) return static_cast<int32_t>(answer_share(settings, server_window));
  if (settings.max_context == 0) return settings.max_tokens;
  return static_cast<int32_t>(held_for_answer(settings));
}

namespace {

// The number whose last digit is just before `end` in `text` (commas between digits
// allowed); nullopt when there is none or it does not fit 64 bits.
std::optional<uint64_t> number_before(std::string_view text, size_t end) {
  size_t start = end;
  const auto digit = [&](size_t i) { return text[i] >= '0' && text[i] <= '9'; };
  // Walks back over digits. A comma counts only between two digits, so "8,067" is taken whole but
  // a comma right before `end` stops the walk at once. `start >= 2` keeps the look behind the
  // comma inside the text.
  while (start > 0 && (digit(start - 1) || (text[start - 1] == ',' && start >= 2 &&
                                            digit(start - 2) && start < end))) {
    --start;
  }
  uint64_t n = 0;
  bool digits = false;
  for (char c : text.substr(start, end - start)) {
    if (c == ',') continue;
    const auto d = static_cast<uint64_t>(c - '0');
    // Tests n * 10 + d against the 64-bit maximum without computing it. With n =
    // 1844674407370955161, a last digit of 5 is exactly the maximum and passes; 6 is refused.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
    digits = true;
  }
  // Keeps "no number here" apart from a stated 0.
  if (!digits) return std::nullopt;
  return n;
}

}  // namespace

std::optional<StatedRequestCount> stated_request_count(std::string_view text) {
  constexpr std::string_view kMessages = " in the messages";
  constexpr std::string_view kCompletion = " in the completion";
  const size_t messages_at = text.find(kMessages);
  if (messages_at == std::string_view::npos) return std::nullopt;
  // The search starts at the messages phrase, so an earlier mention of the completion is ignored.
  // A text with only one usable count gives nullopt, never half a result.
  const size_t completion_at = text.find(kCompletion, messages_at);
  if (completion_at == std::string_view::npos) return std::nullopt;
  const std::optional<uint64_t> messages = number_before(text, messages_at);
  const std::optional<uint64_t> completion = number_before(text, completion_at);
  if (!messages || !completion) return std::nullopt;
  return StatedRequestCount{*messages, *completion};
}

std::optional<uint64_t> stated_requested_tokens(std::string_view text) {
  constexpr std::string_view kRequested = "you requested ";
  const size_t at = text.find(kRequested);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t start = at + kRequested.size();
  size_t end = start;
  while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == ',')) ++end;
  // The unit must follow the number directly. In "you requested 70049, tokens" the scan takes the
  // comma as well, and number_before then finds no digit in front of `end` and gives nullopt.
  if (!text.substr(end).starts_with(" tokens")) return std::nullopt;
  return number_before(text, end);
}

std::expected<UsageGuardedStream, ChatStreamError> open_chat_stream_detailed(
    const ChatStreamContext& ctx, std::string_view model, session::MessageList messages,
    std::string_view system_prompt, const ToolDefinitions& tools) {
  if (!ctx.provider) return std::unexpected(ChatStreamError{Error("no model provider"), {}});
  // Made before the messages are moved into the image pass. A caller's figure is used as given.
  auto estimate = ctx.estimate ? Result<uint64_t>(*ctx.estimate)
                               : estimate_request_tokens(messages, system_prompt, tools);
  if (!estimate) return std::unexpected(ChatStreamError{std::move(estimate.error()), {}});

  auto materialized = materialize_images(ctx, std::move(messages));
  if (!materialized) return std::unexpected(ChatStreamError{std::move(materialized.error()), {}});

  // From here on the request owns a usage line: whatever happens below settles
  // the guard, and destroying it unsettled writes the cancelled line.
  session::RequestUsageGuard usage_guard(
      session::new_usage_context(ctx.ledger, ctx.usage_kind, ctx.session_id, model));

  // Must outlive `settings`, which refers to it when the context has none.
  const config::AgentConfig defaults;
  const config::AgentConfig& settings = ctx.settings ? *ctx.settings : defaults;
  ChatRequest request{
      .model = std::string(model),
      .url = ctx.url,
      .api_key = ctx.api_key,
      .system_prompt = std::string(system_prompt),
      .messages = std::move(*materialized),
      .tools = tools,
      .cancel = ctx.cancel,
      .ui = ctx.ui ? ctx.ui : ui::null_ui_sink(),
      .on_answer = ctx.on_answer,
      .max_tokens = request_max_tokens(settings, ctx.server_window),
      .verbose = settings.verbose,
      .wire = ctx.wire,
      .secrets = settings.secrets,
  };

  // The record of a main-agent request is prepared before the request is handed
  // over. The snapshot covers every message; taking it with no messages and
  // digesting the request's own list gives the same record without copying the
  // conversation (which may carry megabytes of image data).
  const bool keeps_record = ctx.baseline != nullptr && ctx.usage_kind == session::UsageKind::Agent;
  std::optional<AgentRequestRecord> record;
  if (keeps_record) {
    record.emplace();
    record->model_id = request.model;
    record->prefix_digest = ctx.prefix_digest.empty()
                                ? prefix_digest(request.system_prompt, request.tools)
                                : ctx.prefix_digest;
    record->cache_domain = std::string(ctx.provider->provider_name());
    record->system_prompt = request.system_prompt;
    record->tools = request.tools;
    if (auto snapshot = ctx.provider->provider_request_snapshot(request, 0)) {
      record->request_snapshot =
          DigestedRequestSnapshot{std::move(snapshot->model), std::move(snapshot->system_prompt),
                                  std::move(snapshot->tools), digest_messages(request.messages)};
    }
    record->local_tokens = *estimate;
  }

  // The request is moved away here, which is why the record copied its fields beforehand.
  ChatStreamResult opened = ctx.provider->provider_stream(std::move(request));
  if (!opened) {
    ChatStreamError& error = opened.error();
    // Whatever the provider, its failure reaches the user and usage.jsonl without the key.
    if (!ctx.api_key.empty() && error.message().find(ctx.api_key) != std::string::npos) {
      // Runs before either usage line is built, so the ledger and the caller get the same text,
      // and the error kind survives. redact_secret has the last word: a key below its minimum
      // length stays in the message.
      error.error = Error(error.error.kind(), redact_secret(error.message(), ctx.api_key));
    }
    // The token decides, not the error: any failure seen once it has fired is recorded as a
    // cancellation.
    if (ctx.cancel.is_cancelled()) {
      // The caller gave up on the request while it was being sent: the same line
      // as a request abandoned before its stream existed, or for a summary request
      // the interrupted compaction's.
      session::finish_pending_usage_with_reason(
          usage_guard, ctx.usage_kind == session::UsageKind::Compaction
                           ? session::kReasonCompactionInterrupted
                           : session::kReasonRequestCancelled);
    } else {
      // A failure without an attempt count is recorded as one attempt.
      session::finish_pending_usage_unreported(usage_guard, error.attempt_count.value_or(1),
                                               session::request_failed_reason(error.message()));
    }
    return std::unexpected(std::move(error));
  }

  if (record) {
    std::lock_guard lock(ctx.baseline->mu);
    // Read after the send, so a compaction counted meanwhile is included. A failed request never
    // gets here and leaves the previous record in place.
    record->projection_generation = ctx.compaction_counter ? ctx.compaction_counter->load() : 0;
    ctx.baseline->latest_request = std::make_shared<const AgentRequestRecord>(std::move(*record));
  }
  // Takes over the accounting from `usage_guard`, which is destroyed on return.
  session::StreamUsageGuard stream_guard(usage_guard, opened->attempt_count);
  return UsageGuardedStream(std::move(stream_guard), std::move(opened->stream));
}

Result<UsageGuardedStream> open_chat_stream(const ChatStreamContext& ctx, std::string_view model,
                                            session::MessageList messages,
                                            std::string_view system_prompt,
                                            const ToolDefinitions& tools) {
  auto opened = open_chat_stream_detailed(ctx, model, std::move(messages), system_prompt, tools);
  if (!opened) return fail(std::move(opened.error().error));
  return std::move(*opened);
}

}  // namespace vesk::llm
