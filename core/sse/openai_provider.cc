#include "core/sse/openai_provider.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "core/llm/image_capability.h"
#include "core/llm/tool_calls.h"
#include "core/sse/openai.h"

namespace vesk::sse {

using llm::ChatStreamError;
using llm::Json;

namespace {

// Hands the reader task the response body as the transport delivers it.
class ResponseBodySource final : public BodySource {
 public:
  explicit ResponseBodySource(llm::ResponseBody body) : body_(std::move(body)) {}
  Result<std::optional<std::string>> next_chunk(const CancelToken& cancel) override {
    return body_.next_chunk(cancel);
  }

 private:
  llm::ResponseBody body_;
};

// The model client's view of a response stream. Destroying it destroys the stream,
// which cancels the child token, closes the channel and joins the reader.
class SseEventSource final : public llm::ChatEventSource {
 public:
  explicit SseEventSource(std::unique_ptr<SseStream> stream) : stream_(std::move(stream)) {}

  std::optional<llm::StreamItem> recv() override { return stream_->recv(); }
  async::RecvResult<llm::StreamItem> recv(const CancelToken& cancel) override {
    return stream_->recv(cancel);
  }
  async::RecvResult<llm::StreamItem> recv_for(std::chrono::nanoseconds timeout) override {
    return stream_->recv_for(timeout);
  }
  CancelToken cancel_token() const override { return stream_->cancel_token(); }

 private:
  std::unique_ptr<SseStream> stream_;
};

}  // namespace

OpenAiCompatibleProvider::OpenAiCompatibleProvider(llm::OpenAiCompatibleSettings settings)
    : settings_(std::move(settings)) {}

Result<std::shared_ptr<llm::HttpClient>> OpenAiCompatibleProvider::client() {
  // Held only for the check and the build, so requests queue here only at their
  // very start and two first requests build a single client between them.
  std::lock_guard lock(client_lock_);
  if (shared_client_) return shared_client_;
  auto built = settings_.proxies ? llm::HttpClient::create(settings_.http, *settings_.proxies)
                                 : llm::HttpClient::create(settings_.http);
  if (!built) return fail(std::move(built.error()));
  shared_client_ = *built;
  return shared_client_;
}

bool OpenAiCompatibleProvider::has_client() const {
  std::lock_guard lock(client_lock_);
  return shared_client_ != nullptr;
}

llm::ChatStreamResult OpenAiCompatibleProvider::provider_stream(llm::ChatRequest request) {
  auto client_result = client();
  if (!client_result) return std::unexpected(ChatStreamError{std::move(client_result.error()), {}});
  std::shared_ptr<llm::HttpClient> http = std::move(*client_result);

  const int32_t max_tokens = request.max_tokens;
  auto body = llm::build_chat_request_body(
      request.model, request.messages, request.tools, request.system_prompt, request.max_tokens,
      settings_.request_options, settings_.tool_choice.get(), settings_.extra_body,
      request.wire.get());
  if (!body) return std::unexpected(ChatStreamError{std::move(body.error()), {}});
  // Whatever part of the request brought a key along (a command's output, the model's
  // own text, an instruction file), the model gets the mask in its place.
  if (request.secrets.occurs_in_json(*body)) *body = request.secrets.mask_json(*body);

  if (Status limit = llm::check_request_body_limit(request.messages, body->size()); !limit) {
    return std::unexpected(ChatStreamError{std::move(limit.error()), {}});
  }
  // The messages are only needed for the body and the limit check; let them go
  // before a possibly long send loop.
  request.messages = {};
  request.tools = {};
  request.wire = {};

  const ui::UiSinkRef ui = request.ui ? request.ui : ui::null_ui_sink();
  if (request.verbose) ui->on_notice(llm::redact_secret(llm::verbose_body_notice(*body), request.api_key));

  llm::ChatPost post{std::move(request.url), std::move(request.api_key),
                std::make_shared<const std::string>(std::move(*body))};
  llm::SendReporter reporter{
      [&ui](const std::string& text) { ui->on_notice(text); },
      request.on_answer,
  };
  auto sent = llm::send_with_retries(*http, post, request.cancel, reporter, settings_.send);
  if (!sent) {
    return std::unexpected(
        ChatStreamError{std::move(sent.error().error), sent.error().attempt_count});
  }

  CancelToken child = cancel_token_child(request.cancel);
  auto source = std::make_unique<ResponseBodySource>(std::move(sent->response.body));
  auto stream = std::make_unique<SseStream>(
      std::move(source), std::move(child), kStreamChannelCapacity, request_threads(),
      response_bounds(max_tokens), std::move(request.secrets));
  return llm::OpenedChatStream{
      llm::ChatEventStream(std::make_unique<SseEventSource>(std::move(stream)),
                           std::move(post.api_key)),
      sent->attempt_count};
}

std::optional<llm::RequestSnapshot> OpenAiCompatibleProvider::provider_request_snapshot(
    const llm::ChatRequest& request, size_t n) const {
  if (request.messages.size() < n) return std::nullopt;
  return llm::RequestSnapshot{
      request.model, request.system_prompt, request.tools,
      session::MessageList(request.messages.begin(),
                           request.messages.begin() + static_cast<std::ptrdiff_t>(n))};
}

std::optional<config::OpenAiChatImageUrlLimits> OpenAiCompatibleProvider::provider_image_capability(
    std::string_view model_id) const {
  return llm::vision_model_image_capability(settings_.vision_models, model_id);
}

}  // namespace vesk::sse
