/*
 * Passes a streamed answer from its producer to a caller, and derives the provider's settings and
 * endpoint URL from the configuration. A ChatEventStream owns one source; its reading calls take
 * an item from it and run that through `redacted` before handing it out. Release, move assignment
 * and destruction come down to dropping the source, and a null `source_` then reads as an ended
 * stream.
 */
#include "core/llm/provider.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/base/text.h"
#include "core/config/agent_config.h"

namespace vesk::llm {

namespace {

// Items sent by some other producer through a channel; `cancel` is the token that
// producer watches.
class ChannelEventSource final : public ChatEventSource {
 public:
  ChannelEventSource(async::Receiver<StreamItem> items, CancelToken cancel)
      : items_(std::move(items)), cancel_(std::move(cancel)) {}
  ~ChannelEventSource() override {
    // Cancelled before the channel closes, so a producer that finds its channel closed can already
    // see its token cancelled.
    cancel_.cancel();
    items_.close();
  }

  std::optional<StreamItem> recv() override { return items_.recv(); }
  async::RecvResult<StreamItem> recv(const CancelToken& cancel) override {
    return items_.recv(cancel);
  }
  async::RecvResult<StreamItem> recv_for(std::chrono::nanoseconds timeout) override {
    return items_.recv_for(timeout);
  }
  CancelToken cancel_token() const override { return cancel_; }

 private:
  async::Receiver<StreamItem> items_;
  CancelToken cancel_;
};

}  // namespace

// ---- ChatEventStream ----

ChatEventStream::ChatEventStream(std::unique_ptr<ChatEventSource> source, std::string secret)
    : source_(std::move(source)), secret_(std::move(secret)) {}
// `secret_` stays empty here, so `redacted` returns the items of such a stream unchanged.
ChatEventStream::ChatEventStream(async::Receiver<StreamItem> items, CancelToken cancel)
    : source_(std::make_unique<ChannelEventSource>(std::move(items), std::move(cancel))) {}
// The moved-from stream is left with a null source, so its destruction cancels nothing and the
// producer runs on.
ChatEventStream::ChatEventStream(ChatEventStream&& other) noexcept
    : source_(std::move(other.source_)), secret_(std::move(other.secret_)) {}
ChatEventStream& ChatEventStream::operator=(ChatEventStream&& other) noexcept {
  // A self-move must skip this: release() would destroy the very source about to be taken.
  if (this != &other) {
    release();
    source_ = std::move(other.source_);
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

// Two layers of failure meet here. The outer one (timeout, cancelled, closed) is a bare code with
// no text to mask; the inner one is an item that holds an Error, which the other overload
// rewrites.
async::RecvResult<StreamItem> ChatEventStream::redacted(
    async::RecvResult<StreamItem> received) const {
  if (!received) return received;
  return redacted(std::move(*received));
}

std::optional<StreamItem> ChatEventStream::next() {
  std::optional<StreamItem> item;
  if (source_) item = source_->recv();
  if (item) item = redacted(std::move(*item));
  return item;
}

async::RecvResult<StreamItem> ChatEventStream::next_for(std::chrono::nanoseconds timeout) {
  if (source_) return redacted(source_->recv_for(timeout));
  return std::unexpected(async::RecvError::closed);
}

async::RecvResult<StreamItem> ChatEventStream::next(const CancelToken& cancel) {
  if (source_) return redacted(source_->recv(cancel));
  return std::unexpected(async::RecvError::closed);
}

void ChatEventStream::release() {
  // The source's destructor cancels the producer's token, closes the channel and
  // joins the reader, which returns promptly once its token is cancelled.
  source_.reset();
}

CancelToken ChatEventStream::cancel_token() const {
  if (source_) return source_->cancel_token();
  // A released stream has no token to share, so a fresh one is cancelled and returned: whoever
  // checks it sees a stop.
  CancelToken gone;
  gone.cancel();
  return gone;
}

// ---- Construction from the settings ----

std::optional<std::string> normalize_reasoning_effort(const std::optional<std::string>& setting) {
  if (!setting) return std::nullopt;
  const std::string_view trimmed = text::trim(*setting);
  if (trimmed.empty()) return std::nullopt;
  // Whole words are compared, so "OFF" and " fAlSe" give nullopt while "offish" is kept. A kept
  // value retains its case: "  High " becomes "High".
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
  // A refusal's body that stalls is given up as a stream that stalls is.
  if (config.llm_idle_timeout > 0) {
    settings.send.body_idle = std::chrono::seconds(config.llm_idle_timeout);
  }
  return settings;
}

// A base ending in "/v1///" is cut to "/v1" and gives "/v1/chat/completions". The slashes are
// taken off the view, before the one copy into `url`.
std::string chat_completions_url(std::string_view base_url) {
  if (base_url.empty()) base_url = kDefaultBaseUrl;
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  std::string url(base_url);
  url += "/chat/completions";
  return url;
}

}  // namespace vesk::llm
