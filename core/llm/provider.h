// The model backend as the rest of the system sees it (`ModelProvider`), the records
// with which a caller asks it for a streamed answer, and the settings of its
// OpenAI-compatible implementation (core/sse/openai_provider.h, which reads the answer
// with the SSE reader).
//
// One provider is built per runtime and shared (std::shared_ptr) by the turn engine,
// the compactor and sub-agents, which may send at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/channel.h"
#include "core/async/recv.h"
#include "core/async/thread_cache.h"
#include "core/base/error.h"
#include "core/base/redact.h"
#include "core/cancel.h"
#include "core/config/image_limits.h"
#include "core/llm/projection.h"
#include "core/llm/send.h"
#include "core/llm/stream_event.h"
#include "core/llm/tool_definitions.h"
#include "core/session/stored_message.h"
#include "core/ui/sink.h"

namespace vesk::config {
struct AgentConfig;
}

namespace vesk::llm {

// One model request. Owned by the caller until provider_stream takes it over.
struct ChatRequest {
  std::string model;    // sent as "model"
  std::string url;      // the full endpoint URL (chat_completions_url)
  std::string api_key;  // the bearer key; may be empty
  std::string system_prompt;
  // Stored-form conversation messages (shared, never changed), image attachments
  // already materialised as "image_url" parts; projected to the wire when the body is
  // built.
  session::MessageList messages;
  ToolDefinitions tools;  // stored-form tool definitions (shared)
  CancelToken cancel{};     // the request's token; the send loop and the reader watch it
  ui::UiSinkRef ui = ui::null_ui_sink();  // receives notices and errors
  int32_t max_tokens = 0;                 // sent under the member that token_param names
  bool verbose = false;                   // announce the body before sending
  // `messages` and `system_prompt` already planned for the wire, if the caller has the
  // plan; a provider may write the body from it (build_chat_request_body's `planned`).
  std::shared_ptr<const WireMessages> wire{};
  // Masked in the body before it is sent.
  base::SecretMask secrets{};
};

// A plain copy of a request's stable part, kept by the caller for prefix checks.
struct RequestSnapshot {
  std::string model;
  std::string system_prompt;
  ToolDefinitions tools;
  session::MessageList messages;  // the first n messages of the request (shared)
};

// The producer behind a ChatEventStream, typically a reader task feeding a bounded
// channel. Destroying it cancels the token its producer watches, stops the producer,
// closes the channel and discards what is still queued.
class ChatEventSource {
 public:
  virtual ~ChatEventSource() = default;
  // The next item in the order the producer sent it; nullopt once it has ended and
  // everything has been taken.
  virtual std::optional<StreamItem> recv() = 0;
  // The same, ending early with `cancelled` or `timeout`.
  virtual async::RecvResult<StreamItem> recv(const CancelToken& cancel) = 0;
  virtual async::RecvResult<StreamItem> recv_for(std::chrono::nanoseconds timeout) = 0;
  // The token the producer watches.
  virtual CancelToken cancel_token() const = 0;
};

// The answer stream of a successful request: the receiving end of the reader
// task's bounded channel and the request's child cancel token. Move-only.
// Releasing it (or destroying it) cancels the child token, which stops the reader,
// closes the channel and discards what is still queued.
class ChatEventStream {
 public:
  ChatEventStream() = default;  // an already ended stream
  // `secret` (the request's key), when not empty, is redacted from every failure and
  // every provider error event the stream hands out.
  explicit ChatEventStream(std::unique_ptr<ChatEventSource> source, std::string secret = {});
  // A stream fed by some other producer through `items`; `cancel` is the token
  // that producer watches (cancelled on release).
  ChatEventStream(async::Receiver<StreamItem> items, CancelToken cancel);
  ChatEventStream(ChatEventStream&&) noexcept;
  ChatEventStream& operator=(ChatEventStream&&) noexcept;
  ~ChatEventStream();

  // The next item in the order the reader sent it; nullopt once the reader has
  // ended and everything has been taken (and on every later call).
  std::optional<StreamItem> next();
  // The same, ending early: `timeout` when nothing arrived in time, `cancelled`
  // when `cancel` fired, `closed` at the end of the stream.
  async::RecvResult<StreamItem> next_for(std::chrono::nanoseconds timeout);
  async::RecvResult<StreamItem> next(const CancelToken& cancel);

  // Stops the reader and discards queued items. Idempotent.
  void release();
  bool released() const { return source_ == nullptr; }
  // The child token the reader watches; a cancelled root token once released.
  CancelToken cancel_token() const;

 private:
  std::unique_ptr<ChatEventSource> source_;
  std::string secret_;

  StreamItem redacted(StreamItem item) const;
  async::RecvResult<StreamItem> redacted(async::RecvResult<StreamItem> received) const;
};

// A started request: its stream and the number of sends it took (1 to 3).
struct OpenedChatStream {
  ChatEventStream stream;
  uint32_t attempt_count = 1;
};

// Why a request did not start. `attempt_count` is set exactly when the send loop
// failed (the request's LlmRequestFailure); failures before the first send (client,
// body, body limit) carry none. The message is that of `error`.
struct ChatStreamError {
  Error error;
  std::optional<uint32_t> attempt_count;
  const std::string& message() const { return error.message(); }
};

using ChatStreamResult = std::expected<OpenedChatStream, ChatStreamError>;

// The model backend. The order of the operations is part of the interface.
class ModelProvider {
 public:
  virtual ~ModelProvider() = default;

  // The backend's kind name.
  virtual std::string_view provider_name() const = 0;
  // Sends `request` and, on success, starts its reader and returns the stream.
  // Blocks the calling thread for the send loop (never across a cancel of
  // `request.cancel`, which ends it with "request cancelled").
  virtual ChatStreamResult provider_stream(ChatRequest request) = 0;
  // Whether usage the provider reports may calibrate the context estimate.
  virtual bool provider_usage_calibrates() const = 0;
  // The stable part of `request` with its first `n` messages; nullopt when it holds
  // fewer than `n`.
  virtual std::optional<RequestSnapshot> provider_request_snapshot(const ChatRequest& request,
                                                                   size_t n) const = 0;
  // The default image limits of `model_id` when it takes images, else nullopt.
  virtual std::optional<config::OpenAiChatImageUrlLimits> provider_image_capability(
      std::string_view model_id) const = 0;

  // The threads a request waits for its response on and its stream is read on, kept
  // between requests. Streams share them, so they outlive the provider while one is
  // open; the last owner joins them.
  const std::shared_ptr<async::ThreadCache>& request_threads() const { return request_threads_; }

 private:
  // An opening and a reader per request in flight, with room for a sub-agent's.
  static constexpr size_t kKeptRequestThreads = 4;
  std::shared_ptr<async::ThreadCache> request_threads_ =
      std::make_shared<async::ThreadCache>(kKeptRequestThreads, "vesk-request");
};

using ModelProviderRef = std::shared_ptr<ModelProvider>;

// What the OpenAI-compatible provider (sse::OpenAiCompatibleProvider) is built from.
struct OpenAiCompatibleSettings {
  std::vector<std::string> vision_models;
  ProviderRequestOptions request_options;
  std::shared_ptr<const Json> tool_choice;  // null: not sent
  ExtraBody extra_body;
  // How the HTTP client is built and how the send loop waits before a retry
  // (tests shorten the waits here).
  HttpClientOptions http;
  std::optional<ProxySettings> proxies;  // nullopt: from the environment
  SendOptions send;
};

// The provider's settings as the runtime builder takes them from the resolved
// settings: the vision models, the reasoning effort trimmed (absent when unset,
// blank, or "off", "none", "false", "disabled" in any ASCII case), usage and the
// token parameter, no parallel-tool-calls value, the tool choice and extra body, and
// the idle bound of a stream as the bound of an error body that stalls.
OpenAiCompatibleSettings provider_settings_from_config(const config::AgentConfig& config);

// The reasoning effort as sent, per the rule above.
std::optional<std::string> normalize_reasoning_effort(const std::optional<std::string>& setting);

// The default provider's public endpoint, used when no base URL is configured.
inline constexpr std::string_view kDefaultBaseUrl = "https://api.deepseek.com";

// The endpoint URL: `base_url` (kDefaultBaseUrl when empty) without its trailing "/"s,
// then "/chat/completions".
std::string chat_completions_url(std::string_view base_url);

}  // namespace vesk::llm
