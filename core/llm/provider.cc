#include "core/llm/provider.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "core/base/text.h"
#include "core/config/agent_config.h"
#include "core/llm/image_capability.h"
#include "core/sse/openai.h"

namespace vesk::llm {

namespace {

// Hands the reader task the response body as the transport delivers it.
class ResponseBodySource final : public sse::BodySource {
 public:
  explicit ResponseBodySource(ResponseBody body) : body_(std::move(body)) {}
  Result<std::optional<std::string>> next_chunk(const CancelToken& cancel) override {
    return body_.next_chunk(cancel);
  }

 private:
  ResponseBody body_;
};

}  // namespace

// ---- ChatEventStream ----

ChatEventStream::ChatEventStream(std::unique_ptr<sse::SseStream> stream, std::string secret)
    : stream_(std::move(stream)), secret_(std::move(secret)) {}
ChatEventStream::ChatEventStream(async::Receiver<StreamItem> items, CancelToken cancel)
    : items_(std::move(items)), items_cancel_(std::move(cancel)) {}
ChatEventStream::ChatEventStream(ChatEventStream&& other) noexcept
    : stream_(std::move(other.stream_)),
      items_(std::exchange(other.items_, std::nullopt)),
      items_cancel_(other.items_cancel_),
      secret_(std::move(other.secret_)) {}
ChatEventStream& ChatEventStream::operator=(ChatEventStream&& other) noexcept {
  if (this != &other) {
    release();
    stream_ = std::move(other.stream_);
    items_ = std::exchange(other.items_, std::nullopt);
    items_cancel_ = other.items_cancel_;
    secret_ = std::move(other.secret_);
  }
  return *this;
}
ChatEventStream::~ChatEventStream() { release(); }

StreamItem ChatEventStream::redacted(StreamItem item) const {
  if (secret_.empty()) return item;
  // A provider may echo the key in an error object or a failure text; what leaves the
  // model client never carries it.
  if (!item) {
    return fail(Error(item.error().kind(), redact_secret(item.error().message(), secret_)));
  }
  if (auto* error = item->get_if<StreamEvent::Error>()) {
    error->message = redact_secret(std::move(error->message), secret_);
  }
  return item;
}

async::RecvResult<StreamItem> ChatEventStream::redacted(
    async::RecvResult<StreamItem> received) const {
  if (!received) return received;
  return redacted(std::move(*received));
}

std::optional<StreamItem> ChatEventStream::next() {
  std::optional<StreamItem> item;
  if (stream_) {
    item = stream_->recv();
  } else if (items_) {
    item = items_->recv();
  }
  if (item) item = redacted(std::move(*item));
  return item;
}

async::RecvResult<StreamItem> ChatEventStream::next_for(std::chrono::nanoseconds timeout) {
  if (stream_) return redacted(stream_->recv_for(timeout));
  if (items_) return redacted(items_->recv_for(timeout));
  return std::unexpected(async::RecvError::closed);
}

async::RecvResult<StreamItem> ChatEventStream::next(const CancelToken& cancel) {
  if (stream_) return redacted(stream_->recv(cancel));
  if (items_) return redacted(items_->recv(cancel));
  return std::unexpected(async::RecvError::closed);
}

void ChatEventStream::release() {
  // The stream's destructor cancels the child token, closes the channel and joins
  // the reader, which returns promptly once its token is cancelled.
  stream_.reset();
  if (items_) {
    items_cancel_.cancel();
    items_->close();
    items_.reset();
  }
}

CancelToken ChatEventStream::cancel_token() const {
  if (stream_) return stream_->cancel_token();
  if (items_) return items_cancel_;
  CancelToken gone;
  gone.cancel();
  return gone;
}

// ---- OpenAiCompatibleProvider ----

OpenAiCompatibleProvider::OpenAiCompatibleProvider(OpenAiCompatibleSettings settings)
    : settings_(std::move(settings)) {}

Result<std::shared_ptr<HttpClient>> OpenAiCompatibleProvider::client() {
  // Held only for the check and the build, so requests queue here only at their
  // very start and two first requests build a single client between them.
  std::lock_guard lock(client_lock_);
  if (shared_client_) return shared_client_;
  auto built = settings_.proxies ? HttpClient::create(settings_.http, *settings_.proxies)
                                 : HttpClient::create(settings_.http);
  if (!built) return fail(std::move(built.error()));
  shared_client_ = *built;
  return shared_client_;
}

bool OpenAiCompatibleProvider::has_client() const {
  std::lock_guard lock(client_lock_);
  return shared_client_ != nullptr;
}

ChatStreamResult OpenAiCompatibleProvider::provider_stream(ChatRequest request) {
  auto client_result = client();
  if (!client_result) return std::unexpected(ChatStreamError{std::move(client_result.error()), {}});
  std::shared_ptr<HttpClient> http = std::move(*client_result);

  auto body = build_chat_request_body(
      request.model, request.messages, request.tools, request.system_prompt, request.max_tokens,
      settings_.request_options, settings_.tool_choice.get(), settings_.extra_body);
  if (!body) return std::unexpected(ChatStreamError{std::move(body.error()), {}});

  if (Status limit = check_request_body_limit(request.messages, body->size()); !limit) {
    return std::unexpected(ChatStreamError{std::move(limit.error()), {}});
  }
  // The messages are only needed for the body and the limit check; let them go
  // before a possibly long send loop.
  request.messages = {};
  request.tools = {};

  const ui::UiSinkRef ui = request.ui ? request.ui : ui::null_ui_sink();
  if (request.verbose) ui->on_notice(redact_secret(verbose_body_notice(*body), request.api_key));

  ChatPost post{std::move(request.url), std::move(request.api_key),
                std::make_shared<const std::string>(std::move(*body))};
  SendReporter reporter{
      [&ui](const std::string& text) { ui->on_notice(text); },
      [&ui](const std::string& text) { ui->on_error(text); },
  };
  auto sent = send_with_retries(*http, post, request.cancel, reporter, settings_.send);
  if (!sent) {
    return std::unexpected(
        ChatStreamError{std::move(sent.error().error), sent.error().attempt_count});
  }

  CancelToken child = cancel_token_child(request.cancel);
  auto source = std::make_unique<ResponseBodySource>(std::move(sent->response.body));
  auto stream = std::make_unique<sse::SseStream>(std::move(source), std::move(child),
                                                 sse::kStreamChannelCapacity);
  return OpenedChatStream{ChatEventStream(std::move(stream), std::move(post.api_key)),
                          sent->attempt_count};
}

std::optional<RequestSnapshot> OpenAiCompatibleProvider::provider_request_snapshot(
    const ChatRequest& request, size_t n) const {
  if (request.messages.size() < n) return std::nullopt;
  return RequestSnapshot{
      request.model, request.system_prompt, request.tools,
      std::vector<Json>(request.messages.begin(),
                        request.messages.begin() + static_cast<std::ptrdiff_t>(n))};
}

std::optional<config::OpenAiChatImageUrlLimits> OpenAiCompatibleProvider::provider_image_capability(
    std::string_view model_id) const {
  return vision_model_image_capability(settings_.vision_models, model_id);
}

// ---- Construction from the settings ----

std::optional<std::string> normalize_reasoning_effort(const std::optional<std::string>& setting) {
  if (!setting) return std::nullopt;
  const std::string_view trimmed = text::trim(*setting);
  if (trimmed.empty()) return std::nullopt;
  for (std::string_view off : {"off", "none", "false", "disabled"}) {
    if (text::ascii_iequals(trimmed, off)) return std::nullopt;
  }
  return std::string(trimmed);
}

OpenAiCompatibleSettings provider_settings_from_config(const config::AgentConfig& config) {
  OpenAiCompatibleSettings settings;
  settings.vision_models = config.vision_models;
  settings.request_options.reasoning_effort =
      normalize_reasoning_effort(config.openai_reasoning_effort);
  settings.request_options.include_usage = config.openai_include_usage;
  settings.request_options.token_param = config.openai_token_param;
  settings.request_options.parallel_tool_calls = std::nullopt;
  settings.tool_choice = config.openai_tool_choice;
  settings.extra_body.insert(config.openai_extra_body.begin(), config.openai_extra_body.end());
  return settings;
}

std::string chat_completions_url(std::string_view base_url) {
  if (base_url.empty()) base_url = kDefaultBaseUrl;
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  std::string url(base_url);
  url += "/chat/completions";
  return url;
}

}  // namespace vesk::llm
