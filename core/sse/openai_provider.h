// The provider of OpenAI-compatible chat-completions endpoints: sends a request with
// the model client's transport and reads the answer with the SSE reader.
//
// One provider is built per runtime and shared (std::shared_ptr) by the turn engine,
// the compactor and sub-agents, which may send at the same time. Everything in it is
// read-only after construction except the HTTP client slot, which the first request
// fills under `client_lock_`.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/base/error.h"
#include "core/config/image_limits.h"
#include "core/llm/provider.h"
#include "core/llm/send.h"

namespace vesk::sse {

class OpenAiCompatibleProvider final : public llm::ModelProvider {
 public:
  explicit OpenAiCompatibleProvider(llm::OpenAiCompatibleSettings settings);

  std::string_view provider_name() const override { return "openai-compatible"; }
  llm::ChatStreamResult provider_stream(llm::ChatRequest request) override;
  bool provider_usage_calibrates() const override { return true; }
  std::optional<llm::RequestSnapshot> provider_request_snapshot(const llm::ChatRequest& request,
                                                                size_t n) const override;
  std::optional<config::OpenAiChatImageUrlLimits> provider_image_capability(
      std::string_view model_id) const override;

  const llm::OpenAiCompatibleSettings& settings() const { return settings_; }
  // The shared client, built on first use. Failures leave the slot empty.
  Result<std::shared_ptr<llm::HttpClient>> client();
  // True once a client has been built and kept (for tests).
  bool has_client() const;

 private:
  const llm::OpenAiCompatibleSettings settings_;
  mutable std::mutex client_lock_;  // guards shared_client_; never held across a wait
  std::shared_ptr<llm::HttpClient> shared_client_;
};

}  // namespace vesk::sse
